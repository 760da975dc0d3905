// The merge of the non-local-means temporal filter: every neighbour frame,
// aligned to the centre by its flow, and every same-colour shift of the centre
// by one cell is a candidate; each counts, cell by cell (a cell is one 2x2
// group of the mosaic), by how well it matches the centre over the 3x3 cells
// around it, measured against the noise the model gives at that brightness:
// a neighbour counts as much as it matches, however far it moved. Every
// candidate counts for its greens and for its red and blue by the better of
// its whole match and that group's own (green's denser grid warps fine
// detail better). The centre's own shifts take the place of neighbours that
// found no match (a spatial floor), and count less where the neighbours
// matched.
//
// The CPU filter and the compute-device kernels run the same merge on bands
// of cell rows, either in one pass (merge_rows: a band works out the rows
// around its edges itself) or in two (merge_rows_unchecked over every band,
// then check_rows), so any banding gives the same samples.
#pragma once

#include <cstdint>
#include <vector>

#include "core/denoise/green_rows.h"
#include "core/denoise/merge_neighbour.h"
#include "core/denoise/noise_model.h"

namespace tmerge {

struct MergeParams {
    std::int32_t width = 0;
    std::int32_t height = 0;
    NoiseModel noise;
    // How far a candidate may differ and still count, as a multiple of the
    // nominal 1.5: the range width is strength times the noise level.
    float strength = 1.5f;
};

// Working rows of one band, kept by the caller between bands and frames.
struct MergeScratch {
    std::vector<float> inv_var;       // per halo cell and channel: 1 / the centre's noise variance
    std::vector<float> centre;        // per halo cell and channel: the centre's sample
    std::vector<float> cand;          // a candidate's four samples per halo cell
    std::vector<float> kept;          // per halo cell: the share of noise variance they keep
    std::vector<float> err;           // per halo cell: red and blue's normalised squared difference
    std::vector<float> err_green;     // and the two greens'
    std::vector<float> across;        // err summed across three cells
    std::vector<float> weight_rb;     // per band cell: the candidate's weight for red and blue
    std::vector<float> weight_green;  // and for the two greens
    std::vector<float> sum_v;         // per band cell and channel: weighted sample sums
    std::vector<float> sum_w;         // per band cell: weight sums of red and blue, of green
    std::vector<float> support;       // per band cell: the neighbours' weight, then sqrt(1 + it)
    // Per candidate, for the band's own cells: its samples (four per cell),
    // its groups' distances and its whole match; per band cell, the scale
    // the local noise puts on the distances.
    std::vector<float> held_cand, held_rb, held_green, held_whole, quiet;
    std::vector<float> dist_rb, dist_green;  // a candidate's, over the rows the band reaches
    GreenRows green;                         // the neighbour's green, for its warp
    std::vector<std::int64_t> guard;         // the residual check's rows
    std::vector<std::int64_t> energy;        // per band cell: its residual energy
};

// Filters cell rows [row_begin, row_end) of the centre frame (pixel rows
// 2 row_begin .. 2 row_end - 1) into the same rows of `out`. Where a frame has
// an odd last row or column, that row or column is not part of any cell and
// passes unchanged (copied by merge_frame, left to the caller otherwise).
// When `support` is set (one value per cell, width / 2 by height / 2, row by
// row), the same rows of it get how many samples beside the centre's own the
// cell's average was worth (its weight sum less the centre's, the mean of its
// two groups'): about n where n aligned neighbours or same-colour shifts
// matched, 0 where nothing did and the cell keeps all its noise.
void merge_rows(const MergeParams &p, const u16 *centre, const Neighbour *neighbours,
                std::int32_t count, u16 *out, std::int32_t row_begin, std::int32_t row_end,
                MergeScratch &scratch, float *support = nullptr);

// The merge in two passes over bands, for callers that can wait for every
// band's rows before checking any: merged once, the rows around a band's
// edge serve the check on both sides of it instead of being merged again.
// The planes hold one entry per cell (width / 2 by height / 2, row by row):
// the four merged samples before the residual check, and the cell's
// residual energy as the check sums it.
struct MergePlanes {
    float *samples = nullptr;
    std::int64_t *energy = nullptr;
};

// Merges cell rows [row_begin, row_end) into the same rows of the planes
// (and of `support`, as merge_rows does).
void merge_rows_unchecked(const MergeParams &p, const u16 *centre, const Neighbour *neighbours,
                          std::int32_t count, const MergePlanes &planes, std::int32_t row_begin,
                          std::int32_t row_end, MergeScratch &scratch, float *support = nullptr);

// Runs the residual check over cell rows [row_begin, row_end) of planes
// merged at least guard's reach (two rows) beyond them, and writes the rows
// into `out`: the samples merge_rows gives. The planes are only read.
void check_rows(const MergeParams &p, const u16 *centre, const MergePlanes &planes, u16 *out,
                std::int32_t row_begin, std::int32_t row_end, MergeScratch &scratch);

// The odd last row and column of a frame, which belong to no cell: the
// centre's samples, copied into out.
void copy_outside_cells(u16 *out, const u16 *centre, std::int32_t width, std::int32_t height);

// The whole frame (its bands on every core): what the device's bands equal.
void merge_frame(const MergeParams &p, const u16 *centre, const Neighbour *neighbours,
                 std::int32_t count, u16 *out, float *support = nullptr);

// The noise model as the differences between the centre and its aligned
// neighbours show it: where a neighbour is aligned by a whole number of
// cells, what the centre and the neighbour see cancels and the difference is
// their noise alone, however much detail the picture holds (a single frame
// cannot tell fine detail from noise). Empty when too few blocks measure.
// *partial (when not null) is set when the model is the one measured across
// patches of differences and those cover less than half of the centre (so
// perhaps few of its brightnesses).
NoiseModel merge_noise_model(const MergeParams &p, const u16 *centre, const Neighbour *neighbours,
                             std::int32_t count, bool *partial = nullptr);

// The weight of a candidate whose mean normalised squared difference over its
// neighbourhood is `d` (1 for a perfect match of two noisy samples).
float merge_weight(float d, float strength);

}  // namespace tmerge
