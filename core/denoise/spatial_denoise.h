// Single-frame filters on the Bayer mosaic after the temporal filter: a
// cycle-spun Haar wavelet shrinkage per colour plane and an unsharp mask over
// same-colour neighbours. Both work in place.
#pragma once

#include <cstdint>

#include "core/denoise/noise_model.h"

using u16 = std::uint16_t;

// Shrinks against the noise the model gives at each sample's own level: the
// plane is first taken to a scale on which that noise is the same everywhere,
// so bright areas lose their shot noise and dark ones keep their detail. An
// empty model leaves the frame as it is.
void spatial_wavelet_denoise(u16 *frame, std::int32_t width, std::int32_t height,
                             const NoiseModel &noise, float strength);
void bayer_unsharp_mask(u16 *frame, std::int32_t width, std::int32_t height, float amount,
                        float noise_sigma);
