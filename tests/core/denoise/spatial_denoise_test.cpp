#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/denoise/spatial_denoise.h"
#include "core/denoise/temporal_filter.h"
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
        NoiseModel noise;
        float strength;
    };
    // Planes under 4 x 4; an empty model; strength 0 (no shrinkage: the Haar
    // steps and the scale the model sets invert exactly), with a flat model,
    // one of shot noise whose variance floor reaches into the ramp, and the
    // near-zero one a clean clip measures (its floor reaches far beyond the
    // samples' range).
    for (const Case c : {Case{6, 6, noise_model_flat(500.0f), 1.0f}, Case{64, 48, {}, 1.0f},
                         Case{64, 48, noise_model_flat(500.0f), 0.0f},
                         Case{64, 48, NoiseModel{-4000.0f, 40.0f}, 0.0f},
                         Case{64, 48, NoiseModel{2e-6f, 5e-11f}, 0.0f}}) {
        Frame f = ramp(c.w, c.h);
        const Frame before = f;
        spatial_wavelet_denoise(f.data(), c.w, c.h, c.noise, c.strength);
        EXPECT_EQ(f, before) << c.w << "x" << c.h;
    }
    Frame flat(64 * 48, 12345);
    spatial_wavelet_denoise(flat.data(), 64, 48, noise_model_flat(800.0f), 1.0f);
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
    spatial_wavelet_denoise(f.data(), W, H, noise_model_flat(800.0f), 1.0f);
    EXPECT_GT(testkit::psnr16(f, clean), testkit::psnr16(noisy, clean) + 3.0);
}

TEST(SpatialWaveletDenoise, ShrinksEachAreaAgainstTheNoiseOfItsOwnLevel) {
    // A dark textured half and a bright smooth half under shot noise: the
    // model's noise is near 300 in the dark and near 1,900 in the bright.
    // One level for the whole frame (the model at the median brightness,
    // between the two) leaves the bright half noisy and flattens the dark
    // half's texture; the model at each sample's level does neither.
    const int W = 128, H = 96;
    const NoiseModel model{300.0f * 300.0f, 90.0f};
    Frame clean(W * H), noisy(W * H);
    std::vector<std::uint8_t> dark(W * H), bright(W * H);
    std::mt19937 rng(7);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const bool left = x < W / 2;
            const float v = left ? 3000.0f + 500.0f * std::sin(x * 0.9f) * std::cos(y * 0.7f)
                                 : 40000.0f + 3000.0f * std::sin(x * 0.05f) * std::cos(y * 0.04f);
            const float sd = std::sqrt(noise_variance(model, v));
            clean[y * W + x] = static_cast<u16>(v);
            noisy[y * W + x] = static_cast<u16>(std::clamp(v + sd * n(rng), 0.0f, 65535.0f));
            (left ? dark : bright)[y * W + x] = 1;
        }
    Frame per_level = noisy, one_level = noisy;
    spatial_wavelet_denoise(per_level.data(), W, H, model, 1.0f);
    const float median = bayer_median_level(noisy.data(), W, H);
    spatial_wavelet_denoise(one_level.data(), W, H,
                            noise_model_flat(std::sqrt(noise_variance(model, median))), 1.0f);
    using testkit::psnr16;
    EXPECT_GT(psnr16(per_level, clean, &bright), psnr16(one_level, clean, &bright) + 3.0);
    EXPECT_GT(psnr16(per_level, clean, &dark), psnr16(one_level, clean, &dark) + 1.0);
    EXPECT_GT(psnr16(per_level, clean, &dark), psnr16(noisy, clean, &dark));
}

TEST(SpatialWaveletDenoise, KeepsDetailOfAFrameHoldingLessNoiseThanTheModel) {
    // After the temporal filter a frame holds a fraction of the noise the
    // model gives for the clip: shrinking against the model's full level
    // would take the tiles' edges for noise and wash them out.
    const int W = 128, H = 96;
    Frame clean(W * H), noisy(W * H);
    std::mt19937 rng(11);
    std::normal_distribution<float> n(0.0f, 200.0f);
    std::uniform_real_distribution<float> tile(-1500.0f, 1500.0f);
    std::vector<float> tiles((W / 10 + 1) * (H / 10 + 1));
    for (float &t : tiles) t = tile(rng);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float v = 20000.0f + tiles[(y / 10) * (W / 10 + 1) + x / 10];
            clean[y * W + x] = static_cast<u16>(v);
            noisy[y * W + x] = static_cast<u16>(v + n(rng));
        }
    Frame f = noisy;
    spatial_wavelet_denoise(f.data(), W, H, noise_model_flat(1600.0f), 1.0f);
    EXPECT_GT(testkit::psnr16(f, clean), testkit::psnr16(noisy, clean) + 1.0);
}

// Fifteen still frames (zero flow): on the left a texture that stays, under
// fresh noise in every frame; on the right tiles whose brightness changes in
// every frame, so no neighbour matches them. The temporal filter averages the
// left and can do little on the right; told so per cell, the spatial stage
// cleans the right and leaves the left no worse than the temporal filter did.
// Told that nothing was averaged anywhere, it would wash the left's texture
// out.
TEST(SpatialWaveletDenoise, WorksWhereTheTemporalFilterFoundNoMatch) {
    const int W = 128, H = 64, N = 15, C = 7;
    const float sigma = 600.0f;
    std::vector<Frame> noisy(N, Frame(W * H));
    Frame clean(W * H);
    std::vector<std::uint8_t> left(W * H), right(W * H);
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, sigma);
    std::uniform_real_distribution<float> tile(8000.0f, 30000.0f);
    std::vector<float> tiles(static_cast<std::size_t>(N) * H * W);
    for (float &t : tiles) t = tile(rng);
    for (int k = 0; k < N; ++k)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const float v = x < W / 2
                                    ? 20000.0f + 3000.0f * std::sin(x * 0.7f) * std::cos(y * 0.5f)
                                    : tiles[static_cast<std::size_t>((k * H + y) / 6) * W + x / 6];
                noisy[k][y * W + x] = static_cast<u16>(std::clamp(v + n(rng), 0.0f, 65535.0f));
                if (k != C) continue;
                clean[y * W + x] = static_cast<u16>(v);
                // Away from the seam, which the wavelets' footprints cross.
                left[y * W + x] = x < W / 2 - 16;
                right[y * W + x] = x >= W / 2 + 16;
            }
    const int cw = W / 2;
    std::vector<float> zero(static_cast<std::size_t>(cw) * (H / 2), 0.0f),
        support(zero.size(), -1.0f);
    std::vector<u16 *> frames(N);
    std::vector<float *> flow(N, zero.data());
    for (int k = 0; k < N; ++k) frames[k] = noisy[k].data();
    flow[C] = nullptr;
    TemporalFilterParams p{};
    temporal_filter_default_params(&p);
    p.strength = 1.5f;
    p.noise = noise_model_flat(sigma);
    p.support = support.data();
    Frame temporal(W * H);
    temporal_filter(temporal.data(), frames.data(), flow.data(), flow.data(), N, C, W, H, &p);
    // The left cells were averaged with most of the window, the right ones
    // with a few of their own tile's samples at most.
    for (int y = 0; y < H / 2; ++y) {
        EXPECT_GT(support[y * cw + 8], N / 2) << y;
        EXPECT_LT(support[y * cw + cw - 8], 4.0f) << y;
    }

    using testkit::psnr16;
    Frame spatial = temporal, blind = temporal;
    spatial_wavelet_denoise(spatial.data(), W, H, p.noise, 1.0f, support.data());
    spatial_wavelet_denoise(blind.data(), W, H, p.noise, 1.0f, zero.data());
    EXPECT_GT(psnr16(spatial, clean, &right), psnr16(temporal, clean, &right) + 0.4);
    EXPECT_GT(psnr16(spatial, clean, &left), psnr16(temporal, clean, &left) - 0.05);
    EXPECT_LT(psnr16(blind, clean, &left), psnr16(temporal, clean, &left) - 2.0);
    // Cells averaged with a great many frames keep their samples.
    std::vector<float> plenty(zero.size(), 1e6f);
    Frame kept = temporal;
    spatial_wavelet_denoise(kept.data(), W, H, p.noise, 1.0f, plenty.data());
    EXPECT_EQ(kept, temporal);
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
