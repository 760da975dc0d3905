/*
 * Hands out aligned blocks in two size classes, both from std::aligned_alloc, so that release can
 * free either kind without knowing its size.
 */
#include "platform/big_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

namespace big_buffer {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kAlignment = 64;

}  // namespace

void *allocate(std::size_t bytes) noexcept {
    if (bytes < kHugePage) {
        // Rounds up to whole 64-byte units: 65 bytes become 128, and 0 becomes 64.
        const std::size_t rounded =
            (std::max<std::size_t>(bytes, 1) + kAlignment - 1) / kAlignment * kAlignment;
        if (rounded < bytes) return nullptr;
        return std::aligned_alloc(kAlignment, rounded);
    }
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    // Near the top of size_t the rounding wraps round to a small number.
    if (rounded < bytes) return nullptr;
    void *p = std::aligned_alloc(kHugePage, rounded);
    // Only advice: a kernel without huge pages leaves the block as it was.
    if (p) ::madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void release(void *p) noexcept {
    std::free(p);
}

}  // namespace big_buffer
