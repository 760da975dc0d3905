#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/denoise/ml_guard.h"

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
// noise alone, it leaves the output as it is.
TEST(MlGuard, PutsBackAShiftedCopyAndLeavesNoiseAlone) {
    const double sigma = 75.0;
    const std::vector<std::uint16_t> clean = frame(0, 0, 0), noisy = frame(0, sigma, 1);

    std::vector<std::uint16_t> trail = frame(0.5, 0, 0);
    const double before = error(trail, clean);
    ml_restore_picture(noisy.data(), trail.data(), kW, kH);
    EXPECT_LT(error(trail, clean), 0.5 * before) << before;

    std::vector<std::uint16_t> out = clean;
    ml_restore_picture(noisy.data(), out.data(), kW, kH);
    EXPECT_LT(error(out, clean), 0.02 * sigma * sigma) << error(out, clean);
}

}  // namespace
