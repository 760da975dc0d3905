// Single-frame filters on the Bayer mosaic after the temporal filter: a
// cycle-spun Haar wavelet shrinkage per colour plane and an unsharp mask over
// same-colour neighbours. Both work in place.
#pragma once

#include <cstdint>
#include <vector>

#include "core/denoise/noise_model.h"

using u16 = std::uint16_t;

// The wavelet levels the spatial stage shrinks.
inline constexpr int kSpatialLevels = 3;

// The working planes of spatial_wavelet_denoise, kept by a caller that
// filters frame after frame: planes this large, allocated afresh for every
// frame, cost more than the filter's own arithmetic.
struct SpatialScratch {
    std::vector<float> plane;  // one colour plane on the stable scale
    // One per shift of the cycle-spun transform.
    struct Region {
        std::vector<float> data;   // the shifted plane, transformed in place
        std::vector<float> local;  // each sample's share of the model's noise variance
        std::vector<float> var[kSpatialLevels];  // each coefficient's noise variance, per level
        std::vector<float> tmp, col, z, sq, around, noise_around, held;
        std::vector<double> sums;
        std::vector<std::uint32_t> hist;
    } region[4];
};

// Shrinks against the noise the model gives at each sample's own level: the
// plane is first taken to a scale on which that noise is the same everywhere,
// so bright areas lose their shot noise and dark ones keep their detail. An
// empty model leaves the frame as it is.
// `support` (when set, one value per 2x2 cell, width / 2 by height / 2) says
// how many samples beside its own the temporal filter averaged at each cell:
// the cell keeps 1 / (1 + n) of the model's noise variance, and is shrunk
// against that and the picture around it, so what the temporal filter already
// cleaned is barely touched and a cell it could not average is filtered in
// full. Without it the whole frame is taken to hold the noise its finest
// subband shows.
void spatial_wavelet_denoise(u16 *frame, std::int32_t width, std::int32_t height,
                             const NoiseModel &noise, float strength,
                             const float *support = nullptr, SpatialScratch *scratch = nullptr);
void bayer_unsharp_mask(u16 *frame, std::int32_t width, std::int32_t height, float amount,
                        float noise_sigma);
