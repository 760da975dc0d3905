// Storage for the large working planes of a run (frames, flow planes, sums).
//
// A plane of a few megabytes taken from malloc is mapped afresh and faulted
// in one 4 KB page at a time, and on a virtual machine each of those faults
// is dear: filling the flow planes of a 1080p window once cost more than half
// a second. Blocks from 2 MB up are aligned to 2 MB and offered to the kernel
// for transparent huge pages, so a 4 MB plane costs two faults. Where the
// kernel does not take the advice, they are ordinary memory.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace big_buffer {

// Memory of at least `bytes`, 64-byte aligned; null when none is left.
void *allocate(std::size_t bytes) noexcept;
void release(void *p) noexcept;

// A std allocator over allocate/release whose default construction leaves
// values uninitialised, so resizing a vector of it does not write (and thus
// fault in) every page before its first real use.
template <typename T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <typename U>
    Allocator(const Allocator<U> &) noexcept {}
    T *allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        void *p = big_buffer::allocate(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t) noexcept { big_buffer::release(p); }
    template <typename U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const Allocator<U> &) const noexcept {
        return true;
    }
};

template <typename T>
using Vector = std::vector<T, Allocator<T>>;

}  // namespace big_buffer
