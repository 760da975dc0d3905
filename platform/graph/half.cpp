/*
 * Converts rows between 16-bit and 32-bit floats, 16 values a step, with a masked last step so
 * that no row is read or written past its end.
 */
#include "platform/graph/half.h"

namespace graph::detail {

__attribute__((target("avx512f,avx512bw,avx512vl"))) void halves_to_floats(const std::uint16_t *s,
                                                                           std::size_t n,
                                                                           float *d) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(d + i, load_halves(s + i));
    if (i == n) return;
    // Here 1 to 15 values remain: for n = 21, i stops at 16 and the mask is 0x1F, the low five
    // lanes.
    const auto mask = static_cast<__mmask16>((1u << (n - i)) - 1u);
    _mm512_mask_storeu_ps(d + i, mask, floats_of(_mm256_maskz_loadu_epi16(mask, s + i)));
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void floats_to_halves(const float *s,
                                                                           std::size_t n,
                                                                           std::uint16_t *d) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) store_halves(d + i, _mm512_loadu_ps(s + i));
    if (i == n) return;
    const auto mask = static_cast<__mmask16>((1u << (n - i)) - 1u);
    // Lanes outside the mask load as zero and are not stored, so d past n stays untouched.
    store_halves(d + i, mask, _mm512_maskz_loadu_ps(mask, s + i));
}

}  // namespace graph::detail
