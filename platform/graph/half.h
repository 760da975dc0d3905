// 16-bit float (IEEE binary16) rows for the tensors stored at half
// precision: conversions rounding to nearest even, and the masked store the
// convolution kernels end their output rows with. Requires f16_supported().
// Internal to the graph library.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace graph::detail {

// The masked forms: GCC's plain ones start from an undefined register, which
// its own warnings then take for an uninitialised read.
__attribute__((target("avx512f"))) inline __m256i halves_of(__m512 a) {
    return _mm512_maskz_cvtps_ph(0xFFFF, a, _MM_FROUND_TO_NEAREST_INT);
}
__attribute__((target("avx512f"))) inline __m512 floats_of(__m256i h) {
    return _mm512_maskz_cvtph_ps(0xFFFF, h);
}

// 16 values stored as 16-bit floats at s.
__attribute__((target("avx512f"))) inline __m512 load_halves(const std::uint16_t *s) {
    return floats_of(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s)));
}

void halves_to_floats(const std::uint16_t *s, std::size_t n, float *d);
void floats_to_halves(const float *s, std::size_t n, std::uint16_t *d);

// Lanes of `mask` of a vector stored as 16-bit floats at d.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void store_halves(std::uint16_t *d,
                                                                              __mmask16 mask,
                                                                              __m512 a) {
    _mm256_mask_storeu_epi16(d, mask, halves_of(a));
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void store_halves(std::uint16_t *d,
                                                                              __m512 a) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), halves_of(a));
}

}  // namespace graph::detail
