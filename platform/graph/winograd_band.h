// What the Winograd kernels F(4x4, 3x3) and F(6x6, 3x3) share: a layer cut
// into bands of consecutive blocks (one task each), the padded input rows of
// a band, where 16 consecutive blocks' outputs go, and the weight transform.
// M is the outputs per block side; 16 blocks of a line then span M vectors.
// Internal to the graph library.
#pragma once

#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/graph/conv_direct.h"
#include "platform/graph/half.h"

namespace graph::detail {

inline constexpr int kWinogradLanes = 16;  // floats per vector, blocks per vector

inline std::int64_t round_up(std::int64_t v, std::int64_t m) {
    return (v + m - 1) / m * m;
}

// The transformed inputs of a band are kept as 16-bit floats: half the
// traffic between the transform and the products, which the 8 tiles a pass
// runs at once share (F(4x4) then rounds to about 0.5 % of a layer's
// largest output, F(6x6) to 1.2 %).
using WinogradV = std::uint16_t;

// One band of one image: consecutive blocks, counted along the block rows
// from column bx0 of row ty0 (a band may start and end inside a row).
struct WinogradBand {
    std::int64_t C, H, W, pitch, Ho, Wo;  // input rows `pitch` floats apart
    ops::Pad pad;
    std::int64_t tw;          // blocks per row
    std::int64_t ty0;         // first block row
    std::int64_t bx0;         // the first block's column in it
    std::int64_t blocks;      // blocks in the band
    std::int64_t lanes;       // blocks rounded up to whole vector pairs
    std::int64_t c_stride;    // floats from one channel to the next in V
    std::int64_t xi_stride;   // from one transformed position to the next
    std::int64_t row_stride;  // floats per padded input row

    // Block rows the band touches.
    std::int64_t block_rows() const { return (bx0 + blocks + tw - 1) / tw; }
};

// Output channels of one image from `bias`'s first.
struct WinogradOutput {
    OutputPtr y;  // the first output channel
    std::int64_t plane, pitch;
    const float *bias;
    int outs;
    bool relu;

    // Channels [first, first + count) of these, fewer past the last.
    WinogradOutput channels(std::int64_t first, int count) const {
        return {y + first * plane,
                plane,
                pitch,
                bias + first,
                static_cast<int>(std::min<std::int64_t>(count, outs - first)),
                relu};
    }
};

// Zero-padded input rows of one channel for the band: M rows per block row
// it touches and 2 more, columns shifted by pad.left, zeros past the input.
template <int M>
void fill_band_rows(const InputPlanes &x, std::int64_t n, std::int64_t c, const WinogradBand &b,
                    float *rows) {
    x.pad_rows(n, c, b.pad.left, b.ty0 * M - b.pad.top, b.block_rows() * M + 2, b.row_stride, rows);
}

// Where the 16 blocks starting at `first` go: one segment per block row
// they cross, with the masks of the M vectors of a line of outputs. The
// same for every output channel and row of the blocks, so made once.
template <int M>
struct StorePlan {
    struct Segment {
        std::int64_t y0;      // the blocks' first output row
        std::int64_t offset;  // the line's float 0 in its output row
        __mmask16 mask[M];
    };
    int count = 0;
    Segment seg[kWinogradLanes];
};

template <int M>
StorePlan<M> make_store_plan(const WinogradBand &b, std::int64_t first) {
    constexpr std::int64_t L = kWinogradLanes;
    StorePlan<M> plan;
    for (std::int64_t l = 0; l < L && first + l < b.blocks;) {
        const std::int64_t t = first + l, g = b.bx0 + t, by = b.ty0 + g / b.tw, bx = g % b.tw;
        const std::int64_t len = std::min({L - l, b.tw - bx, b.blocks - t});
        // Floats [M l, M l + count) of the line go to the row from column M bx.
        const std::int64_t count = std::min(M * len, b.Wo - M * bx);
        typename StorePlan<M>::Segment &sg = plan.seg[plan.count++];
        sg.y0 = by * M;
        sg.offset = M * bx - M * l;
        for (int m = 0; m < M; ++m) {
            const std::int64_t lo = std::max<std::int64_t>(M * l, L * m);
            const std::int64_t hi = std::min<std::int64_t>(M * l + count, L * m + L);
            sg.mask[m] =
                lo >= hi ? 0 : static_cast<__mmask16>(((1u << (hi - lo)) - 1u) << (lo - L * m));
        }
        l += len;
    }
    return plan;
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void store_lanes(float *d,
                                                                             __mmask16 mask,
                                                                             __m512 a) {
    _mm512_mask_storeu_ps(d, mask, a);
}
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void store_lanes(std::uint16_t *d,
                                                                             __mmask16 mask,
                                                                             __m512 a) {
    store_halves(d, mask, a);
}

// Stores row r of the planned blocks from their line of outputs: a[m] holds
// values 16 m .. 16 m + 15 of it. Output rows are `pitch` values apart, of
// T (float, or std::uint16_t for 16-bit floats).
template <int M, class T>
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void store_line(
    const __m512 a[M], const StorePlan<M> &plan, const WinogradBand &b, int r, std::int64_t pitch,
    T *yo) {
    for (int s = 0; s < plan.count; ++s) {
        const typename StorePlan<M>::Segment &sg = plan.seg[s];
        const std::int64_t y = sg.y0 + r;
        if (y >= b.Ho) continue;
        T *dst = yo + y * pitch + sg.offset;
        for (int m = 0; m < M; ++m)
            if (sg.mask[m]) store_lanes(dst + kWinogradLanes * m, sg.mask[m], a[m]);
    }
}

// V[xi][c][block] for one channel by kernel K: B^T d B of every block of
// the band. K::split(row, aux, d) gives d[j] lane l = float M l + j of the
// line of 16 blocks at row, and K::input(d, r) is B^T d for M + 2 inputs.
template <class K>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void winograd_transform_input(
    const float *rows, const WinogradBand &b, const typename K::Aux &aux, WinogradV *vc) {
    constexpr int M = K::M, A = M + 2, L = kWinogradLanes;
    const std::int64_t xi_stride = b.xi_stride;
    const std::int64_t brows = b.block_rows(), end = b.bx0 + b.blocks;
    for (std::int64_t by = 0; by < brows; ++by) {
        const std::int64_t x1 = std::min(b.tw, end - by * b.tw);
        for (std::int64_t bx = by == 0 ? b.bx0 : 0; bx < x1; bx += L) {
            const std::int64_t n = std::min<std::int64_t>(L, x1 - bx);
            const auto mask = static_cast<__mmask16>((1u << n) - 1u);
            __m512 h[A][A];  // h[k][j]: row k of the blocks, transformed along x
            for (int k = 0; k < A; ++k) {
                const float *row = rows + (by * M + k) * b.row_stride + bx * M;
                __m512 d[A];
                K::split(row, aux, d);
                // Columns M and M + 1 are the next block's first two: columns
                // 0 and 1 moved down a lane, the last lane from past the group.
                d[M] = _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(
                    0xFFFF, _mm512_castps_si512(_mm512_set1_ps(row[M * L])),
                    _mm512_castps_si512(d[0]), 1));
                d[M + 1] = _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(
                    0xFFFF, _mm512_castps_si512(_mm512_set1_ps(row[M * L + 1])),
                    _mm512_castps_si512(d[1]), 1));
                K::input(d, h[k]);
            }
            WinogradV *dst = vc + by * b.tw + bx - b.bx0;
            for (int j = 0; j < A; ++j) {
                __m512 col[A], v[A];
                for (int k = 0; k < A; ++k) col[k] = h[k][j];
                K::input(col, v);
                for (int i = 0; i < A; ++i) store_lanes(dst + (i * A + j) * xi_stride, mask, v[i]);
            }
        }
    }
}

// Stores row r of the planned M x M output blocks of kernel K: p[j] lane l
// holds column j of block l, which K::join(p, aux, a) turns into the line.
template <class K, class T>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void winograd_store_row(
    const __m512 p[K::M], const typename K::Aux &aux, const StorePlan<K::M> &plan,
    const WinogradBand &b, int r, std::int64_t pitch, T *yo) {
    __m512 a[K::M];
    K::join(p, aux, a);
    store_line<K::M>(a, plan, b, r, pitch, yo);
}

// G g G^T in double for every channel pair, as [oblock][xi][C][Out], zero
// past the last output channel. G is A x 3.
template <int A, int Out>
WinogradWeights transform_winograd_weights(const Tensor &w, const double (&G)[A][3]) {
    const std::int64_t O = w.shape[0], C = w.shape[1];
    const std::int64_t oblocks = (O + Out - 1) / Out;
    WinogradWeights out{O, C, {}};
    out.u.assign(static_cast<std::size_t>(oblocks * A * A * C * Out), 0.0f);
    for (std::int64_t o = 0; o < O; ++o)
        for (std::int64_t c = 0; c < C; ++c) {
            const float *g = w.data.data() + (o * C + c) * 9;
            double gg[A][3];  // G g
            for (int i = 0; i < A; ++i)
                for (int k = 0; k < 3; ++k)
                    gg[i][k] = G[i][0] * g[k] + G[i][1] * g[3 + k] + G[i][2] * g[6 + k];
            for (int i = 0; i < A; ++i)
                for (int j = 0; j < A; ++j) {
                    const double v = gg[i][0] * G[j][0] + gg[i][1] * G[j][1] + gg[i][2] * G[j][2];
                    out.u[static_cast<std::size_t>((((o / Out) * A * A + i * A + j) * C + c) * Out +
                                                   o % Out)] = static_cast<float>(v);
                }
        }
    return out;
}

// A layer's bands: about band_work blocks x input channels each (the band's
// transformed inputs then stay near the core's L2 cache), whole vector
// pairs of blocks wherever the layer has them, so that no band but the
// last computes empty lanes; one task per band and image.
class WinogradLayout {
  public:
    WinogradLayout(const InputPlanes &x, const WinogradWeights &wt, const OutputPlanes &y,
                   const Tensor *bias, ops::Pad pad, ops::Activation act, int M, int out_block,
                   std::int64_t band_work)
        : x_(x), y_(y), O_(wt.O), pad_(pad), relu_(act == ops::Activation::Relu) {
        const std::int64_t L = kWinogradLanes, Ho = y.H, Wo = y.W;
        bias_.assign(static_cast<std::size_t>(round_up(O_, out_block)), 0.0f);
        if (bias) std::copy(bias->data.begin(), bias->data.end(), bias_.begin());
        tw_ = (Wo + M - 1) / M;
        th_ = (Ho + M - 1) / M;
        band_blocks_ = std::max<std::int64_t>(2 * L, band_work / x.C / (2 * L) * (2 * L));
        bands_ = (tw_ * th_ + band_blocks_ - 1) / band_blocks_;
        // A vector of blocks from any column reads M x 16 + 2 floats from
        // its first block.
        row_stride_ = M * (tw_ + L) + M;
    }

    std::int64_t tasks() const { return x_.N * bands_; }
    std::int64_t image(std::int64_t t) const { return t / bands_; }

    WinogradBand band(std::int64_t t) const {
        const std::int64_t L = kWinogradLanes, C = x_.C;
        const std::int64_t t0 = (t % bands_) * band_blocks_;
        const std::int64_t blocks = std::min(band_blocks_, tw_ * th_ - t0);
        const std::int64_t lanes = round_up(blocks, 2 * L);
        // Strides a vector past a multiple of the page: the stores of a
        // transform would otherwise fall in one cache set.
        const std::int64_t c_stride = lanes + L;
        return {C,      x_.H,  x_.W,     x_.pitch,         y_.H,
                y_.W,   pad_,  tw_,      t0 / tw_,         t0 % tw_,
                blocks, lanes, c_stride, C * c_stride + L, row_stride_};
    }

    WinogradOutput output(std::int64_t t) const {
        return {y_.at(image(t), 0), y_.plane, y_.pitch, bias_.data(), static_cast<int>(O_), relu_};
    }

  private:
    const InputPlanes &x_;
    const OutputPlanes &y_;
    std::int64_t O_;
    ops::Pad pad_;
    bool relu_;
    std::vector<float> bias_;  // zero past the last channel
    std::int64_t tw_ = 0, th_ = 0, band_blocks_ = 0, bands_ = 0, row_stride_ = 0;
};

// m[xi][o V + v] lane l = the sum over the channels c of V[xi][c][block]
// x U[xi][c][o] for the block first + 16 v + l: the Xi small matrix products
// of Out output channels and V vectors of blocks. u holds the transformed
// weights of the Out channels as [xi][C][Out].
template <int Xi, int Out, int V>
__attribute__((target("avx512f"))) inline void winograd_products(
    const WinogradV *vbuf, std::int64_t C, const float *u, std::int64_t first,
    const WinogradBand &b, float (*m)[Out * V + 1][kWinogradLanes]) {
    constexpr int L = kWinogradLanes;
    for (int xi = 0; xi < Xi; ++xi) {
        __m512 acc[Out][V];
        for (int o = 0; o < Out; ++o)
            for (int v = 0; v < V; ++v) acc[o][v] = _mm512_setzero_ps();
        const WinogradV *vp = vbuf + xi * b.xi_stride + first;
        const float *up = u + xi * C * Out;
        for (std::int64_t c = 0; c < C; ++c, vp += b.c_stride, up += Out) {
            __m512 xv[V];
            for (int v = 0; v < V; ++v) xv[v] = load_halves(vp + L * v);
            for (int o = 0; o < Out; ++o) {
                const __m512 wv = _mm512_set1_ps(up[o]);
                for (int v = 0; v < V; ++v) acc[o][v] = _mm512_fmadd_ps(wv, xv[v], acc[o][v]);
            }
        }
        for (int o = 0; o < Out; ++o)
            for (int v = 0; v < V; ++v) _mm512_store_ps(m[xi][o * V + v], acc[o][v]);
    }
}

// One band of image n by kernel K: every channel's blocks transformed, then
// K::Out output channels at a time for each pair of vectors of blocks,
// while the pair's transformed inputs stay in cache. all.outs is the image's
// output channel count. K gives M, Xi, Out, its shuffle tables (Aux,
// aux()), split, join and input (winograd_transform_input) and, found
// beside Aux, gemm_block<V>(vbuf, C, u, first, band, aux, out).
template <class K>
__attribute__((target("avx512f"))) void run_winograd_band(const InputPlanes &x, std::int64_t n,
                                                          const WinogradBand &b, const float *u,
                                                          const WinogradOutput &all) {
    constexpr int L = kWinogradLanes;
    thread_local std::vector<float> rows;
    thread_local std::vector<WinogradV> vbuf;
    const typename K::Aux aux = K::aux();
    const std::int64_t C = b.C;
    const std::size_t nrows = static_cast<std::size_t>(b.block_rows() * K::M + 2);
    if (rows.size() < nrows * static_cast<std::size_t>(b.row_stride))
        rows.resize(nrows * static_cast<std::size_t>(b.row_stride));
    const auto vsize = static_cast<std::size_t>(K::Xi * b.xi_stride);
    if (vbuf.size() < vsize) vbuf.resize(vsize);
    WinogradV *v = vbuf.data();
    for (std::int64_t c = 0; c < C; ++c) {
        fill_band_rows<K::M>(x, n, c, b, rows.data());
        // Lanes past the band's last block keep what an earlier band left
        // there (the buffer grows zero-filled): each lane's products stay
        // in that lane, and those lanes are never stored.
        winograd_transform_input<K>(rows.data(), b, aux, v + c * b.c_stride);
    }
    const std::int64_t oblocks = (all.outs + K::Out - 1) / K::Out;
    for (std::int64_t first = 0; first < b.blocks; first += 2 * L)
        for (std::int64_t ob = 0; ob < oblocks; ++ob) {
            const WinogradOutput out = all.channels(ob * K::Out, K::Out);
            const float *ub = u + ob * K::Xi * C * K::Out;
            if (first + L >= b.blocks)
                gemm_block<1>(v, C, ub, first, b, aux, out);
            else
                gemm_block<2>(v, C, ub, first, b, aux, out);
        }
}

// A whole layer by kernel K, one task per band of band_work blocks x input
// channels and image.
template <class K>
void run_winograd(const InputPlanes &x, const WinogradWeights &wt, const Tensor *bias, ops::Pad pad,
                  ops::Activation act, const OutputPlanes &y, std::int64_t band_work) {
    const WinogradLayout layout(x, wt, y, bias, pad, act, K::M, K::Out, band_work);
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, layout.tasks(), 1),
                      [&](const tbb::blocked_range<std::int64_t> &range) {
                          for (std::int64_t t = range.begin(); t < range.end(); ++t)
                              run_winograd_band<K>(x, layout.image(t), layout.band(t), wt.u.data(),
                                                   layout.output(t));
                      });
}

}  // namespace graph::detail
