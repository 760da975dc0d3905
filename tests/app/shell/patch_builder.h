// Training patches for the shell's tests.
#pragma once

#include <cstdint>
#include <vector>

#include "app/shell/training/TrainingPatch.h"

namespace testkit {

// Uniform random samples from a fixed seed: incompressible.
std::vector<std::uint16_t> random_samples(std::size_t n, std::uint32_t seed);
// A gentle ramp: every sample distinct from its neighbour, compresses well.
std::vector<std::uint16_t> ramp_samples(std::size_t n);

// A 256 x 256 patch (or w x h) that passes the store's acceptance test:
// random noisy plane, denoised plane = noisy + 1.
TrainingPatch make_patch(int w = 256, int h = 256, std::uint32_t seed = 1);
TrainingPatch make_patch(const std::vector<std::uint16_t> &noisy,
                         const std::vector<std::uint16_t> &denoised, int w, int h);

std::vector<std::uint8_t> plane_bytes(const std::vector<std::uint16_t> &samples);

}  // namespace testkit
