// The green of a mosaic at every sample, row by row and only for the rows a
// warp asks for: the samples themselves at green sites, an estimate along the
// smoother direction at red and blue ones; and at red and blue sites their
// difference from that green, one per cell (red on even rows, blue on odd
// ones). Frames reach the filters in RGGB phase, so green sites are those
// whose row and column differ in parity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tmerge {

class GreenRows {
  public:
    // Columns of a green row readable left of 0 and right of the last column
    // (mirrored); cells of a difference row readable beyond either end (the
    // end cell's, as a warp that keeps to the frame reads them).
    static constexpr int kPad = 3;

    // Starts over on another frame: cells_x x cells_y cells of a mosaic with
    // `stride` samples per row. Storage of earlier rows is reused.
    void start(const std::uint16_t *frame, int stride, int cells_x, int cells_y);

    // Row y (mirrored into the frame): green, readable at columns
    // [-kPad, width + kPad); the difference of the row's red or blue sample
    // of each cell, readable at cells [-kPad, cells + kPad). Pointers stay
    // valid until the next start().
    const float *green(int y) { return line(y); }
    const float *difference(int y) { return line(y) + width_ + 2 * kPad; }

    // Forgets the rows filled so far once there are more than `rows` of them
    // (their storage is reused): a flow that scatters a band's cells over the
    // whole frame would otherwise hold a frame of rows per thread. Pointers
    // from before a call that forgets (it says so) are no longer valid.
    bool keep_within(std::size_t rows) {
        if (filled_.size() <= rows) return false;
        for (int y : filled_) lines_[static_cast<std::size_t>(y)] = nullptr;
        filled_.clear();
        return true;
    }

    static int mirror(int v, int n) {
        if (v < 0) v = -v;
        if (v >= n) v = 2 * n - 2 - v;
        return v < 0 ? 0 : (v >= n ? n - 1 : v);
    }

  private:
    const float *line(int y) {
        if (static_cast<unsigned>(y) >= static_cast<unsigned>(height_)) y = mirror(y, height_);
        float *p = lines_[static_cast<std::size_t>(y)];
        return p ? p : fill(y);
    }
    float *fill(int y);

    const std::uint16_t *frame_ = nullptr;
    int stride_ = 0, width_ = 0, height_ = 0;
    std::vector<std::vector<float>> storage_;  // each keeps its buffer when this grows
    std::vector<float *> lines_;               // per frame row: its green, or null
    std::vector<int> filled_;                  // frame rows filled since start()
};

}  // namespace tmerge
