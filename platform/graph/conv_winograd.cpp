// 3x3 convolution by Winograd's minimal filtering, F(4x4, 3x3): each 4 x 4
// block of outputs comes from a 6 x 6 block of inputs with 36 products per
// input and output channel pair instead of 144. The 36 products of all
// channel pairs are 36 small matrix products over the channels, computed
// for 32 blocks at once in the lanes of two vectors (blocks counted along
// the rows of a band of block rows, so narrow planes fill the vectors too).
#include "platform/graph/conv_direct.h"

#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <vector>

namespace graph::detail {
namespace {

constexpr int kM = 4;             // outputs per block side
constexpr int kA = kM + 2;        // inputs per block side
constexpr int kXi = kA * kA;      // transformed positions
constexpr int kOut = 8;           // output channels per register block
constexpr int kLanes = 16;        // floats per vector
// Blocks x input channels a band aims for: its transformed inputs (36 floats
// per block and channel, about 1.2 MB) then stay near the core's L2 cache
// while every output channel is computed from them.
constexpr std::int64_t kBandWork = 8192;

std::int64_t round_up(std::int64_t v, std::int64_t m) { return (v + m - 1) / m * m; }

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

// One band of block rows of one image.
struct Band {
    std::int64_t C, H, W, pitch, Ho, Wo;
    ops::Pad pad;
    std::int64_t tw;          // blocks per row
    std::int64_t ty0;         // first block row
    std::int64_t blocks;      // blocks in the band, counted along its rows
    std::int64_t lanes;       // blocks rounded up to whole vector pairs
    std::int64_t c_stride;    // floats from one channel to the next in V
    std::int64_t xi_stride;   // from one transformed position to the next
    std::int64_t row_stride;  // floats per padded input row
};

// Zero-padded input rows of one channel for the band: 4 rows per block row
// and 2 more, columns shifted by pad.left, zeros past the input.
void fill_rows(const float *xc, const Band &b, float *rows) {
    const std::int64_t nrows = (b.blocks + b.tw - 1) / b.tw * kM + 2;
    pad_rows(xc, b.H, b.W, b.pitch, b.pad.left, b.ty0 * kM - b.pad.top, nrows, b.row_stride,
             rows);
}

// V[xi][c][block] for one channel: B^T d B of every block of the band.
__attribute__((target("avx512f"))) void transform_input(const float *rows, const Band &b,
                                                         const Permutes &pm, float *vc) {
    const std::int64_t xi_stride = b.xi_stride;
    const std::int64_t brows = (b.blocks + b.tw - 1) / b.tw;
    for (std::int64_t by = 0; by < brows; ++by)
        for (std::int64_t bx = 0; bx < b.tw; bx += kLanes) {
            const std::int64_t n = std::min<std::int64_t>(kLanes, b.tw - bx);
            const auto mask = static_cast<__mmask16>((1u << n) - 1u);
            __m512 h[kA][kA];  // h[k][j]: row k of the blocks, transformed along x
            for (int k = 0; k < kA; ++k) {
                const float *row = rows + (by * kM + k) * b.row_stride + bx * kM;
                __m512 d[kA];
                deinterleave4(row, pm, d);
                // Columns 4 and 5 are the next block's first two: columns 0
                // and 1 moved down a lane, the last lane from past the group.
                d[4] = _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(0xFFFF, 
                    _mm512_castps_si512(_mm512_set1_ps(row[kM * kLanes])),
                    _mm512_castps_si512(d[0]), 1));
                d[5] = _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(0xFFFF, 
                    _mm512_castps_si512(_mm512_set1_ps(row[kM * kLanes + 1])),
                    _mm512_castps_si512(d[1]), 1));
                input_1d(d, h[k]);
            }
            float *dst = vc + by * b.tw + bx;
            for (int j = 0; j < kA; ++j) {
                __m512 col[kA], v[kA];
                for (int k = 0; k < kA; ++k) col[k] = h[k][j];
                input_1d(col, v);
                for (int i = 0; i < kA; ++i)
                    _mm512_mask_storeu_ps(dst + (i * kA + j) * xi_stride, mask, v[i]);
            }
        }
}

struct Output {
    float *y;  // the image's first output channel
    std::int64_t plane, pitch;
    const float *bias;  // kOut values
    int outs;
    bool relu;
};

// Where the 16 blocks starting at `first` go: one segment per block row
// they cross, with the masks of the four vectors of a line of outputs. The
// same for every output channel and row of the blocks, so made once.
struct StorePlan {
    struct Segment {
        std::int64_t y0;      // the blocks' first output row
        std::int64_t offset;  // the line's float 0 in its output row
        __mmask16 mask[4];
    };
    int count = 0;
    Segment seg[kLanes];
};

StorePlan make_store_plan(const Band &b, std::int64_t first) {
    StorePlan plan;
    for (std::int64_t l = 0; l < kLanes && first + l < b.blocks;) {
        const std::int64_t t = first + l, by = b.ty0 + t / b.tw, bx = t % b.tw;
        const std::int64_t len = std::min({kLanes - l, b.tw - bx, b.blocks - t});
        // Floats [4 l, 4 l + count) of the line go to the row from column 4 bx.
        const std::int64_t count = std::min(kM * len, b.Wo - kM * bx);
        StorePlan::Segment &sg = plan.seg[plan.count++];
        sg.y0 = by * kM;
        sg.offset = kM * bx - kM * l;
        for (int m = 0; m < 4; ++m) {
            const std::int64_t lo = std::max<std::int64_t>(kM * l, 16 * m);
            const std::int64_t hi = std::min<std::int64_t>(kM * l + count, 16 * m + 16);
            sg.mask[m] = lo >= hi ? 0
                                  : static_cast<__mmask16>(((1u << (hi - lo)) - 1u)
                                                           << (lo - 16 * m));
        }
        l += len;
    }
    return plan;
}

// Stores row r of the planned 4 x 4 output blocks: p[j] lane l holds column
// j of block l.
__attribute__((target("avx512f"))) void store_row(const __m512 p[4], const Permutes &pm,
                                                  const StorePlan &plan, const Band &b, int r,
                                                  std::int64_t pitch, float *yo) {
    __m512 a[4];
    interleave4(p, pm, a);
    for (int s = 0; s < plan.count; ++s) {
        const StorePlan::Segment &sg = plan.seg[s];
        const std::int64_t y = sg.y0 + r;
        if (y >= b.Ho) continue;
        float *dst = yo + y * pitch + sg.offset;
        for (int m = 0; m < 4; ++m)
            if (sg.mask[m]) _mm512_mask_storeu_ps(dst + 16 * m, sg.mask[m], a[m]);
    }
}

// kOut output channels of the blocks [first, first + 16 V): the 36 channel
// sums, then A^T M A, bias and activation, stored. u holds the block's
// transformed weights as [xi][C][kOut].
template <int V>
__attribute__((target("avx512f"))) void gemm_block(const float *vbuf, std::int64_t C,
                                                   const float *u,
                                                   std::int64_t first, const Band &b,
                                                   const Permutes &pm, const Output &out) {
    // Rows one vector longer than their values: 36 rows 2 KiB apart would
    // share a few cache sets.
    alignas(64) float m[kXi][kOut * V + 1][kLanes];
    for (int xi = 0; xi < kXi; ++xi) {
        __m512 acc[kOut][V];
        for (int o = 0; o < kOut; ++o)
            for (int v = 0; v < V; ++v) acc[o][v] = _mm512_setzero_ps();
        const float *vp = vbuf + xi * b.xi_stride + first;
        const float *up = u + xi * C * kOut;
        for (std::int64_t c = 0; c < C; ++c, vp += b.c_stride, up += kOut) {
            __m512 xv[V];
            for (int v = 0; v < V; ++v) xv[v] = _mm512_loadu_ps(vp + kLanes * v);
            for (int o = 0; o < kOut; ++o) {
                const __m512 wv = _mm512_set1_ps(up[o]);
                for (int v = 0; v < V; ++v) acc[o][v] = _mm512_fmadd_ps(wv, xv[v], acc[o][v]);
            }
        }
        for (int o = 0; o < kOut; ++o)
            for (int v = 0; v < V; ++v) _mm512_store_ps(m[xi][o * V + v], acc[o][v]);
    }
    StorePlan plans[V];
    for (int v = 0; v < V; ++v) plans[v] = make_store_plan(b, first + kLanes * v);
    const __m512 zero = _mm512_setzero_ps();
    for (int o = 0; o < out.outs; ++o) {
        const __m512 bias = _mm512_set1_ps(out.bias[o]);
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
                    if (out.relu) s = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(s, zero, _CMP_GT_OQ), s);
                    res[r][j] = s;
                }
            }
            for (int r = 0; r < kM; ++r)
                store_row(res[r], pm, plans[v], b, r, out.pitch, out.y + o * out.plane);
        }
    }
}

// One band of image n: every channel's blocks transformed, then kOut output
// channels at a time for each pair of vectors of blocks, while the pair's
// transformed inputs stay in cache. out.outs is the image's output channel
// count.
__attribute__((target("avx512f"))) void run_band(const InputPlanes &x, std::int64_t n,
                                                 const Band &b, const float *u,
                                                 const Output &all) {
    thread_local std::vector<float> rows, vbuf;
    const Permutes pm = make_permutes();
    const std::int64_t C = b.C;
    const std::size_t nrows = static_cast<std::size_t>(b.blocks / b.tw * kM + 2);
    if (rows.size() < nrows * static_cast<std::size_t>(b.row_stride))
        rows.resize(nrows * static_cast<std::size_t>(b.row_stride));
    const auto vsize = static_cast<std::size_t>(kXi * b.xi_stride);
    if (vbuf.size() < vsize) vbuf.resize(vsize);
    for (std::int64_t c = 0; c < C; ++c) {
        fill_rows(x.plane(n, c), b, rows.data());
        float *vc = vbuf.data() + c * b.c_stride;
        // Lanes past the band's last block keep what an earlier band left
        // there (the buffer grows zero-filled): each lane's products stay
        // in that lane, and those lanes are never stored.
        transform_input(rows.data(), b, pm, vc);
    }
    const std::int64_t oblocks = (all.outs + kOut - 1) / kOut;
    for (std::int64_t first = 0; first < b.blocks; first += 2 * kLanes)
        for (std::int64_t ob = 0; ob < oblocks; ++ob) {
            const Output out{all.y + ob * kOut * all.plane, all.plane, all.pitch,
                             all.bias + ob * kOut,
                             static_cast<int>(std::min<std::int64_t>(kOut, all.outs - ob * kOut)),
                             all.relu};
            const float *ub = u + ob * kXi * C * kOut;
            if (first + kLanes >= b.blocks)
                gemm_block<1>(vbuf.data(), C, ub, first, b, pm, out);
            else
                gemm_block<2>(vbuf.data(), C, ub, first, b, pm, out);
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
    const std::int64_t O = w.shape[0], C = w.shape[1];
    const std::int64_t oblocks = (O + kOut - 1) / kOut;
    // G g G^T in double: [oblock][xi][C][kOut], zero past the last channel.
    static constexpr double G[kA][3] = {{1.0 / 4, 0, 0},
                                        {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                        {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                        {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                        {1.0 / 24, -1.0 / 12, 1.0 / 6},
                                        {0, 0, 1}};
    WinogradWeights out{O, C, {}};
    out.u.assign(static_cast<std::size_t>(oblocks * kXi * C * kOut), 0.0f);
    for (std::int64_t o = 0; o < O; ++o)
        for (std::int64_t c = 0; c < C; ++c) {
            const float *g = w.data.data() + (o * C + c) * 9;
            double gg[kA][3];  // G g
            for (int i = 0; i < kA; ++i)
                for (int k = 0; k < 3; ++k)
                    gg[i][k] = G[i][0] * g[k] + G[i][1] * g[3 + k] + G[i][2] * g[6 + k];
            for (int i = 0; i < kA; ++i)
                for (int j = 0; j < kA; ++j) {
                    const double v = gg[i][0] * G[j][0] + gg[i][1] * G[j][1] + gg[i][2] * G[j][2];
                    out.u[static_cast<std::size_t>((((o / kOut) * kXi + i * kA + j) * C + c) *
                                                       kOut +
                                                   o % kOut)] = static_cast<float>(v);
                }
        }
    return out;
}

void conv2d_winograd(const InputPlanes &x, const Tensor &w, const Tensor *bias, ops::Pad pad,
                     ops::Activation act, const OutputPlanes &y) {
    conv2d_winograd(x, winograd_weights(w), bias, pad, act, y);
}

void conv2d_winograd(const InputPlanes &x, const WinogradWeights &wt, const Tensor *bias,
                     ops::Pad pad, ops::Activation act, const OutputPlanes &y) {
    const std::int64_t N = x.N, C = x.C, H = x.H, W = x.W;
    const std::int64_t O = wt.O;
    const std::int64_t Ho = y.H, Wo = y.W;
    const std::int64_t oblocks = (O + kOut - 1) / kOut;
    const std::vector<float> &u = wt.u;
    std::vector<float> bp(static_cast<std::size_t>(oblocks * kOut), 0.0f);
    if (bias) std::copy(bias->data.begin(), bias->data.end(), bp.begin());
    const bool relu = act == ops::Activation::Relu;

    const std::int64_t tw = (Wo + kM - 1) / kM, th = (Ho + kM - 1) / kM;
    const std::int64_t band_blocks = std::max<std::int64_t>(2 * kLanes, kBandWork / C);
    const std::int64_t band_rows = std::clamp<std::int64_t>(band_blocks / tw, 1, th);
    const std::int64_t bands = (th + band_rows - 1) / band_rows;
    // The last vector of a block row reads 64 + 4 floats from its first block.
    const std::int64_t row_stride = kM * round_up(tw, kLanes) + kM;
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, N * bands, 1),
                      [&](const tbb::blocked_range<std::int64_t> &range) {
                          for (std::int64_t t = range.begin(); t < range.end(); ++t) {
                              const std::int64_t n = t / bands, ty0 = (t % bands) * band_rows;
                              const std::int64_t ty1 = std::min(th, ty0 + band_rows);
                              const std::int64_t blocks = (ty1 - ty0) * tw;
                              const std::int64_t lanes = round_up(blocks, 2 * kLanes);
                              // Strides a vector past a multiple of the page: the
                              // 36 stores of a transform would otherwise fall in
                              // one cache set.
                              const std::int64_t c_stride = lanes + kLanes;
                              const Band b{C,      H,         W,    x.pitch,    Ho,
                                           Wo,     pad,       tw,   ty0,        blocks,
                                           lanes,  c_stride,  C * c_stride + kLanes,
                                           row_stride};
                              const Output out{y.at(n, 0), y.plane, y.pitch, bp.data(),
                                               static_cast<int>(O), relu};
                              run_band(x, n, b, u.data(), out);
                          }
                      });
}

}  // namespace graph::detail

namespace graph::ops {

const detail::WinogradWeights &ConvWeightCache::winograd(const Tensor &w) {
    std::call_once(once_, [&] { winograd_ = detail::winograd_weights(w); });
    return winograd_;
}

}  // namespace graph::ops
