// 3x3 convolution by Winograd's minimal filtering, F(6x6, 3x3): each 6 x 6
// block of outputs comes from an 8 x 8 block of inputs with 64 products per
// input and output channel pair, 1.78 per output against F(4x4, 3x3)'s 2.25,
// and transformed inputs a fifth smaller. The interpolation points 0, +-1,
// +-2, +-1/2 and infinity make the transforms' constants larger (up to 32),
// so rounding errors are about twice F(4x4)'s. The layout follows the
// F(4x4) kernel: 16 consecutive blocks of a band in the lanes of a vector,
// 8 output channels x 2 vectors per register block.
#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "platform/graph/conv_direct.h"
#include "platform/graph/winograd_band.h"

namespace graph::detail {
namespace {

constexpr int kM = 6;       // outputs per block side
constexpr int kA = kM + 2;  // inputs per block side
constexpr int kXi = kA * kA;
constexpr int kOut = 8;
constexpr int kLanes = 16;
// Blocks x input channels a band aims for: its transformed inputs (64
// 16-bit values per block and channel, about 0.5 MB) stay in the core's L2
// cache.
constexpr std::int64_t kBandWork = 4096;

using Plan = StorePlan<kM>;

// Reorders 96 floats held in six vectors: lane k of output o takes float
// src(o, k) of the 96. Three two-source permutes, one per pair of inputs,
// and two blends per output.
struct Shuffle96 {
    __m512i idx[kM];
    __mmask16 pair1[kM], pair2[kM];
};

template <class Src>
__attribute__((target("avx512f"))) Shuffle96 make_shuffle(Src src) {
    Shuffle96 s{};
    for (int o = 0; o < kM; ++o) {
        alignas(64) int idx[kLanes];
        unsigned m1 = 0, m2 = 0;
        for (int k = 0; k < kLanes; ++k) {
            const int f = src(o, k);
            idx[k] = f % 32;
            if (f / 32 == 1) m1 |= 1u << k;
            if (f / 32 == 2) m2 |= 1u << k;
        }
        s.idx[o] = _mm512_load_si512(idx);
        s.pair1[o] = static_cast<__mmask16>(m1);
        s.pair2[o] = static_cast<__mmask16>(m2);
    }
    return s;
}

__attribute__((target("avx512f"))) inline void shuffle96(const __m512 in[kM], const Shuffle96 &s,
                                                         __m512 out[kM]) {
    for (int o = 0; o < kM; ++o) {
        const __m512 t0 = _mm512_permutex2var_ps(in[0], s.idx[o], in[1]);
        const __m512 t1 = _mm512_permutex2var_ps(in[2], s.idx[o], in[3]);
        const __m512 t2 = _mm512_permutex2var_ps(in[4], s.idx[o], in[5]);
        out[o] = _mm512_mask_blend_ps(s.pair2[o], _mm512_mask_blend_ps(s.pair1[o], t0, t1), t2);
    }
}

struct Shuffles {
    Shuffle96 split;  // a line of 96 floats to p[j] lane l = float 6 l + j
    Shuffle96 join;   // the inverse
};

Shuffles make_shuffles() {
    // In the joined order, p[j] lane l is float 16 j + l.
    return {make_shuffle([](int j, int l) { return kM * l + j; }), make_shuffle([](int m, int k) {
                const int f = kLanes * m + k;
                return kLanes * (f % kM) + f / kM;
            })};
}

__attribute__((target("avx512f"))) inline __m512 c(float v) {
    return _mm512_set1_ps(v);
}

// B^T d for eight inputs.
__attribute__((target("avx512f"))) inline void input_1d(const __m512 d[kA], __m512 r[kA]) {
    r[0] = _mm512_fmadd_ps(c(5.25f), _mm512_sub_ps(d[4], d[2]), _mm512_sub_ps(d[0], d[6]));
    r[7] = _mm512_fmadd_ps(c(5.25f), _mm512_sub_ps(d[3], d[5]), _mm512_sub_ps(d[7], d[1]));
    __m512 t1 = _mm512_fnmadd_ps(c(4.25f), d[4], _mm512_add_ps(d[2], d[6]));
    __m512 t2 = _mm512_fnmadd_ps(c(4.25f), d[3], _mm512_add_ps(d[1], d[5]));
    r[1] = _mm512_add_ps(t1, t2);
    r[2] = _mm512_sub_ps(t1, t2);
    // d6 + d2 / 4 - 5 d4 / 4 and d1 / 2 - 5 d3 / 2 + 2 d5.
    t1 = _mm512_fmadd_ps(c(0.25f), d[2], _mm512_fnmadd_ps(c(1.25f), d[4], d[6]));
    t2 = _mm512_fmadd_ps(c(0.5f), d[1],
                         _mm512_fmadd_ps(c(2.0f), d[5], _mm512_mul_ps(c(-2.5f), d[3])));
    r[3] = _mm512_add_ps(t1, t2);
    r[4] = _mm512_sub_ps(t1, t2);
    // d6 + 4 d2 - 5 d4 and 2 d1 - 5 d3 / 2 + d5 / 2.
    t1 = _mm512_fmadd_ps(c(4.0f), d[2], _mm512_fnmadd_ps(c(5.0f), d[4], d[6]));
    t2 = _mm512_fmadd_ps(c(2.0f), d[1],
                         _mm512_fmadd_ps(c(0.5f), d[5], _mm512_mul_ps(c(-2.5f), d[3])));
    r[5] = _mm512_add_ps(t1, t2);
    r[6] = _mm512_sub_ps(t1, t2);
}

// A^T m for eight values.
__attribute__((target("avx512f"))) inline void output_1d(const __m512 m[kA], __m512 r[kM]) {
    const __m512 s12 = _mm512_add_ps(m[1], m[2]), d12 = _mm512_sub_ps(m[1], m[2]);
    const __m512 s34 = _mm512_add_ps(m[3], m[4]), d34 = _mm512_sub_ps(m[3], m[4]);
    const __m512 s56 = _mm512_add_ps(m[5], m[6]), d56 = _mm512_sub_ps(m[5], m[6]);
    r[0] = _mm512_add_ps(_mm512_add_ps(m[0], s12), _mm512_add_ps(s34, s56));
    r[1] = _mm512_fmadd_ps(c(2.0f), d34, _mm512_fmadd_ps(c(0.5f), d56, d12));
    r[2] = _mm512_fmadd_ps(c(4.0f), s34, _mm512_fmadd_ps(c(0.25f), s56, s12));
    r[3] = _mm512_fmadd_ps(c(8.0f), d34, _mm512_fmadd_ps(c(0.125f), d56, d12));
    r[4] = _mm512_fmadd_ps(c(16.0f), s34, _mm512_fmadd_ps(c(0.0625f), s56, s12));
    r[5] =
        _mm512_add_ps(_mm512_fmadd_ps(c(32.0f), d34, _mm512_fmadd_ps(c(0.03125f), d56, d12)), m[7]);
}

// The kernel as run_winograd_band takes it, with gemm_block found beside
// Aux.
struct Kernel {
    static constexpr int M = kM, Xi = kXi, Out = kOut;
    using Aux = Shuffles;
    static Aux aux() { return make_shuffles(); }
    // (Splitting the rows by phase in the padded copy instead, so the shuffle
    // runs once per row, measured slower: the copy's loads then wait on the
    // previous layer's output.)
    __attribute__((target("avx512f"))) static void split(const float *row, const Aux &sh,
                                                         __m512 d[kA]) {
        __m512 line[kM];
        for (int m = 0; m < kM; ++m) line[m] = _mm512_loadu_ps(row + kLanes * m);
        shuffle96(line, sh.split, d);
    }
    __attribute__((target("avx512f"))) static void join(const __m512 p[kM], const Aux &sh,
                                                        __m512 a[kM]) {
        shuffle96(p, sh.join, a);
    }
    __attribute__((target("avx512f"))) static void input(const __m512 d[kA], __m512 r[kA]) {
        input_1d(d, r);
    }
};

// kOut output channels of the blocks [first, first + 16 V): the 64 channel
// sums, then A^T M A, bias and activation, stored. u holds the block's
// transformed weights as [xi][C][kOut].
template <int V>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void gemm_block(
    const WinogradV *vbuf, std::int64_t C, const float *u, std::int64_t first,
    const WinogradBand &b, const Shuffles &sh, const WinogradOutput &out) {
    // Rows one vector longer than their values, as in the F(4x4) kernel.
    alignas(64) float m[kXi][kOut * V + 1][kLanes];
    winograd_products<kXi, kOut, V>(vbuf, C, u, first, b, m);
    Plan plans[V];
    for (int v = 0; v < V; ++v) plans[v] = make_store_plan<kM>(b, first + kLanes * v);
    const __m512 zero = _mm512_setzero_ps();
    for (int o = 0; o < out.outs; ++o) {
        const __m512 bias = _mm512_set1_ps(out.bias[o]);
        const OutputPtr yo = out.y + o * out.plane;
        for (int v = 0; v < V; ++v) {
            __m512 t[kA][kM];  // t[j][r]: column j of M, reduced along y
            for (int j = 0; j < kA; ++j) {
                __m512 col[kA];
                for (int i = 0; i < kA; ++i) col[i] = _mm512_load_ps(m[i * kA + j][o * V + v]);
                output_1d(col, t[j]);
            }
            // One output row at a time, so only a row of results is live.
            for (int r = 0; r < kM; ++r) {
                __m512 row[kA], res[kM];  // res[j]: output row r, column j
                for (int j = 0; j < kA; ++j) row[j] = t[j][r];
                output_1d(row, res);
                for (int j = 0; j < kM; ++j) {
                    res[j] = _mm512_add_ps(res[j], bias);
                    // Kept where above zero: a NaN gives 0, as on the other paths.
                    if (out.relu)
                        res[j] = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(res[j], zero, _CMP_GT_OQ),
                                                     res[j]);
                }
                if (yo.f16)
                    winograd_store_row<Kernel>(res, sh, plans[v], b, r, out.pitch, yo.f16);
                else
                    winograd_store_row<Kernel>(res, sh, plans[v], b, r, out.pitch, yo.f32);
            }
        }
    }
}

}  // namespace

bool winograd6_conv_suits(std::int64_t O, std::int64_t Ho, std::int64_t Wo) {
    // Measured with the transformed inputs at 16 bits. One thread: F(6x6)
    // takes 0.80 to 0.85 of F(4x4)'s time on the networks' layers to 32 and
    // 64 channels at 72 x 72 and 144 x 144, and a whole pass (eight tiles at
    // once) gains 2 % when the 32-channel layers take it too. On 36 x 36 and
    // to 4 channels it is faster alone, but a pass then loses 2 %.
    return O >= 32 && Ho >= 48 && Wo >= 48;
}

WinogradWeights winograd6_weights(const Tensor &w) {
    // Points 0, 1, -1, 2, -2, 1/2, -1/2 and infinity.
    static constexpr double G[kA][3] = {{1, 0, 0},
                                        {-2.0 / 9, -2.0 / 9, -2.0 / 9},
                                        {-2.0 / 9, 2.0 / 9, -2.0 / 9},
                                        {1.0 / 90, 1.0 / 45, 2.0 / 45},
                                        {1.0 / 90, -1.0 / 45, 2.0 / 45},
                                        {32.0 / 45, 16.0 / 45, 8.0 / 45},
                                        {32.0 / 45, -16.0 / 45, 8.0 / 45},
                                        {0, 0, 1}};
    return transform_winograd_weights<kA, kOut>(w, G);
}

void conv2d_winograd6(const InputPlanes &x, const Tensor &w, const Tensor *bias, ops::Pad pad,
                      ops::Activation act, const OutputPlanes &y) {
    conv2d_winograd6(x, winograd6_weights(w), bias, pad, act, y);
}

void conv2d_winograd6(const InputPlanes &x, const WinogradWeights &wt, const Tensor *bias,
                      ops::Pad pad, ops::Activation act, const OutputPlanes &y) {
    run_winograd<Kernel>(x, wt, bias, pad, act, y, kBandWork);
}

}  // namespace graph::detail

namespace graph::ops {

const detail::WinogradWeights &ConvWeightCache::winograd6(const Tensor &w) {
    std::call_once(once6_, [&] { winograd6_ = detail::winograd6_weights(w); });
    return winograd6_;
}

}  // namespace graph::ops
