// The residual check behind the ML video network: the network, like the
// temporal merge, can take a neighbour's slightly misplaced copy of fine
// texture or of a moving edge for noise and leave a trail. Where what it took
// away from the centre frame holds picture rather than noise, the picture is
// put back.
#pragma once

#include <cstdint>

#include "core/denoise/noise_model.h"

// Blends out (the network's frame, width x height) back toward `centre` (the
// frame it denoised) cell by cell by the share of the residual between them
// that its structure shows to be picture, and by the share that its energy
// beyond the noise `noise` gives there shows to be. Samples outside whole
// 2x2 cells are left alone.
void ml_restore_picture(const std::uint16_t *centre, std::uint16_t *out, std::int32_t width,
                        std::int32_t height, const NoiseModel &noise);

// The ML network's frame for the window `frames` (aligned onto frames[centre])
// with the check above behind it: the run and the preview both take this, so
// that a preview shows what the run will write.
void ml_denoise_checked(std::uint16_t *out, std::uint16_t **frames, std::int32_t count,
                        std::int32_t centre, std::int32_t width, std::int32_t height,
                        float noise_sigma, const NoiseModel &noise);
