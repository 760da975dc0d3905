/*
 * Replaces an array of floats by their exponentials, four at a time on x86-64 processors with AVX2
 * and FMA and one at a time elsewhere. The vector routine returns how many values it finished, and
 * the scalar weight_exp goes on from there with the last few or, without those units, with the
 * whole array. A change to the steps of one has to be made in the other, or a value would depend
 * on its place in the array.
 */
#include "core/denoise/weight_exp.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tfpix {

namespace {

#if defined(__x86_64__)
// weight_exp four values at a time with the same double-precision steps
// (fused multiply-adds included), so every value is the one-at-a-time one.
__attribute__((target("avx2,fma"))) std::size_t weight_exp_avx2(float *values, std::size_t n) {
    using namespace exp_detail;
    const __m256d inv_ln2n = _mm256_set1_pd(kInvLn2N), shift = _mm256_set1_pd(kShift);
    const __m256d c0 = _mm256_set1_pd(kC0), c1 = _mm256_set1_pd(kC1), c2 = _mm256_set1_pd(kC2);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256i index_mask = _mm256_set1_epi64x(31);
    const __m128 least = _mm_set1_ps(-0x1.9fe368p6f), most = _mm_set1_ps(0x1.62e42ep6f);
    const __m128 infinity = _mm_set1_ps(HUGE_VALF);
    const auto *table = reinterpret_cast<const long long *>(kTable);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(values + i);
        const __m256d xd = _mm256_cvtps_pd(x);
        const __m256d kds = _mm256_fmadd_pd(inv_ln2n, xd, shift);
        const __m256i ki = _mm256_castpd_si256(kds);
        const __m256d kd = _mm256_sub_pd(kds, shift);
        const __m256d r = _mm256_fmsub_pd(inv_ln2n, xd, kd);
        // The low five bits of k pick the table entry; the shift by 47 adds the rest to the
        // exponent, which starts at bit 52: k = 64 picks entry 0 and adds 2, for a scale of 4.
        const __m256i bits =
            _mm256_add_epi64(_mm256_i64gather_epi64(table, _mm256_and_si256(ki, index_mask), 8),
                             _mm256_slli_epi64(ki, 47));
        const __m256d s = _mm256_castsi256_pd(bits);
        const __m256d z = _mm256_fmadd_pd(r, c0, c1);
        const __m256d r2 = _mm256_mul_pd(r, r);
        __m256d y = _mm256_fmadd_pd(r, c2, one);
        y = _mm256_fmadd_pd(z, r2, y);
        const __m128 e = _mm256_cvtpd_ps(_mm256_mul_pd(y, s));
        const __m128 low = _mm_blendv_ps(e, _mm_setzero_ps(), _mm_cmplt_ps(x, least));
        const __m128 high = _mm_blendv_ps(low, infinity, _mm_cmpgt_ps(x, most));
        const __m128 out = _mm_blendv_ps(high, _mm_add_ps(x, x), _mm_cmpunord_ps(x, x));
        _mm_storeu_ps(values + i, out);
    }
    return i;
}
#endif

}  // namespace

void weight_exp_in_place(float *values, std::size_t n) {
    std::size_t done = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        done = weight_exp_avx2(values, n);
#endif
    for (std::size_t i = done; i < n; ++i) values[i] = weight_exp(values[i]);
}

}  // namespace tfpix
