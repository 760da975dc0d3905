// What the Winograd kernels F(4x4, 3x3) and F(6x6, 3x3) share: a layer cut
// into bands of block rows (one task each), the padded input rows of a band,
// where 16 consecutive blocks' outputs go, and the weight transform. M is
// the outputs per block side; 16 blocks of a line then span M vectors.
// Internal to the graph library.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/graph/conv_direct.h"

namespace graph::detail {

inline constexpr int kWinogradLanes = 16;  // floats per vector, blocks per vector

inline std::int64_t round_up(std::int64_t v, std::int64_t m) { return (v + m - 1) / m * m; }

// One band of block rows of one image.
struct WinogradBand {
    std::int64_t C, H, W, Ho, Wo;
    ops::Pad pad;
    std::int64_t tw;          // blocks per row
    std::int64_t ty0;         // first block row
    std::int64_t blocks;      // blocks in the band, counted along its rows
    std::int64_t lanes;       // blocks rounded up to whole vector pairs
    std::int64_t c_stride;    // floats from one channel to the next in V
    std::int64_t xi_stride;   // from one transformed position to the next
    std::int64_t row_stride;  // floats per padded input row
};

// Output channels of one image from `bias`'s first.
struct WinogradOutput {
    float *y;  // the first output channel
    std::int64_t plane;
    const float *bias;
    int outs;
    bool relu;

    // Channels [first, first + count) of these, fewer past the last.
    WinogradOutput channels(std::int64_t first, int count) const {
        return {y + first * plane, plane, bias + first,
                static_cast<int>(std::min<std::int64_t>(count, outs - first)), relu};
    }
};

// Zero-padded input rows of one channel for the band: M rows per block row
// and 2 more, columns shifted by pad.left, zeros past the input.
template <int M>
void fill_band_rows(const float *xc, const WinogradBand &b, float *rows) {
    const std::int64_t nrows = (b.blocks + b.tw - 1) / b.tw * M + 2;
    pad_rows(xc, b.H, b.W, b.pad.left, b.ty0 * M - b.pad.top, nrows, b.row_stride, rows);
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
        const std::int64_t t = first + l, by = b.ty0 + t / b.tw, bx = t % b.tw;
        const std::int64_t len = std::min({L - l, b.tw - bx, b.blocks - t});
        // Floats [M l, M l + count) of the line go to the row from column M bx.
        const std::int64_t count = std::min(M * len, b.Wo - M * bx);
        typename StorePlan<M>::Segment &sg = plan.seg[plan.count++];
        sg.y0 = by * M;
        sg.offset = M * bx - M * l;
        for (int m = 0; m < M; ++m) {
            const std::int64_t lo = std::max<std::int64_t>(M * l, L * m);
            const std::int64_t hi = std::min<std::int64_t>(M * l + count, L * m + L);
            sg.mask[m] = lo >= hi ? 0
                                  : static_cast<__mmask16>(((1u << (hi - lo)) - 1u)
                                                           << (lo - L * m));
        }
        l += len;
    }
    return plan;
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

// A layer's bands: band_work blocks x input channels each (the band's
// transformed inputs then stay near the core's L2 cache), at least a vector
// pair of blocks, whole block rows; one task per band and image.
class WinogradLayout {
  public:
    WinogradLayout(const InputPlanes &x, const WinogradWeights &wt, Tensor &y,
                   const Tensor *bias, ops::Pad pad, ops::Activation act, int M, int out_block,
                   std::int64_t band_work)
        : x_(x), y_(y), O_(wt.O), pad_(pad), relu_(act == ops::Activation::Relu) {
        const std::int64_t L = kWinogradLanes, Ho = y.shape[2], Wo = y.shape[3];
        bias_.assign(static_cast<std::size_t>(round_up(O_, out_block)), 0.0f);
        if (bias) std::copy(bias->data.begin(), bias->data.end(), bias_.begin());
        tw_ = (Wo + M - 1) / M;
        th_ = (Ho + M - 1) / M;
        const std::int64_t band_blocks = std::max<std::int64_t>(2 * L, band_work / x.C);
        band_rows_ = std::clamp<std::int64_t>(band_blocks / tw_, 1, th_);
        bands_ = (th_ + band_rows_ - 1) / band_rows_;
        // The last vector of a block row reads M x 16 + 2 floats from its
        // first block.
        row_stride_ = M * round_up(tw_, L) + M;
    }

    std::int64_t tasks() const { return x_.N * bands_; }
    std::int64_t image(std::int64_t t) const { return t / bands_; }

    WinogradBand band(std::int64_t t) const {
        const std::int64_t L = kWinogradLanes, C = x_.C;
        const std::int64_t ty0 = (t % bands_) * band_rows_;
        const std::int64_t blocks = (std::min(th_, ty0 + band_rows_) - ty0) * tw_;
        const std::int64_t lanes = round_up(blocks, 2 * L);
        // Strides a vector past a multiple of the page: the stores of a
        // transform would otherwise fall in one cache set.
        const std::int64_t c_stride = lanes + L;
        return {C,   x_.H,   x_.W,     y_.shape[2], y_.shape[3],        pad_,       tw_,
                ty0, blocks, lanes,    c_stride,    C * c_stride + L, row_stride_};
    }

    WinogradOutput output(std::int64_t t) const {
        const std::int64_t plane = y_.shape[2] * y_.shape[3];
        float *y = y_.data.data() + image(t) * O_ * plane;
        return {y, plane, bias_.data(), static_cast<int>(O_), relu_};
    }

  private:
    const InputPlanes &x_;
    Tensor &y_;
    std::int64_t O_;
    ops::Pad pad_;
    bool relu_;
    std::vector<float> bias_;  // zero past the last channel
    std::int64_t tw_ = 0, th_ = 0, band_rows_ = 0, bands_ = 0, row_stride_ = 0;
};

}  // namespace graph::detail
