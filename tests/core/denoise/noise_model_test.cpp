// The noise model a frame's own samples give, against the shot and read noise
// it was made with: per colour of the mosaic and per brightness decile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/denoise/noise_model.h"
#include "core/denoise/temporal_filter.h"
#include "tests/core/denoise/noise_model_check.h"

namespace {

constexpr int kW = 512, kH = 384;
constexpr float kBlack = 4096.0f;

// A mosaic of smooth light from near black to near white along a row, each
// colour at its own exposure (red and blue below green, as in a raw).
std::vector<std::uint16_t> ramp_mosaic() {
    std::vector<std::uint16_t> clean(static_cast<std::size_t>(kW) * kH);
    const float exposure[2][2] = {{0.55f, 1.0f}, {1.0f, 0.7f}};
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const float light = 400.0f + 58000.0f * static_cast<float>(x) / kW +
                                300.0f * std::sin(0.02f * static_cast<float>(y));
            clean[static_cast<std::size_t>(y) * kW + x] =
                static_cast<std::uint16_t>(std::lround(kBlack + exposure[y % 2][x % 2] * light));
        }
    return clean;
}

}  // namespace

// On smooth light every level of noise, from a quarter of a clean camera's to
// a high ISO's, comes back within 10 % in every decile of every colour.
TEST(NoiseModel, FollowsShotAndReadNoiseOnSmoothLight) {
    const std::vector<std::uint16_t> clean = ramp_mosaic();
    for (const ShotRead &n : std::vector<ShotRead>{{75, 0.25f}, {300, 4}, {900, 24}, {2900, 140}}) {
        SCOPED_TRACE(n.read);
        const std::vector<std::uint16_t> noisy = with_noise(clean, n, kBlack, 7);
        const NoiseModel m = estimate_noise_model(noisy.data(), kW, kH);
        expect_model_per_decile(m, clean, noisy, kW, kH, 0.10);
    }
}

// Frames without noise to speak of, too small or clipped everywhere give the
// least model or none, never a negative or runaway one.
TEST(NoiseModel, DegenerateFrames) {
    std::vector<std::uint16_t> flat(static_cast<std::size_t>(kW) * kH, 20000);
    const NoiseModel still = estimate_noise_model(flat.data(), kW, kH);
    EXPECT_LE(noise_variance(still, 20000.0f), 1.5f);
    EXPECT_TRUE(noise_model_empty(estimate_noise_model(flat.data(), 3, 3)));
    EXPECT_TRUE(noise_model_empty(estimate_noise_model(nullptr, kW, kH)));
    std::vector<std::uint16_t> white(static_cast<std::size_t>(kW) * kH, 65535);
    EXPECT_TRUE(noise_model_empty(estimate_noise_model(white.data(), kW, kH)));
}

// Texture as fine as noise (a different value at every sample, the same in
// every frame) is noise to one frame; aligned neighbours see it too and
// leave only the noise, in every decile.
TEST(NoiseModel, WindowOfAlignedFramesIsNotFooledByTexture) {
    std::vector<std::uint16_t> clean = ramp_mosaic();
    std::mt19937 rng(5);
    std::normal_distribution<float> grain(0.0f, 1500.0f);
    for (std::uint16_t &v : clean)
        v = static_cast<std::uint16_t>(std::clamp(std::lround(v + grain(rng)), 0L, 60000L));
    const ShotRead n{300, 4};
    std::vector<std::vector<std::uint16_t>> noisy;
    for (unsigned k = 0; k < 5; ++k) noisy.push_back(with_noise(clean, n, kBlack, 20 + k));
    std::vector<std::uint16_t *> frames;
    for (auto &f : noisy) frames.push_back(f.data());
    std::vector<float> still(static_cast<std::size_t>(kW / 2) * (kH / 2), 0.0f);
    std::vector<float *> fx(5, still.data()), fy(5, still.data());
    fx[2] = fy[2] = nullptr;
    float sigma = 0;
    const NoiseModel m =
        temporal_window_noise(frames.data(), fx.data(), fy.data(), 5, 2, kW, kH, 0.0f, &sigma);
    expect_model_per_decile(m, clean, noisy[2], kW, kH, 0.10);
    // The frame alone takes the texture for noise.
    const NoiseModel alone = estimate_noise_model(noisy[2].data(), kW, kH);
    EXPECT_GT(noise_variance(alone, 30000.0f), 4.0f * noise_variance(m, 30000.0f));
}
