// The rows of a bilinear resize (half-pixel centres, sample positions
// clamped to the edges), one at a time: what resize_bilinear stores, and
// what a convolution reads of a resized map without storing it. Internal to
// the graph library.
#pragma once

#include <cstdint>
#include <vector>

namespace graph::detail {

// Output position i of a resize from `in` to `out` positions: i0 + f (i1 - i0).
struct BilinearTap {
    std::int64_t i0, i1;
    float f;
};
BilinearTap bilinear_tap(std::int64_t in, std::int64_t out, std::int64_t i);

// A resize of H x W planes to out_h x out_w: every output position's taps.
struct BilinearResize {
    BilinearResize(std::int64_t H, std::int64_t W, std::int64_t out_h, std::int64_t out_w);
    std::int64_t H, W, out_h, out_w;
    std::vector<BilinearTap> ty, tx;
};

// Columns [x0, x1) of the output rows of one plane. Each source row is
// resized across once and kept while the output rows use it: an output
// row's two source rows are one apart or the same.
class BilinearRows {
  public:
    BilinearRows(const BilinearResize &r, const float *plane, std::int64_t x0, std::int64_t x1);
    // The plane stored as 16-bit floats (requires f16_supported()).
    BilinearRows(const BilinearResize &r, const std::uint16_t *halves, std::int64_t x0,
                 std::int64_t x1);
    // Output row y's columns [x0, x1) to dst[0, x1 - x0).
    void row(std::int64_t y, float *dst);

  private:
    const float *across(std::int64_t i);

    const BilinearResize &r_;
    const float *plane_;
    const std::uint16_t *halves_ = nullptr;
    std::vector<float> source_row_;  // a 16-bit plane's row as floats
    std::int64_t x0_, x1_;
    std::vector<float> held_rows_;  // two rows of out_w, indexed by column
    std::int64_t held_[2] = {-1, -1};
};

}  // namespace graph::detail
