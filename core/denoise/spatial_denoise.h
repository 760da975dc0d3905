// Single-frame filters on the Bayer mosaic after the temporal filter: a
// cycle-spun Haar wavelet shrinkage per colour plane and an unsharp mask over
// same-colour neighbours. Both work in place.
#pragma once

#include <cstdint>

#include "core/denoise/noise_model.h"

using u16 = std::uint16_t;

void spatial_wavelet_denoise(u16 *frame, std::int32_t width, std::int32_t height, float noise_sigma,
                             float strength);
// The same for noise that grows with the light: the frame is shrunk on the
// model's stabilising curve, where its noise is the same at every brightness,
// so a bright sky is smoothed as far as a dark wall. A model without gain is
// the flat case above.
void spatial_wavelet_denoise(u16 *frame, std::int32_t width, std::int32_t height,
                             const NoiseModel &noise, float strength);
void bayer_unsharp_mask(u16 *frame, std::int32_t width, std::int32_t height, float amount,
                        float noise_sigma);
