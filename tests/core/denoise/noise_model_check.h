// Shot and read noise added to a clean mosaic, and the check of a noise model
// against what was added, per colour of the mosaic and per brightness decile.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/denoise/noise_model.h"
#include "core/denoise/temporal_filter.h"

struct ShotRead {
    float read;  // sigma at black, 16-bit units
    float gain;  // variance added per unit above black
};

// Each colour of the RGGB mosaic (by its position in the 2x2 cell, the two
// greens apart) with noise of its own; width is the mosaic's.
inline std::vector<std::uint16_t> with_noise(const std::vector<std::uint16_t> &clean,
                                             const std::array<ShotRead, 4> &per_colour, float black,
                                             unsigned seed, int width) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    std::vector<std::uint16_t> noisy(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const std::size_t x = i % static_cast<std::size_t>(width),
                          y = i / static_cast<std::size_t>(width);
        const ShotRead &n = per_colour[2 * (y % 2) + x % 2];
        const float v = clean[i];
        const float sigma = std::sqrt(n.read * n.read + n.gain * std::max(v - black, 0.0f));
        noisy[i] =
            static_cast<std::uint16_t>(std::clamp(std::lround(v + sigma * unit(rng)), 0L, 65535L));
    }
    return noisy;
}

inline std::vector<std::uint16_t> with_noise(const std::vector<std::uint16_t> &clean,
                                             const ShotRead &n, float black, unsigned seed) {
    // The colours alike: any width gives the same noise.
    return with_noise(clean, {n, n, n, n}, black, seed, 1);
}

// For each colour of the RGGB mosaic (the two greens apart) and each decile
// of its clean levels: the true RMS of noisy less clean against the model's
// sigma for that colour at the decile's mean level, within `tolerance` as a share.
inline void expect_model_per_decile(const NoiseModel &m, const std::vector<std::uint16_t> &clean,
                                    const std::vector<std::uint16_t> &noisy, int width, int height,
                                    double tolerance) {
    ASSERT_FALSE(noise_model_empty(m));
    for (int ch = 0; ch < 4; ++ch) {
        std::vector<std::uint16_t> levels;
        for (int y = ch / 2; y < height; y += 2)
            for (int x = ch % 2; x < width; x += 2)
                levels.push_back(clean[static_cast<std::size_t>(y) * width + x]);
        std::sort(levels.begin(), levels.end());
        for (int d = 0; d < 10; ++d) {
            const std::uint16_t lo = levels[levels.size() * d / 10];
            const std::uint16_t hi =
                levels[std::min(levels.size() * (d + 1) / 10, levels.size() - 1)];
            double sum = 0, sq = 0;
            std::size_t n = 0;
            for (int y = ch / 2; y < height; y += 2)
                for (int x = ch % 2; x < width; x += 2) {
                    const std::size_t i = static_cast<std::size_t>(y) * width + x;
                    if (clean[i] < lo || clean[i] > hi || clean[i] >= 65000) continue;
                    const double e = double(noisy[i]) - clean[i];
                    sum += clean[i];
                    sq += e * e;
                    ++n;
                }
            if (n < 200) continue;
            const double truth = std::sqrt(sq / n);
            const double estimate = std::sqrt(noise_variance(m, static_cast<float>(sum / n), ch));
            EXPECT_NEAR(estimate / truth, 1.0, tolerance)
                << "colour " << ch << " decile " << d << " truth " << truth;
        }
    }
}

// The window estimate of frames of a still camera (every flow 0), centred on
// the middle frame.
inline NoiseModel still_window_noise(std::vector<std::vector<std::uint16_t>> &frames, int width,
                                     int height) {
    const int n = static_cast<int>(frames.size()), centre = n / 2;
    std::vector<std::uint16_t *> f;
    for (auto &x : frames) f.push_back(x.data());
    std::vector<float> still(static_cast<std::size_t>(width / 2) * (height / 2), 0.0f);
    std::vector<float *> fx(static_cast<std::size_t>(n), still.data()),
        fy(static_cast<std::size_t>(n), still.data());
    fx[static_cast<std::size_t>(centre)] = fy[static_cast<std::size_t>(centre)] = nullptr;
    float sigma = 0;
    return temporal_window_noise(f.data(), fx.data(), fy.data(), n, centre, width, height, 0.0f,
                                 &sigma);
}
