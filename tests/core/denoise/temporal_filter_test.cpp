#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/denoise/temporal_filter.h"
#include "core/denoise/temporal_pixel.h"
#include "tests/fixtures/flow_window.h"
#include "tests/fixtures/synthetic_scene.h"

namespace {

using Frame = std::vector<u16>;

using Window = testkit::FlowWindow;

testkit::SceneParams scene(testkit::Motion m, int frames) {
    testkit::SceneParams sp;
    sp.width = 192;
    sp.height = 128;
    sp.frames = frames;
    sp.motion = m;
    sp.read_sigma = 400.0f;
    sp.shot_gain = 4.0f;
    return sp;
}

// The scene's noise level at its mid grey. (The green-difference estimate
// reads the scene's very fine textures as noise and would give several times
// this; the tests judge the filters at the level a calibrated camera gives.)
float scene_sigma(const Window &w) {
    const auto &p = w.clip.params;
    return w.clip.sigma_at(p.black_level + 0.35f * (p.white_level - p.black_level));
}

TEST(TemporalFilter, StillWindowGainsOverSevenDb) {
    Window w(scene(testkit::Motion::Still, 15), 7);
    Frame out(w.clip.noisy[7].size());
    temporal_filter_nlm(out.data(), w.frames.data(), w.px.data(), w.py.data(), w.count(), 7, w.w(),
                        w.h(), 1.5f, scene_sigma(w), nullptr);
    const double before = testkit::psnr16(w.clip.noisy[7], w.clip.clean[7]);
    const double after = testkit::psnr16(out, w.clip.clean[7]);
    EXPECT_GE(after - before, 7.0) << before << " -> " << after;

    Frame vst(out.size());
    temporal_filter_bilateral(vst.data(), w.frames.data(), w.px.data(), w.py.data(), w.count(), 7,
                              w.w(), w.h(), scene_sigma(w));
    const double after_vst = testkit::psnr16(vst, w.clip.clean[7]);
    EXPECT_GE(after_vst - before, 5.0) << before << " -> " << after_vst;
}

TEST(TemporalFilter, PanAlongTheTrueFlowGains) {
    Window w(scene(testkit::Motion::Pan, 9), 4);
    Frame out(w.clip.noisy[4].size());
    temporal_filter_nlm(out.data(), w.frames.data(), w.px.data(), w.py.data(), w.count(), 4, w.w(),
                        w.h(), 1.5f, scene_sigma(w), nullptr);
    EXPECT_GE(
        testkit::psnr16(out, w.clip.clean[4]) - testkit::psnr16(w.clip.noisy[4], w.clip.clean[4]),
        3.0);
}

TEST(TemporalFilter, MovingObjectLeavesNoGhost) {
    Window w(scene(testkit::Motion::MovingObject, 9), 4);
    const auto edge = w.clip.object_edge_mask(4, 3.0f);
    Frame nlm(w.clip.noisy[4].size()), vst(nlm.size());
    temporal_filter_nlm(nlm.data(), w.frames.data(), w.px.data(), w.py.data(), w.count(), 4, w.w(),
                        w.h(), 1.5f, scene_sigma(w), nullptr);
    temporal_filter_bilateral(vst.data(), w.frames.data(), w.px.data(), w.py.data(), w.count(), 4,
                              w.w(), w.h(), scene_sigma(w));
    const double noisy = testkit::mse16(w.clip.noisy[4], w.clip.clean[4], &edge);
    EXPECT_LE(testkit::mse16(nlm, w.clip.clean[4], &edge), 1.1 * noisy);
    EXPECT_LE(testkit::mse16(vst, w.clip.clean[4], &edge), 1.1 * noisy);
}

TEST(EstimateNoiseSigma, WithinTenPercentOnFlatAndTexturedContent) {
    testkit::SceneParams sp = scene(testkit::Motion::Still, 1);
    sp.shot_gain = 0.0f;  // one sigma everywhere
    std::mt19937 rng(5);
    for (float sigma : {100.0f, 400.0f, 1500.0f}) {
        sp.read_sigma = sigma;
        const testkit::SceneClip clip = testkit::make_scene(sp);
        // Flat: the scene's mid-grey quarter.
        const int qw = sp.width / 4, qh = sp.height / 2;
        Frame flat;
        for (int y = 0; y < qh; ++y)
            for (int x = 0; x < qw; ++x) flat.push_back(clip.noisy[0][y * sp.width + x + 2 * qw]);
        EXPECT_NEAR(estimate_noise_sigma(flat.data(), qw, qh), sigma, 0.1 * sigma);
        // Textured: a detailed image whose structure is coarser than the
        // sample pitch, as a lens delivers it (the scene's own textures
        // change by thousands between neighbouring samples).
        const int W = 256, H = 192;
        Frame tex(W * H);
        std::normal_distribution<float> noise(0.0f, sigma);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const float v = 20000.0f + 3000.0f * std::sin(x * 0.02f) * std::cos(y * 0.015f) +
                                1500.0f * std::sin((x + 2 * y) * 0.01f) + noise(rng);
                tex[y * W + x] = static_cast<u16>(std::clamp(v, 0.0f, 65535.0f));
            }
        EXPECT_NEAR(estimate_noise_sigma(tex.data(), W, H), sigma, 0.1 * sigma);
    }
    // Greens that differ by a constant, and frames too small to measure.
    Frame offset = {100, 700, 900, 800, 200, 5, 300, 5};
    EXPECT_EQ(estimate_noise_sigma(offset.data(), 4, 2), 0.0f);
    EXPECT_EQ(estimate_noise_sigma(offset.data(), 8, 1), 0.0f);
    EXPECT_EQ(estimate_noise_sigma(offset.data(), 1, 8), 0.0f);
}

TEST(TemporalFilter, DefaultsAndTrivialWindows) {
    TemporalFilterParams p{};
    temporal_filter_default_params(&p);
    EXPECT_EQ(p.window_size, 9);
    EXPECT_EQ(p.strength, 1.0f);
    EXPECT_EQ(p.noise_sigma, 0.0f);

    Window w(scene(testkit::Motion::Still, 3), 1);
    Frame out(w.clip.noisy[1].size(), 0);
    // count 1: the centre unchanged, from both filters.
    u16 *one[1] = {w.frames[1]};
    float *none[1] = {nullptr};
    temporal_filter(out.data(), one, none, none, 1, 0, w.w(), w.h(), &p, nullptr);
    EXPECT_EQ(out, w.clip.noisy[1]);
    std::fill(out.begin(), out.end(), 0);
    temporal_filter_bilateral(out.data(), one, none, none, 1, 0, w.w(), w.h(), 100.0f);
    EXPECT_EQ(out, w.clip.noisy[1]);

    // A null centre frame leaves out untouched.
    Frame sentinel(out.size(), 7);
    std::vector<u16 *> missing = w.frames;
    missing[1] = nullptr;
    temporal_filter(sentinel.data(), missing.data(), w.px.data(), w.py.data(), 3, 1, w.w(), w.h(),
                    &p, nullptr);
    temporal_filter_bilateral(sentinel.data(), missing.data(), w.px.data(), w.py.data(), 3, 1,
                              w.w(), w.h(), 100.0f);
    EXPECT_EQ(sentinel, Frame(out.size(), 7));
}

TEST(TemporalFilter, FlowBeyondThreeFlowSigmasContributesNothing) {
    Window w(scene(testkit::Motion::Still, 3), 1);
    std::vector<float> big(static_cast<std::size_t>(w.w() / 2) * (w.h() / 2), 4.5f),
        zero(big.size());
    float *fx[3] = {big.data(), nullptr, big.data()};
    float *fy[3] = {zero.data(), nullptr, zero.data()};
    Frame out(w.clip.noisy[1].size());
    const float extra[3] = {1.0f, 1.5f, 3.0f};
    temporal_filter_nlm(out.data(), w.frames.data(), fx, fy, 3, 1, w.w(), w.h(), 1.0f, 400.0f,
                        extra);
    EXPECT_EQ(out, w.clip.noisy[1]);
}

// Flat frames: a centre at `c` and two neighbours at `n`, zero flow.
Frame filter_flat(u16 c, u16 n, float sigma, float strength, bool vst) {
    const int W = 16, H = 16;
    Frame a(W * H, n), b(W * H, c), d(W * H, n), out(W * H, 0);
    std::vector<float> zero(64, 0.0f);
    u16 *frames[3] = {a.data(), b.data(), d.data()};
    float *fx[3] = {zero.data(), nullptr, zero.data()};
    if (vst)
        temporal_filter_vst_bilateral(out.data(), frames, fx, fx, 3, 1, W, H, sigma, strength);
    else
        temporal_filter_nlm(out.data(), frames, fx, fx, 3, 1, W, H, strength, sigma, nullptr);
    return out;
}

TEST(TemporalFilter, BrighterNeighbourOfADarkCentreLosesWeight) {
    // The same difference of 100 pulls a dark centre up less than it pulls a
    // brighter centre down.
    const int up = filter_flat(5000, 5100, 100.0f, 1.0f, false)[8 * 16 + 8] - 5000;
    const int down = 5100 - filter_flat(5100, 5000, 100.0f, 1.0f, false)[8 * 16 + 8];
    EXPECT_GT(up, 0);
    EXPECT_LT(up, down);
}

TEST(TemporalFilter, ZeroNoiseOrStrengthGivesNoNaN) {
    for (u16 level : {3000, 9000}) {
        SCOPED_TRACE(level);
        for (bool vst : {false, true}) {
            // The VST's inverse of a flat window is within a sample of it.
            const int tol = vst ? 1 : 0;
            const auto near = [&](const Frame &f) {
                for (u16 v : f)
                    if (std::abs(int{v} - level) > tol) return false;
                return true;
            };
            // A clean frame: sigma 0 (NLM raises it to 1, VST uses r = 0).
            EXPECT_TRUE(near(filter_flat(level, level, 0.0f, 1.0f, vst)));
            // Strength (NLM) or h (VST) 0: only exact matches take part.
            EXPECT_TRUE(near(filter_flat(level, level, 100.0f, 0.0f, vst)));
            EXPECT_TRUE(near(filter_flat(level, level + 10, 100.0f, 0.0f, vst)));
        }
    }
    // Noisy neighbours with strength 0 leave the centre as it was.
    Window w(scene(testkit::Motion::Still, 3), 1);
    Frame out(w.clip.noisy[1].size());
    temporal_filter_nlm(out.data(), w.frames.data(), w.px.data(), w.py.data(), 3, 1, w.w(), w.h(),
                        0.0f, 400.0f, nullptr);
    EXPECT_EQ(out, w.clip.noisy[1]);
}

TEST(TemporalFilter, VstKeepsSamplesAtOrBelowTheNoiseOffset) {
    // The stabilising transform is flat up to the offset of 6032, so it has
    // no inverse there: such centre samples pass unchanged instead of being
    // lifted to the offset.
    EXPECT_EQ(filter_flat(3000, 3050, 100.0f, 1.0f, true), Frame(256, 3000));
    EXPECT_EQ(filter_flat(16, 20, 100.0f, 1.0f, true), Frame(256, 16));
    const Frame above = filter_flat(9000, 9050, 100.0f, 1.0f, true);
    EXPECT_GT(above[8 * 16 + 8], 9000);
    EXPECT_LT(above[8 * 16 + 8], 9050);
}

TEST(TemporalFilter, OddSizesStayInsideTheFlowPlanes) {
    // 15 x 9: the last column and row have no flow cell.
    const int W = 15, H = 9;
    Frame a(W * H, 2000), b(W * H, 2010), out(W * H);
    std::vector<float> zero((W / 2) * (H / 2), 0.0f);
    u16 *frames[2] = {a.data(), b.data()};
    float *fx[2] = {nullptr, zero.data()};
    temporal_filter_nlm(out.data(), frames, fx, fx, 2, 0, W, H, 1.0f, 100.0f, nullptr);
    EXPECT_EQ(out[W * H - 1], 2000);
    temporal_filter_bilateral(out.data(), frames, fx, fx, 2, 0, W, H, 100.0f);
    EXPECT_EQ(out[W * H - 1], 2000);
}

}  // namespace

namespace {

TEST(TemporalFilter, RowStepMatchesThePixelStepEverywhere) {
    // The row step works out runs of pixels inside the frame apart from the
    // rest; every pixel must get what the plain pixel step gives it.
    testkit::SceneParams sp = scene(testkit::Motion::MovingObject, 5);
    sp.width = 70;  // not a multiple of any vector width
    sp.height = 46;
    testkit::FlowWindow w(sp, 2);
    // Flow with fractions, offsets that change along the rows, and a cell
    // pushed off the frame.
    for (int k : {0, 4}) {
        for (std::size_t i = 0; i < w.fx[k].size(); ++i) {
            w.fx[k][i] += 0.37f * static_cast<float>(i % 5) - 0.6f;
            w.fy[k][i] -= 0.21f * static_cast<float>(i % 3);
        }
        w.fx[k][40] = -30.0f;
    }
    float limit[tfpix::kLimitEntries], motion[tfpix::kMotionEntries];
    tfpix::fill_limit_table(limit, 500.0f);
    tfpix::fill_motion_table(motion, 2.0f);
    const tfpix::NlmParams p{w.w(), w.h(), 700.0f, 800.0f, tfpix::motion_index_scale(2.0f),
                             1.5f,  limit, motion};
    tfpix::NlmRowScratch scratch;
    int compared = 0;
    for (int k : {0, 1, 3, 4}) {
        for (int y = 0; y < w.h(); ++y) {
            std::vector<float> V(w.w(), 1.0f), W(w.w(), 2.0f);
            tfpix::nlm_accumulate_row(p, w.frames[2], w.frames[k], w.px[k], w.py[k], y, V.data(),
                                      W.data(), scratch);
            for (int x = 0; x < w.w(); ++x) {
                float ev = 1.0f, ew = 2.0f;
                if ((x >> 1) < w.w() / 2 && (y >> 1) < w.h() / 2) {
                    const tfpix::NlmCell cl = tfpix::nlm_cell(p, w.px[k], w.py[k], x >> 1, y >> 1);
                    float wt, v;
                    if (cl.w0 != 0.0f &&
                        tfpix::nlm_pixel(p, cl, w.frames[2], w.frames[k], x, y, &wt, &v)) {
                        ev += wt * v;
                        ew += wt;
                        ++compared;
                    }
                }
                ASSERT_EQ(V[x], ev) << k << " " << x << "," << y;
                ASSERT_EQ(W[x], ew) << k << " " << x << "," << y;
            }
        }
    }
    EXPECT_GT(compared, 1000);
}

}  // namespace

namespace {

// The filter's own e^x against the exponential in double precision, rounded:
// within one ULP over every power of two a weight's argument reaches and on
// both sides of zero, and the limits beyond the range.
TEST(NlmExp, WithinOneUlpOfTheDoubleExponentialAndExactAtTheLimits) {
    for (std::uint32_t bits = 0; bits < 0xC2D00000u; bits += 4099) {
        const float x = std::bit_cast<float>(bits);
        if (std::isnan(x)) continue;
        for (float arg : {x, -x}) {
            if (arg > 88.0f) continue;
            const float want = static_cast<float>(std::exp(static_cast<double>(arg)));
            const float got = tfpix::nlm_exp(arg);
            const std::int64_t ulps =
                std::llabs(static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(got)) -
                           static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(want)));
            ASSERT_LE(ulps, 1) << arg;
        }
    }
    EXPECT_EQ(tfpix::nlm_exp(0.0f), 1.0f);
    EXPECT_EQ(tfpix::nlm_exp(-0.0f), 1.0f);
    EXPECT_EQ(tfpix::nlm_exp(-200.0f), 0.0f);
    EXPECT_EQ(tfpix::nlm_exp(-INFINITY), 0.0f);
    EXPECT_EQ(tfpix::nlm_exp(100.0f), INFINITY);
    EXPECT_TRUE(std::isnan(tfpix::nlm_exp(NAN)));
    EXPECT_GT(tfpix::nlm_exp(-100.0f), 0.0f);  // a subnormal, not flushed
}

}  // namespace
