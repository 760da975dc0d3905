// The noise model a frame's own samples give, against the shot and read noise
// it was made with: per colour of the mosaic and per brightness decile.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/denoise/denoise.h"
#include "core/denoise/noise_model.h"
#include "tests/core/denoise/noise_model_check.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/fake_bridge.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"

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

// Before white balance the colours of a sensor part: each one's read and shot
// noise of its own (up to twice another's variance in parts of the range)
// comes back per colour, and a configured level rescales them all alike.
TEST(NoiseModel, FollowsEachColoursOwnNoise) {
    const std::vector<std::uint16_t> clean = ramp_mosaic();
    const std::vector<std::array<ShotRead, 4>> cases = {
        {{{330, 5}, {280, 4}, {280, 4}, {360, 6}}},
        {{{900, 14}, {600, 30}, {640, 28}, {1200, 10}}},
    };
    for (const auto &n : cases) {
        SCOPED_TRACE(n[0].read);
        const std::vector<std::uint16_t> noisy = with_noise(clean, n, kBlack, 9, kW);
        const NoiseModel m = estimate_noise_model(noisy.data(), kW, kH);
        expect_model_per_decile(m, clean, noisy, kW, kH, 0.10);
        float measured = 0, configured = 0;
        clip_noise(noisy.data(), kW, kH, 0.0f, &measured, m);
        const NoiseModel twice = clip_noise(noisy.data(), kW, kH, 2 * measured, &configured, m);
        EXPECT_FLOAT_EQ(configured, 2 * measured);
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_NEAR(noise_variance(twice, 30000.0f, ch) / noise_variance(m, 30000.0f, ch), 4.0,
                        1e-3)
                << "colour " << ch;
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
// leave only the noise, in every decile of every colour.
TEST(NoiseModel, WindowOfAlignedFramesIsNotFooledByTexture) {
    std::vector<std::uint16_t> clean = ramp_mosaic();
    std::mt19937 rng(5);
    std::normal_distribution<float> grain(0.0f, 1500.0f);
    for (std::uint16_t &v : clean)
        v = static_cast<std::uint16_t>(std::clamp(std::lround(v + grain(rng)), 0L, 60000L));
    const std::array<ShotRead, 4> n = {{{300, 6}, {250, 3}, {260, 3}, {400, 7}}};
    std::vector<std::vector<std::uint16_t>> noisy;
    for (unsigned k = 0; k < 5; ++k) noisy.push_back(with_noise(clean, n, kBlack, 20 + k, kW));
    const NoiseModel m = still_window_noise(noisy, kW, kH);
    expect_model_per_decile(m, clean, noisy[2], kW, kH, 0.10);
    // The frame alone takes the texture for noise.
    const NoiseModel alone = estimate_noise_model(noisy[2].data(), kW, kH);
    EXPECT_GT(noise_variance(alone, 30000.0f), 4.0f * noise_variance(m, 30000.0f));
}

namespace {

// Fine texture (detail near the finest a colour's samples hold, several times
// the noise) under little noise, in a window of nine frames, each off the
// centre's by `truth` and aligned by `flow` (in cells to the right, growing
// by `turn` from the left edge to the right); the window's estimate against
// the centre's noise in every decile of every colour.
struct Offset {
    float shift, turn;
    float at(int cell_x) const {
        return shift + turn * static_cast<float>(cell_x) / static_cast<float>(kW / 2);
    }
};

void expect_window_follows_fine_texture(const std::array<Offset, 9> &truth,
                                        const std::array<Offset, 9> &flow, double tolerance,
                                        float frequency = 1.0f) {
    constexpr float kPi = 3.14159265f;
    struct Wave {
        float fx, fy, amplitude, phase;
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Wave> waves;
    for (int i = 0; i < 12; ++i)
        waves.push_back({frequency * (0.6f + 0.8f * u(rng)) * (u(rng) < 0.5f ? -1.0f : 1.0f),
                         frequency * (0.6f + 0.8f * u(rng)), 1500.0f, 2 * kPi * u(rng)});
    const auto render = [&](Offset o) {
        std::vector<std::uint16_t> clean(static_cast<std::size_t>(kW) * kH);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const float px = static_cast<float>(x) - 2.0f * o.at(x / 2);
                float v = kBlack + 8000.0f + 40000.0f * static_cast<float>(y) / kH;
                for (const Wave &w : waves)
                    v += w.amplitude * std::sin(w.fx * px + w.fy * static_cast<float>(y) + w.phase);
                clean[static_cast<std::size_t>(y) * kW + x] =
                    static_cast<std::uint16_t>(std::lround(v));
            }
        return clean;
    };
    const ShotRead n{75, 0.1f};
    std::vector<std::vector<std::uint16_t>> noisy;
    std::vector<std::uint16_t *> f;
    std::vector<std::vector<float>> flow_x, flow_y;
    std::vector<float *> fx, fy;
    const std::size_t cells = static_cast<std::size_t>(kW / 2) * (kH / 2);
    for (std::size_t k = 0; k < truth.size(); ++k) {
        noisy.push_back(with_noise(render(truth[k]), n, kBlack, 40 + static_cast<unsigned>(k)));
        flow_x.emplace_back(cells);
        for (std::size_t i = 0; i < cells; ++i)
            flow_x.back()[i] = flow[k].at(static_cast<int>(i % (kW / 2)));
        flow_y.emplace_back(cells, 0.0f);
    }
    for (std::size_t k = 0; k < truth.size(); ++k) {
        f.push_back(noisy[k].data());
        fx.push_back(k == 4 ? nullptr : flow_x[k].data());
        fy.push_back(k == 4 ? nullptr : flow_y[k].data());
    }
    float sigma = 0;
    const NoiseModel m =
        temporal_window_noise(f.data(), fx.data(), fy.data(), 9, 4, kW, kH, 0.0f, &sigma);
    expect_model_per_decile(m, render(truth[4]), noisy[4], kW, kH, tolerance);
}

}  // namespace

// The camera moving by fractions of a sample, its flow known: every
// neighbour lands a sixth of a cell off whole samples, where the warp misses
// the texture by more than the noise, but for the farthest, which turns a
// little and lands near whole on part of the frame. The estimate follows the
// noise to 15 % (cells a tenth of a cell off whole still miss some of the
// texture); all cells alike would measure up to 1.3 times the noise.
TEST(NoiseModel, WindowFollowsLittleNoiseOnFineTextureMovedByFractions) {
    const std::array<Offset, 9> offsets = {{{-0.05f, 0.3f},
                                            {0.16f, 0},
                                            {-0.17f, 0},
                                            {0.16f, 0},
                                            {0, 0},
                                            {-0.16f, 0},
                                            {0.17f, 0},
                                            {0.16f, 0},
                                            {-0.17f, 0}}};
    expect_window_follows_fine_texture(offsets, offsets, 0.15);
}

// The camera moving by whole cells and the flow missing each neighbour's
// true place by a twentieth of a cell (as a flow on real footage does), on
// texture a little coarser: every neighbour lands whole, yet misses the
// texture by more than the noise. The estimate follows the noise to 30 %
// (what the flow's error leaves on texture this fine is only partly along
// the slopes the samples show); taking the misses for noise measures up to
// 1.45 times it.
TEST(NoiseModel, WindowFollowsLittleNoiseOnFineTextureAlignedByAFlowThatMisses) {
    constexpr float e = 0.05f;
    const std::array<Offset, 9> truth = {{{-4 - e, 0},
                                          {-3 + e, 0},
                                          {-2 - e, 0},
                                          {-1 + e, 0},
                                          {0, 0},
                                          {1 + e, 0},
                                          {2 - e, 0},
                                          {3 + e, 0},
                                          {4 - e, 0}}};
    const std::array<Offset, 9> flow = {
        {{-4, 0}, {-3, 0}, {-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}};
    expect_window_follows_fine_texture(truth, flow, 0.30, 0.85f);
}

// A DNG clip's own noise model (NoiseProfile) is said beside the estimate,
// each colour at the frame's median level: here 12-bit frames of 2048 (16-bit
// 32768, median 32776), black 256 and white 4095, so x = (32776 - 4096) /
// 61424 and sigma = sqrt(S * x + O) * 61424 for R (2e-4, 4e-6), G (1e-4,
// 1e-6) and B (3e-4, 9e-6).
TEST(NoiseModel, RunSaysTheClipsNoiseProfile) {
    testkit::TempDir dir;
    testkit::DngFixture d = testkit::dng_fixture(64, 48, 12);
    d.samples.assign(d.samples.size(), 2048);
    d.black_level = 256;
    d.noise_profile = {2e-4, 4e-6, 1e-4, 1e-6, 3e-4, 9e-6};
    for (int i = 1; i <= 5; ++i)
        testkit::write_dng(dir.file("A001_000" + std::to_string(i) + ".dng"), d);
    testkit::FakeBridge bridge;
    DenoiseCConfig cfg{};
    cfg.window_size = 3;
    testkit::LogCapture captured;
    ASSERT_EQ(denoise_file(dir.file("A001_0001.dng").c_str(), dir.file("out").c_str(), &cfg,
                           nullptr, nullptr),
              DENOISE_OK);
    const std::string log = captured.take();
    EXPECT_NE(log.find("denoise_core: noise model at level 32776: R "), std::string::npos) << log;
    EXPECT_NE(log.find("the clip's NoiseProfile gives R 606.2 G1 424.2 G2 424.2 B 750.0"),
              std::string::npos)
        << log;
}
