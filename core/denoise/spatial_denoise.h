// Single-frame filters on the Bayer mosaic after the temporal filter: a
// cycle-spun Haar wavelet shrinkage per colour plane and an unsharp mask over
// same-colour neighbours. Both work in place.
#pragma once

#include <cstdint>

using u16 = std::uint16_t;

void spatial_wavelet_denoise(u16 *frame, std::int32_t width, std::int32_t height, float noise_sigma,
                             float strength);
void bayer_unsharp_mask(u16 *frame, std::int32_t width, std::int32_t height, float amount,
                        float noise_sigma);
