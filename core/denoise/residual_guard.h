// A check on what the temporal merge took away from the centre: where it
// only removed noise, the residual (centre less output) is white, its samples
// unrelated to each other; where it averaged in a neighbour that missed by a
// fraction of a sample (fine texture, a moving edge), the residual holds a
// copy of the picture, and its samples follow each other across the cell and
// from cell to cell. The test asks how far the residual's correlations exceed
// what chance gives for that many samples, whatever the noise's level, so an
// overstated noise figure does not blind it. Internal to the filters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tmerge::guard {

// The cell rows around a cell whose residual it is judged by, above and
// below: a band of rows is merged this many rows further on either side.
inline constexpr int kReachDown = 2;

// Each of `cells` cells' residual energy against the model's noise, as the
// whole number the check sums (2x2 groups of the mosaic, four floats each):
// `centre` the input's, `inv_var` 1 / the model's noise variance, `out` the
// merge's, and `weights` the merge's sums of weights (red and blue's, then
// green's; two per cell, the centre's own counting 1). A cell's alone: it
// comes out the same whichever rows it is worked out with.
void residual_energy(const float *centre, const float *inv_var, const float *weights,
                     const float *out, std::size_t cells, std::int64_t *energy);

// Cells of `rows` rows of `across` cells: `centre` and `out` as above, each
// with a stride of 4 * across floats, and `energy` their residual_energy
// (stride across). In rows [first, last), where the residual around a cell
// holds picture and is well below the model's noise, the cell's output is
// blended back toward the centre by the share of the residual the picture
// makes. Rows further than kReachDown from [first, last) are not read.
// `scratch` is the caller's.
void restore_picture(const float *centre, const std::int64_t *energy, float *out, int across,
                     int rows, int first, int last, std::vector<std::int64_t> *scratch);

}  // namespace tmerge::guard
