// A few numbers held as one value (the compilers' vector extension): kept to a
// vector register where the processor has one (see vector_clones.h), and every
// lane does exactly the operations written for it, so vector loops give the
// sums their one-at-a-time form gives.
#pragma once

#include <cstdint>
#include <cstring>

// Such values are only passed to helpers inlined into their caller, never
// between functions built for different processors, so the compiler's note on
// how they would be passed there does not apply (it is given for the file's
// end, so the note is silenced for the rest of every file that includes this).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace lanes {

using F4 = float __attribute__((vector_size(4 * sizeof(float))));
using F8 = float __attribute__((vector_size(8 * sizeof(float))));
using D4 = double __attribute__((vector_size(4 * sizeof(double))));
using I4 = int __attribute__((vector_size(4 * sizeof(int))));
using I8 = int __attribute__((vector_size(8 * sizeof(int))));
using U32x8 = std::uint32_t __attribute__((vector_size(8 * sizeof(std::uint32_t))));

// Unaligned loads and stores of whole vectors.
template <typename V, typename T>
inline V load(const T *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename V, typename T>
inline void store(T *p, V v) {
    std::memcpy(p, &v, sizeof v);
}
inline F4 load4(const float *p) {
    return load<F4>(p);
}
inline F8 load8(const float *p) {
    return load<F8>(p);
}

}  // namespace lanes
