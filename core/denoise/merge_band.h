// What the two temporal filters share to work through a band of cell rows (a
// cell is one 2x2 group of the mosaic): the band and the rows around it that
// it reads, the candidates' samples aligned to the centre, and sums over the
// 3x3 cells around each cell. Internal to the filters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/denoise/green_rows.h"
#include "core/denoise/merge_neighbour.h"
#include "core/denoise/noise_model.h"

namespace tmerge::band {

// The cells a band reads around its own rows: one above and one below.
inline constexpr int kHalo = 1;

struct Band {
    int hw = 0, hh = 0;  // cells across and down
    int h0 = 0, h1 = 0;  // halo cell rows [h0, h1)
    int r0 = 0, r1 = 0;  // the band's own cell rows
    int e0 = 0, e1 = 0;  // the rows box means reach: the band's and `reach` around
    int width = 0;       // pixels per row
    std::size_t halo_cells() const { return static_cast<std::size_t>(h1 - h0) * hw; }
    std::size_t band_cells() const { return static_cast<std::size_t>(r1 - r0) * hw; }
    // Index of cell (x, y) among the halo cells, and of band row y's first cell.
    std::size_t halo(int x, int y) const { return static_cast<std::size_t>(y - h0) * hw + x; }
    std::size_t own(int x, int y) const { return static_cast<std::size_t>(y - r0) * hw + x; }
    std::size_t reach_cells() const { return static_cast<std::size_t>(e1 - e0) * hw; }
    std::size_t reached(int x, int y) const { return static_cast<std::size_t>(y - e0) * hw + x; }
    bool empty() const { return hw < 1 || r0 >= r1; }
};

// A band whose box means reach `reach` rows beyond its own (it reads one row
// further still).
Band band_of(std::int32_t width, std::int32_t height, std::int32_t row_begin, std::int32_t row_end,
             int reach = 0);

// The sample of channel ch (0 top left, 1 top right, 2 bottom left, 3 bottom
// right) of cell (cx, cy).
inline std::size_t pixel(int width, int cx, int cy, int ch) {
    return static_cast<std::size_t>(2 * cy + (ch >> 1)) * static_cast<std::size_t>(width) +
           static_cast<std::size_t>(2 * cx + (ch & 1));
}

// The centre's noise variance per halo cell and channel, at the brightness of
// the 3x3 cells around the cell (a single sample's brightness would carry its
// own noise into the variance it is judged by): 1 / variance into inv_var.
void inverse_variances(const NoiseModel &noise, const std::uint16_t *centre, const Band &b,
                       std::vector<float> *inv_var);

// The centre's four samples per halo cell, as floats.
void centre_cells(const std::uint16_t *centre, const Band &b, std::vector<float> *cells);

// A neighbour's four samples at every halo cell, aligned by its flow, into
// cand (four per cell), and the share of a sample's noise variance the warp
// keeps (the mean over the four of the sums of their squared weights) into
// kept. Each sample is read from the neighbour's green at the sample's own
// position (green's grid is twice as dense as one colour's) plus, for red and
// blue, their difference from green on their own grid, all with a cubic
// kernel that keeps to the frame's edge: fine detail that one colour's
// samples alone would alias survives a sub-sample shift.
void warp_neighbour(const Neighbour &nb, const Band &b, GreenRows &green, float *cand, float *kept);

// The centre shifted by (sx, sy) cells, kept to the frame's edge, at every
// halo cell or at the band's own rows alone.
enum class ShiftRows { Halo, Own };
void shift_centre(const std::uint16_t *centre, const Band &b, int sx, int sy, float *cand,
                  float *kept, ShiftRows rows = ShiftRows::Halo);

// For each cell of the rows the band reaches, the mean over the 3x3 cells
// around it (kept to the frame) of a value given per halo cell: `across` is
// the caller's scratch.
void box_mean(const Band &b, const float *halo_values, std::vector<float> *across, float *out);

// The rows around a band whose candidates tell the local noise.
inline constexpr int kQuietReach = 4;

// How far the noise around each band cell lies below the model's, as a
// share of it (at most 1), from the whole distances of `count` candidates
// over the rows the band reaches (b.reach_cells() per candidate, one after
// another; 1 on average for a candidate that sees what the centre sees under
// the model's noise). The model is one figure for the whole run, and fine
// texture or a zoom can make it many times the truth, when a misaligned
// candidate would pass for noise; but where the second best of many
// candidates matches far closer than the model allows, the noise there is
// that low, whatever the model says, and so it is a few cells around, where
// a moving edge may leave no candidate matching: where the least share nearby
// is plainly below 1, every candidate is judged against it. The second best,
// not the best: one frame repeated would match exactly and leave nothing else
// to count. `quiet` is the caller's scratch.
void local_noise_share(const float *whole, std::size_t count, const Band &b,
                       std::vector<float> *quiet, float *share);

// Runs fn(row_begin, row_end) over bands of cell rows on every core.
template <typename Fn>
void for_bands(std::int32_t rows, Fn &&fn);

}  // namespace tmerge::band

#include <tbb/parallel_for.h>

namespace tmerge::band {

template <typename Fn>
void for_bands(std::int32_t rows, Fn &&fn) {
    constexpr int kRows = 16;
    tbb::parallel_for(0, (rows + kRows - 1) / kRows, [&](int band) {
        fn(band * kRows, std::min((band + 1) * kRows, static_cast<int>(rows)));
    });
}

}  // namespace tmerge::band
