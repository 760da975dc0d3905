// 3x3 convolution by Winograd's minimal filtering, F(4x4, 3x3): each 4 x 4
// block of outputs comes from a 6 x 6 block of inputs with 36 products per
// input and output channel pair instead of 144. The 36 products of all
// channel pairs are 36 small matrix products over the channels, computed
// for 32 blocks at once in the lanes of two vectors (blocks counted along
// the block rows, so narrow planes fill the vectors too).
#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "platform/graph/conv_direct.h"
#include "platform/graph/winograd_band.h"

namespace graph::detail {
namespace {

constexpr int kM = 4;         // outputs per block side
constexpr int kA = kM + 2;    // inputs per block side
constexpr int kXi = kA * kA;  // transformed positions
constexpr int kOut = 8;       // output channels per register block
constexpr int kLanes = 16;    // floats per vector
// Blocks x input channels a band aims for: its transformed inputs (36
// 16-bit values per block and channel, about 0.6 MB) then stay in the core's
// L2 cache while every output channel is computed from them.
constexpr std::int64_t kBandWork = 8192;

using Band = WinogradBand;
using Output = WinogradOutput;
using Plan = StorePlan<kM>;

// Lane k of the result takes lane idx[k] of (a, b), b's lanes numbered 16..31.
struct Permutes {
    __m512i even, odd, lo, hi;
};

__attribute__((target("avx512f"))) Permutes make_permutes() {
    alignas(64) int even[kLanes], odd[kLanes], lo[kLanes], hi[kLanes];
    for (int k = 0; k < kLanes; ++k) {
        even[k] = 2 * k;
        odd[k] = 2 * k + 1;
        lo[k] = (k % 2 ? kLanes : 0) + k / 2;
        hi[k] = (k % 2 ? kLanes : 0) + kLanes / 2 + k / 2;
    }
    return {_mm512_load_si512(even), _mm512_load_si512(odd), _mm512_load_si512(lo),
            _mm512_load_si512(hi)};
}

// p[j] lane l = s[4 l + j] for the 64 floats at s.
__attribute__((target("avx512f"))) inline void deinterleave4(const float *s, const Permutes &pm,
                                                             __m512 p[4]) {
    const __m512 a0 = _mm512_loadu_ps(s), a1 = _mm512_loadu_ps(s + 16);
    const __m512 a2 = _mm512_loadu_ps(s + 32), a3 = _mm512_loadu_ps(s + 48);
    const __m512 b0 = _mm512_permutex2var_ps(a0, pm.even, a1);
    const __m512 b1 = _mm512_permutex2var_ps(a0, pm.odd, a1);
    const __m512 b2 = _mm512_permutex2var_ps(a2, pm.even, a3);
    const __m512 b3 = _mm512_permutex2var_ps(a2, pm.odd, a3);
    p[0] = _mm512_permutex2var_ps(b0, pm.even, b2);
    p[2] = _mm512_permutex2var_ps(b0, pm.odd, b2);
    p[1] = _mm512_permutex2var_ps(b1, pm.even, b3);
    p[3] = _mm512_permutex2var_ps(b1, pm.odd, b3);
}

// The inverse: a[m] holds floats 16 m .. 16 m + 15 of the line whose float
// 4 l + j is lane l of p[j].
__attribute__((target("avx512f"))) inline void interleave4(const __m512 p[4], const Permutes &pm,
                                                           __m512 a[4]) {
    const __m512 b0 = _mm512_permutex2var_ps(p[0], pm.lo, p[2]);
    const __m512 b2 = _mm512_permutex2var_ps(p[0], pm.hi, p[2]);
    const __m512 b1 = _mm512_permutex2var_ps(p[1], pm.lo, p[3]);
    const __m512 b3 = _mm512_permutex2var_ps(p[1], pm.hi, p[3]);
    a[0] = _mm512_permutex2var_ps(b0, pm.lo, b1);
    a[1] = _mm512_permutex2var_ps(b0, pm.hi, b1);
    a[2] = _mm512_permutex2var_ps(b2, pm.lo, b3);
    a[3] = _mm512_permutex2var_ps(b2, pm.hi, b3);
}

// B^T d for six inputs.
__attribute__((target("avx512f"))) inline void input_1d(const __m512 d[6], __m512 r[6]) {
    const __m512 four = _mm512_set1_ps(4.0f), five = _mm512_set1_ps(5.0f);
    const __m512 two = _mm512_set1_ps(2.0f);
    // 4 d0 - 5 d2 + d4 and 4 d1 - 5 d3 + d5.
    r[0] = _mm512_fmadd_ps(four, d[0], _mm512_fnmadd_ps(five, d[2], d[4]));
    r[5] = _mm512_fmadd_ps(four, d[1], _mm512_fnmadd_ps(five, d[3], d[5]));
    const __m512 t1 = _mm512_fnmadd_ps(four, d[2], d[4]);  // d4 - 4 d2
    const __m512 t2 = _mm512_fnmadd_ps(four, d[1], d[3]);  // d3 - 4 d1
    r[1] = _mm512_add_ps(t1, t2);
    r[2] = _mm512_sub_ps(t1, t2);
    const __m512 t3 = _mm512_sub_ps(d[4], d[2]);
    const __m512 t4 = _mm512_mul_ps(two, _mm512_sub_ps(d[3], d[1]));
    r[3] = _mm512_add_ps(t3, t4);
    r[4] = _mm512_sub_ps(t3, t4);
}

// A^T m for six values.
__attribute__((target("avx512f"))) inline void output_1d(const __m512 m[6], __m512 r[4]) {
    const __m512 s12 = _mm512_add_ps(m[1], m[2]), d12 = _mm512_sub_ps(m[1], m[2]);
    const __m512 s34 = _mm512_add_ps(m[3], m[4]), d34 = _mm512_sub_ps(m[3], m[4]);
    r[0] = _mm512_add_ps(_mm512_add_ps(m[0], s12), s34);
    r[1] = _mm512_fmadd_ps(_mm512_set1_ps(2.0f), d34, d12);
    r[2] = _mm512_fmadd_ps(_mm512_set1_ps(4.0f), s34, s12);
    r[3] = _mm512_add_ps(_mm512_fmadd_ps(_mm512_set1_ps(8.0f), d34, d12), m[5]);
}

// The kernel as run_winograd_band takes it, with gemm_block found beside
// Aux.
struct Kernel {
    static constexpr int M = kM, Xi = kXi, Out = kOut;
    using Aux = Permutes;
    static Aux aux() { return make_permutes(); }
    __attribute__((target("avx512f"))) static void split(const float *row, const Aux &pm,
                                                         __m512 d[kA]) {
        deinterleave4(row, pm, d);
    }
    __attribute__((target("avx512f"))) static void join(const __m512 p[kM], const Aux &pm,
                                                        __m512 a[kM]) {
        interleave4(p, pm, a);
    }
    __attribute__((target("avx512f"))) static void input(const __m512 d[kA], __m512 r[kA]) {
        input_1d(d, r);
    }
};

// kOut output channels of the blocks [first, first + 16 V): the 36 channel
// sums, then A^T M A, bias and activation, stored. u holds the block's
// transformed weights as [xi][C][kOut].
template <int V>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void gemm_block(
    const WinogradV *vbuf, std::int64_t C, const float *u, std::int64_t first, const Band &b,
    const Permutes &pm, const Output &out) {
    // Rows one vector longer than their values: 36 rows 2 KiB apart would
    // share a few cache sets.
    alignas(64) float m[kXi][kOut * V + 1][kLanes];
    winograd_products<kXi, kOut, V>(vbuf, C, u, first, b, m);
    Plan plans[V];
    for (int v = 0; v < V; ++v) plans[v] = make_store_plan<kM>(b, first + kLanes * v);
    const __m512 zero = _mm512_setzero_ps();
    for (int o = 0; o < out.outs; ++o) {
        const __m512 bias = _mm512_set1_ps(out.bias[o]);
        const OutputPtr yo = out.y + o * out.plane;
        for (int v = 0; v < V; ++v) {
            __m512 t[kA][kM];  // t[i][r]: row i of M, reduced along x
            for (int i = 0; i < kA; ++i) {
                __m512 row[kA];
                for (int j = 0; j < kA; ++j) row[j] = _mm512_load_ps(m[i * kA + j][o * V + v]);
                output_1d(row, t[i]);
            }
            __m512 res[kM][kM];  // res[r][j]: output row r, column j
            for (int j = 0; j < kM; ++j) {
                __m512 col[kA], r4[kM];
                for (int i = 0; i < kA; ++i) col[i] = t[i][j];
                output_1d(col, r4);
                for (int r = 0; r < kM; ++r) {
                    __m512 s = _mm512_add_ps(r4[r], bias);
                    // Kept where above zero: a NaN gives 0, as on the other paths.
                    if (out.relu)
                        s = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(s, zero, _CMP_GT_OQ), s);
                    res[r][j] = s;
                }
            }
            for (int r = 0; r < kM; ++r)
                if (yo.f16)
                    winograd_store_row<Kernel>(res[r], pm, plans[v], b, r, out.pitch, yo.f16);
                else
                    winograd_store_row<Kernel>(res[r], pm, plans[v], b, r, out.pitch, yo.f32);
        }
    }
}

}  // namespace

bool winograd_conv_suits(std::int64_t C, std::int64_t Ho, std::int64_t Wo) {
    // Below 16 input channels the input transform costs as much as the
    // products it saves; few output channels still gain (measured on the
    // networks' layers, 144 x 144: 32 to 4 and 24 to 1 take 0.75 of the
    // direct kernel's time, 5 to 32 as long, 1 to 24 longer).
    return direct_conv_supported() && C >= 16 && Ho >= kM && Wo >= kM;
}

WinogradWeights winograd_weights(const Tensor &w) {
    static constexpr double G[kA][3] = {{1.0 / 4, 0, 0},
                                        {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                        {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                        {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                        {1.0 / 24, -1.0 / 12, 1.0 / 6},
                                        {0, 0, 1}};
    return transform_winograd_weights<kA, kOut>(w, G);
}

void conv2d_winograd(const InputPlanes &x, const Tensor &w, const Tensor *bias, ops::Pad pad,
                     ops::Activation act, const OutputPlanes &y) {
    conv2d_winograd(x, winograd_weights(w), bias, pad, act, y);
}

void conv2d_winograd(const InputPlanes &x, const WinogradWeights &wt, const Tensor *bias,
                     ops::Pad pad, ops::Activation act, const OutputPlanes &y) {
    run_winograd<Kernel>(x, wt, bias, pad, act, y, kBandWork);
}

}  // namespace graph::detail

namespace graph::ops {

const detail::WinogradWeights &ConvWeightCache::winograd(const Tensor &w) {
    std::call_once(once_, [&] { winograd_ = detail::winograd_weights(w); });
    return winograd_;
}

}  // namespace graph::ops
