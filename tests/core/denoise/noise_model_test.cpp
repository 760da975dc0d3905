#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/denoise/noise_model.h"
#include "core/denoise/temporal_filter.h"

namespace {

using Frame = std::vector<std::uint16_t>;

constexpr float kBlack = 4096.0f, kWhite = 65535.0f;

struct Level {
    const char *name;
    float read_sigma, shot_gain;
};
// Low to high: a quiet camera to one whose brightest samples carry 35 times
// the variance of its darkest.
constexpr Level kLevels[] = {
    {"low", 300.0f, 4.0f}, {"mid", 900.0f, 24.0f}, {"high", 2900.0f, 140.0f}};

float true_sigma(const Level &l, float clean) {
    return std::sqrt(l.read_sigma * l.read_sigma + l.shot_gain * std::max(clean - kBlack, 0.0f));
}

// A white-balanced RGGB picture (red and blue below green) whose light runs
// from near black to near white across the frame, with fine detail below
// row `detail_from` and a clipped sky in its top right corner: where a
// frame's brightest blocks hold either detail or clipped noise, a fit through
// them loses the slope of the noise.
Frame picture(int w, int h, int detail_from) {
    const float balance[4] = {0.55f, 1.0f, 1.0f, 0.7f};
    Frame f(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int ch = (y % 2) * 2 + (x % 2);
            double light = 0.02 + 0.96 * x / (w - 1);
            if (y > detail_from) light *= 0.75 + 0.25 * std::sin(0.9 * x) * std::cos(0.7 * y);
            double v = kBlack + (kWhite - kBlack) * balance[ch] * light;
            if (y < h / 4 && x > 3 * w / 4) v = kWhite;
            f[static_cast<std::size_t>(y) * w + x] =
                static_cast<std::uint16_t>(std::lround(std::min<double>(v, kWhite)));
        }
    return f;
}

Frame noisy(const Frame &clean, const Level &l, std::mt19937 &rng) {
    std::normal_distribution<float> n;
    Frame f(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i)
        f[i] = static_cast<std::uint16_t>(
            std::lround(std::clamp(clean[i] + true_sigma(l, clean[i]) * n(rng), 0.0f, kWhite)));
    return f;
}

// The model's noise over the truth's, as RMS ratios per colour channel and
// brightness decile of the clean picture, leaving out samples whose noise
// the clip cuts short.
std::vector<double> decile_ratios(const NoiseModel &m, const Frame &clean, const Level &l, int w,
                                  int h) {
    std::vector<double> ratios;
    for (int ch = 0; ch < 4; ++ch) {
        std::vector<float> v;
        for (int y = ch / 2; y < h; y += 2)
            for (int x = ch % 2; x < w; x += 2) {
                const float c = clean[static_cast<std::size_t>(y) * w + x];
                if (c + 3.0f * true_sigma(l, c) < kWhite) v.push_back(c);
            }
        std::sort(v.begin(), v.end());
        for (int d = 0; d < 10; ++d) {
            double model = 0, truth = 0;
            for (std::size_t i = v.size() * d / 10; i < v.size() * (d + 1) / 10; ++i) {
                model += noise_variance(m, v[i]);
                truth += true_sigma(l, v[i]) * true_sigma(l, v[i]);
            }
            ratios.push_back(std::sqrt(model / truth));
        }
    }
    return ratios;
}

std::vector<Frame> noisy_clip(const Frame &clean, const Level &l, int frames, std::mt19937 &rng) {
    std::vector<Frame> clip;
    for (int t = 0; t < frames; ++t) clip.push_back(noisy(clean, l, rng));
    return clip;
}

void expect_follows(const NoiseModel &m, const Frame &clean, const Level &l, int w, int h) {
    const std::vector<double> r = decile_ratios(m, clean, l, w, h);
    for (std::size_t i = 0; i < r.size(); ++i)
        EXPECT_NEAR(r[i], 1.0, 0.1) << "channel " << i / 10 << " decile " << i % 10;
}

// The model a run settles on for a still window follows the noise at every
// brightness of every channel, on a small frame (few blocks per brightness)
// and on a busy picture too.
TEST(NoiseModel, WindowFollowsShotAndReadNoiseInEveryBrightnessDecile) {
    constexpr int w = 192, h = 128, frames = 5, centre = 2;
    std::mt19937 rng(7);
    std::vector<float> zero(static_cast<std::size_t>(w / 2) * (h / 2), 0.0f);
    for (const bool busy : {false, true}) {
        const Frame clean = picture(w, h, busy ? h / 3 : 2 * h / 3);
        for (const Level &l : kLevels) {
            SCOPED_TRACE(std::string(l.name) + (busy ? ", busy picture" : ""));
            std::vector<Frame> clip = noisy_clip(clean, l, frames, rng);
            std::vector<std::uint16_t *> fp;
            std::vector<float *> fx, fy;
            for (Frame &f : clip) {
                fp.push_back(f.data());
                fx.push_back(zero.data());
                fy.push_back(zero.data());
            }
            fx[centre] = fy[centre] = nullptr;
            float sigma = 0;
            expect_follows(temporal_window_noise(fp.data(), fx.data(), fy.data(), frames, centre, w,
                                                 h, 0, &sigma),
                           clean, l, w, h);
        }
    }
}

// One frame alone does as well where a third of the picture holds detail (it
// cannot tell fine detail from noise where there is little else).
TEST(NoiseModel, OneFrameFollowsShotAndReadNoiseInEveryBrightnessDecile) {
    constexpr int w = 512, h = 384;
    std::mt19937 rng(8);
    const Frame clean = picture(w, h, 2 * h / 3);
    for (const Level &l : kLevels) {
        SCOPED_TRACE(l.name);
        const Frame f = noisy(clean, l, rng);
        expect_follows(estimate_noise_model(f.data(), w, h), clean, l, w, h);
    }
}

// A fit of groups whose noise falls as the light grows (detail in the dark,
// flat clipped highlights) keeps to the middle of them instead of the
// quietest group, and groups far above the line do not move it.
TEST(NoiseModel, FitKeepsToTheGroupsWhenTheirNoiseFalls) {
    const NoiseModel falling =
        noise_model_from_groups({{8000, 4.0e6, 100}, {20000, 3.0e6, 100}, {40000, 2.0e6, 100}});
    EXPECT_EQ(falling.gain, 0.0f);
    EXPECT_NEAR(falling.offset, 3.0e6, 1e3);

    const NoiseModel line = noise_model_from_groups(
        {{8000, 1.0e6, 100}, {20000, 1.3e6, 100}, {30000, 9.0e6, 100}, {40000, 1.8e6, 100}});
    EXPECT_NEAR(noise_variance(line, 30000.0f), 1.55e6, 0.05e6);
    EXPECT_TRUE(noise_model_empty(noise_model_from_groups({})));
}

}  // namespace
