#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/denoise/spatial_denoise.h"
#include "tests/fixtures/synthetic_scene.h"

namespace {

using Frame = std::vector<u16>;

Frame ramp(int w, int h) {
    Frame f(static_cast<std::size_t>(w) * h);
    for (int i = 0; i < w * h; ++i) f[i] = static_cast<u16>((i * 7919) % 60000);
    return f;
}

TEST(SpatialWaveletDenoise, LeavesUnchangedWhatItCannotOrNeedNotShrink) {
    struct Case {
        int w, h;
        float sigma, strength;
    };
    // Planes under 4 x 4; sigma 0 or strength 0 (no shrinkage: the Haar
    // steps invert exactly).
    for (const Case c :
         {Case{6, 6, 500.0f, 1.0f}, Case{64, 48, 0.0f, 1.0f}, Case{64, 48, 500.0f, 0.0f}}) {
        Frame f = ramp(c.w, c.h);
        const Frame before = f;
        spatial_wavelet_denoise(f.data(), c.w, c.h, c.sigma, c.strength);
        EXPECT_EQ(f, before) << c.w << "x" << c.h;
    }
    Frame flat(64 * 48, 12345);
    spatial_wavelet_denoise(flat.data(), 64, 48, 800.0f, 1.0f);
    EXPECT_EQ(flat, Frame(64 * 48, 12345));
}

TEST(SpatialWaveletDenoise, RemovesNoiseFromSmoothContent) {
    // Gentle structure with noise of sigma 800.
    const int W = 128, H = 96;
    Frame clean(W * H), noisy(W * H);
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 800.0f);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float v = 20000.0f + 4000.0f * std::sin(x * 0.05f) * std::cos(y * 0.04f);
            clean[y * W + x] = static_cast<u16>(v);
            noisy[y * W + x] = static_cast<u16>(std::clamp(v + n(rng), 0.0f, 65535.0f));
        }
    Frame f = noisy;
    spatial_wavelet_denoise(f.data(), W, H, 800.0f, 1.0f);
    EXPECT_GT(testkit::psnr16(f, clean), testkit::psnr16(noisy, clean) + 3.0);
}

TEST(BayerUnsharpMask, GentleBelowTheThresholdFullAbove) {
    // sigma 128: t = 32. A same-colour difference of 8 gets gain amount / 4,
    // one of 64 the full amount.
    const int W = 10, H = 10;
    Frame f(W * H, 1000);
    f[4 * W + 4] = 1008;
    f[4 * W + 6] = 1000;
    f[5 * W + 5] = 1064;
    bayer_unsharp_mask(f.data(), W, H, 1.0f, 128.0f);
    EXPECT_EQ(f[4 * W + 4], 1008 + 2);
    EXPECT_EQ(f[5 * W + 5], 1064 + 64);
    // The two-sample border keeps its values.
    Frame g(W * H, 0);
    for (int i = 0; i < W * H; ++i) g[i] = static_cast<u16>(i * 300);
    const Frame before = g;
    bayer_unsharp_mask(g.data(), W, H, 0.45f, 100.0f);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (x < 2 || y < 2 || x >= W - 2 || y >= H - 2) {
                EXPECT_EQ(g[y * W + x], before[y * W + x]);
            }
    // Amount 0 or under 5 rows: nothing.
    Frame h = before;
    bayer_unsharp_mask(h.data(), W, H, 0.0f, 100.0f);
    bayer_unsharp_mask(h.data(), W, 4, 1.0f, 100.0f);
    EXPECT_EQ(h, before);
}

}  // namespace
