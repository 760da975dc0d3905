// The variance-stabilised bilateral temporal filter. Samples are mapped to a
// scale on which the noise model's noise has unit variance at every
// brightness; there every candidate (the neighbours aligned by their flow and
// the centre's same-colour shifts by one cell, as in the non-local-means
// filter) is weighted by a range kernel of its squared difference from the
// centre over the 3x3 cells around each cell. A second pass
// weighs the candidates again, sample by sample, against the first pass's
// estimate (which carries far less noise than the centre), and the result is
// mapped back.
//
// Each band of cell rows runs four stages in turn: collect, pre-estimate,
// fuse, finalize. The first keeps every candidate's samples and weights for
// the band's own cells, so the fuse stage reads them rather than aligning the
// neighbours again; each stage writes only the band's rows of per-sample
// planes. The compute device runs the same bands as its VST kernel.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/denoise/noise_model.h"
#include "core/denoise/temporal_merge.h"

namespace tvst {

using u16 = std::uint16_t;
using tmerge::Neighbour;

// The stabilising curve of a noise model: its slope is 1 / the noise's
// standard deviation, so differences on it are in units of the noise.
struct Curve {
    float a = 1.0f;   // the model's offset, at least the variance floor
    float b = 0.0f;   // its gain
    float sa = 1.0f;  // sqrt of a
};
Curve curve_of(const NoiseModel &m);

// 2 / b (sqrt(a + b v) - sqrt(a)), written without the difference of two
// nearly equal roots: with the small gain of a clean clip that difference
// would be lost to rounding, and the inverse would blow it up again.
inline float to_stable(const Curve &c, float v) {
    if (!(c.b > 0.0f)) return v / c.sa;
    return 2.0f * v / (std::sqrt(std::max(c.a + c.b * v, kNoiseVarianceFloor)) + c.sa);
}
// The inverse of an average of `n_eff` stabilised samples: the curve bends,
// so an average on it lies below the curve of the average by about b / 4
// (none for a single sample). ((b z / 2 + sa)^2 - a) / b, expanded.
inline float from_stable(const Curve &c, float z, float single_share) {
    if (!(c.b > 0.0f)) return z * c.sa;
    return z * c.sa + 0.25f * c.b * (z * z + 1.0f - single_share);
}

// The same parameters as the non-local-means filter's: range widths scale
// with strength as they do there.
using VstParams = tmerge::MergeParams;

// Per-sample planes the stages pass on (width x height floats each).
struct VstPlanes {
    float *sum_v;      // weighted sums of stabilised candidate samples
    float *sum_w;      // their weights
    float *pre;        // the first pass's stabilised estimate
    float *precision;  // the share of a sample's noise variance that estimate keeps
};

struct VstScratch {
    std::vector<float> zc, cand, kept, diff, across, weight, support;
    // Per band cell: the local noise's share of the model's; per candidate,
    // its distances over the rows the band reaches.
    std::vector<float> quiet, whole;
    tmerge::GreenRows green;
    // Per candidate, for the band's own cells: its stabilised samples (four
    // per cell), its first-pass weight and the share of noise its warp kept.
    std::vector<float> kept_cand, kept_weight, kept_share;
};

// The four stages over cell rows [row_begin, row_end) (pixel rows
// 2 row_begin .. 2 row_end - 1) into the same rows of `out`.
void vst_rows(const VstParams &p, const u16 *centre, const Neighbour *neighbours,
              std::int32_t count, const VstPlanes &planes, u16 *out, std::int32_t row_begin,
              std::int32_t row_end, VstScratch &s);

// The whole frame: the reference the device equals.
void vst_frame(const VstParams &p, const u16 *centre, const Neighbour *neighbours,
               std::int32_t count, u16 *out);

}  // namespace tvst
