/*
 * Resizes float or 16-bit planes bilinearly, one output row at a time. BilinearResize works out
 * the source positions and weights of every output row and column up front; BilinearRows keeps a
 * reference to it, so it must outlive the reader. Each call to row blends two source rows already
 * resized across, which across computes or finds among the two it holds. Those held rows make a
 * reader stateful: rising row order reuses them best, and threads cannot share one.
 */
#include "platform/graph/bilinear.h"

#include <algorithm>

#include "platform/graph/half.h"

namespace graph::detail {

BilinearTap bilinear_tap(std::int64_t in, std::int64_t out, std::int64_t i) {
    const double scale = static_cast<double>(in) / static_cast<double>(out);
    // From 4 to 8 positions, i = 3 gives 3.5 * 0.5 - 0.5 = 1.25, so i0 = 1 and f = 0.25; i = 0
    // gives -0.25, clamped to 0.
    double s = (static_cast<double>(i) + 0.5) * scale - 0.5;
    s = std::clamp(s, 0.0, static_cast<double>(in - 1));
    const std::int64_t i0 = static_cast<std::int64_t>(s);
    // At the last source position i1 stays on i0 and f is 0, so nothing past the edge is read.
    return {i0, std::min(i0 + 1, in - 1), static_cast<float>(s - static_cast<double>(i0))};
}

BilinearResize::BilinearResize(std::int64_t H_, std::int64_t W_, std::int64_t out_h_,
                               std::int64_t out_w_)
    : H(H_), W(W_), out_h(out_h_), out_w(out_w_) {
    ty.resize(static_cast<std::size_t>(out_h));
    tx.resize(static_cast<std::size_t>(out_w));
    for (std::int64_t i = 0; i < out_h; ++i)
        ty[static_cast<std::size_t>(i)] = bilinear_tap(H, out_h, i);
    for (std::int64_t i = 0; i < out_w; ++i)
        tx[static_cast<std::size_t>(i)] = bilinear_tap(W, out_w, i);
}

BilinearRows::BilinearRows(const BilinearResize &r, const float *plane, std::int64_t x0,
                           std::int64_t x1)
    : r_(r), plane_(plane), x0_(x0), x1_(x1), held_rows_(static_cast<std::size_t>(2 * r.out_w)) {}

BilinearRows::BilinearRows(const BilinearResize &r, const std::uint16_t *halves, std::int64_t x0,
                           std::int64_t x1)
    : BilinearRows(r, static_cast<const float *>(nullptr), x0, x1) {
    halves_ = halves;
    // Full source width even for a narrow window, because across converts whole rows.
    source_row_.resize(static_cast<std::size_t>(r.W));
}

const float *BilinearRows::across(std::int64_t i) {
    // Adjacent source rows differ in parity, so fetching the second never overwrites the first
    // that row still points to.
    float *r = held_rows_.data() + (i % 2) * r_.out_w;
    if (held_[i % 2] == i) return r;
    const float *src = source_row_.data();
    if (halves_)
        halves_to_floats(halves_ + i * r_.W, source_row_.size(), source_row_.data());
    else
        src = plane_ + i * r_.W;
    const auto at = [&](std::int64_t xx) {
        const BilinearTap &b = r_.tx[static_cast<std::size_t>(xx)];
        r[xx] = src[b.i0] + b.f * (src[b.i1] - src[b.i0]);
    };
    const std::int64_t W = r_.W;
    if (r_.out_w == 2 * W && W >= 2) {
        // The networks' doubling: inside the row every output is a quarter
        // of the way between two neighbours, the taps' own values, in a loop
        // the compiler vectorises. Columns 2k - 1 and 2k both read k - 1 and k.
        if (x0_ == 0) at(0);
        const std::int64_t ia = std::max<std::int64_t>(x0_, 1);
        const std::int64_t ib = std::min(x1_, 2 * W - 3);
        // Pairs may spill one column outside [x0_, x1_), which still lies inside the full-width
        // held row. With W = 4 and all columns wanted, k = 1 and 2 fill columns 1 to 4, and at
        // fills 0 and 5 to 7.
        if (ia < ib)
            for (std::int64_t k = (ia + 1) / 2; k <= ib / 2; ++k) {
                r[2 * k] = src[k - 1] + 0.75f * (src[k] - src[k - 1]);
                r[2 * k - 1] = src[k - 1] + 0.25f * (src[k] - src[k - 1]);
            }
        for (std::int64_t xx = std::max({std::int64_t{1}, 2 * W - 3, x0_}); xx < x1_; ++xx) at(xx);
    } else {
        for (std::int64_t xx = x0_; xx < x1_; ++xx) at(xx);
    }
    held_[i % 2] = i;
    return r;
}

void BilinearRows::row(std::int64_t y, float *dst) {
    const BilinearTap &a = r_.ty[static_cast<std::size_t>(y)];
    const float *top = across(a.i0), *bot = across(a.i1);
    for (std::int64_t xx = x0_; xx < x1_; ++xx) dst[xx - x0_] = top[xx] + a.f * (bot[xx] - top[xx]);
}

}  // namespace graph::detail
