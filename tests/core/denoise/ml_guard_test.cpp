#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/denoise/ml_guard.h"
#include "core/denoise/noise_model.h"

namespace {

constexpr int kW = 96, kH = 80;

// Fine texture on every colour plane, its cells moved by `shift` across.
double texture(int x, int y, double shift) {
    const double cx = x / 2 - shift, cy = y / 2;
    return 20000.0 + 2 * (x % 2) + 300.0 * std::sin(1.3 * cx + 0.4 * cy) +
           200.0 * std::cos(0.9 * cy - 0.7 * cx + (y % 2));
}

std::vector<std::uint16_t> frame(double shift, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<std::uint16_t> f(static_cast<std::size_t>(kW) * kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            f[static_cast<std::size_t>(y) * kW + x] =
                static_cast<std::uint16_t>(std::lround(texture(x, y, shift) + noise(rng)));
    return f;
}

double error(const std::vector<std::uint16_t> &f, const std::vector<std::uint16_t> &clean) {
    double sum = 0;
    for (std::size_t i = 0; i < f.size(); ++i) sum += std::pow(double(f[i]) - clean[i], 2);
    return sum / static_cast<double>(f.size());
}

// Given an output that carries a copy of the texture half a cell off, the
// check puts the texture back; given a clean output, whose residual is the
// noise alone, it leaves the output nearly as it is (where chance lifts the
// residual of 3x3 cells above the noise, a little of it goes back: about 2 %
// of the noise's variance).
TEST(MlGuard, PutsBackAShiftedCopyAndLeavesNoiseAlone) {
    const double sigma = 75.0;
    const NoiseModel model = noise_model_flat(static_cast<float>(sigma));
    const std::vector<std::uint16_t> clean = frame(0, 0, 0), noisy = frame(0, sigma, 1);

    std::vector<std::uint16_t> trail = frame(0.5, 0, 0);
    const double before = error(trail, clean);
    ml_restore_picture(noisy.data(), trail.data(), kW, kH, model);
    EXPECT_LT(error(trail, clean), 0.5 * before) << before;

    std::vector<std::uint16_t> out = clean;
    ml_restore_picture(noisy.data(), out.data(), kW, kH, model);
    EXPECT_LT(error(out, clean), 0.03 * sigma * sigma) << error(out, clean);
}

// Grain as fine as the noise (each sample its own) over a faint texture,
// smoothed away with the noise: the texture shows the residual to hold
// picture, and most of it, grain included, goes back as far as the residual
// exceeds the noise; less under a model that overstates the noise twofold.
// A white residual above a model that understates the noise (a frame the
// network denoised as it should) is left alone.
TEST(MlGuard, PutsBackTheResidualBeyondTheNoiseWhereItHoldsPicture) {
    const double sigma = 75.0, grain = 3 * sigma;
    std::mt19937 rng(7);
    std::normal_distribution<double> unit;
    const std::size_t n = static_cast<std::size_t>(kW) * kH;
    std::vector<std::uint16_t> clean(n), noisy(n), flat_noisy(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int x = static_cast<int>(i % kW), y = static_cast<int>(i / kW);
        const double faint = 0.5 * (texture(x, y, 0) - 20000.0);
        clean[i] = static_cast<std::uint16_t>(std::lround(20000.0 + faint + grain * unit(rng)));
        noisy[i] = static_cast<std::uint16_t>(std::lround(clean[i] + sigma * unit(rng)));
        flat_noisy[i] = static_cast<std::uint16_t>(std::lround(20000.0 + sigma * unit(rng)));
    }
    const std::vector<std::uint16_t> flat(n, 20000);
    const double before = error(flat, clean);
    double kept[2];
    for (int k = 0; k < 2; ++k) {
        std::vector<std::uint16_t> out = flat;
        ml_restore_picture(noisy.data(), out.data(), kW, kH,
                           noise_model_flat(static_cast<float>((k + 1) * sigma)));
        kept[k] = error(out, clean) / before;
    }
    // Of a residual of some 13 noise variances about 0.9 goes back (the
    // correlations alone leave about half the picture's error), under the
    // model twice over about 0.7.
    EXPECT_LT(kept[0], 0.15);
    EXPECT_LT(kept[0], kept[1]);
    EXPECT_LT(kept[1], 0.4);

    std::vector<std::uint16_t> out = flat;
    ml_restore_picture(flat_noisy.data(), out.data(), kW, kH,
                       noise_model_flat(static_cast<float>(0.5 * sigma)));
    EXPECT_LT(error(out, flat), 0.03 * sigma * sigma) << error(out, flat);
}

}  // namespace
