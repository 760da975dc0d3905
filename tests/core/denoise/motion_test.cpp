#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/denoise/motion.h"
#include "core/formats/frame_source.h"
#include "tests/fixtures/memory_source.h"
#include "tests/fixtures/synthetic_scene.h"

namespace {

using Frame = std::vector<u16>;

TEST(BinGreenHalf, AveragesTheTwoGreensRoundingUp) {
    // 4 x 4 RGGB: greens at (2y, 2x+1) and (2y+1, 2x).
    const Frame f = {9,  10, 9,  20,  //
                     13, 9,  31, 9,   //
                     9,  0,  9,  65535, 65535, 9, 1, 9};
    Frame half(4, 7);
    bin_green_half(f.data(), 4, 4, half.data());
    EXPECT_EQ(half, (Frame{12, 26, 32768, 32768}));
    Frame untouched(4, 7);
    bin_green_half(f.data(), 4, 1, untouched.data());
    EXPECT_EQ(untouched, Frame(4, 7));
}

TEST(BilateralPrefilter, SpatialKernelAndRangeCut) {
    // A very wide range (sigma 1e6) leaves only the spatial kernel: a spike of
    // 1000 at the centre of a 5 x 5 image keeps 1000 / (sum of the kernel).
    Frame img(25, 0);
    img[12] = 1000;
    bilateral_prefilter(img.data(), 5, 5, 1e6f);
    const double full = 1 + 4 * 0.6065 + 4 * 0.3679 + 4 * 0.1353 + 8 * 0.0821 + 4 * 0.0183;
    EXPECT_EQ(img[12], static_cast<u16>(1000 / full + 0.5));  // 162
    // Corner (0,0): the 3 x 3 clipped neighbourhood, the spike at (2,2).
    const double corner = 1 + 2 * 0.6065 + 0.3679 + 2 * 0.1353 + 2 * 0.0821 + 0.0183;
    EXPECT_EQ(img[0], static_cast<u16>(1000 * 0.0183 / corner + 0.5));  // 6

    // sigma 100: a neighbour 200 away gets range weight table[102] =
    // exp(-102/102.3); 1000 away (u = 25) is cut off entirely.
    Frame two(25, 0);
    two[13] = 200;  // (x 3, y 2): distance 1 from the centre
    two[7] = 1000;  // (x 2, y 1)
    bilateral_prefilter(two.data(), 5, 5, 100.0f);
    const double rw = std::exp(-102 / 102.3) * 0.6065;
    EXPECT_EQ(two[12], static_cast<u16>(200 * rw / (full - 2 * 0.6065 + rw) + 0.5));

    Frame same = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                  14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
    const Frame before = same;
    bilateral_prefilter(same.data(), 5, 5, 0.0f);
    EXPECT_EQ(same, before);
    bilateral_prefilter(same.data(), 4, 6, 10.0f);  // under 5 columns: nothing
    EXPECT_EQ(same, before);
}

TEST(FlowCentreWeight, WorkedValues) {
    float mean = -1;
    float *none[3] = {nullptr, nullptr, nullptr};
    EXPECT_FLOAT_EQ(flow_centre_weight(none, none, 3, 1, 8, 8, &mean), 0.3f);
    EXPECT_EQ(mean, 0.0f);

    std::vector<float> x(64, 3.0f), y(64, 4.0f);  // magnitude 5
    float *fx[3] = {x.data(), nullptr, x.data()};
    float *fy[3] = {y.data(), nullptr, y.data()};
    EXPECT_FLOAT_EQ(flow_centre_weight(fx, fy, 3, 1, 8, 8, &mean), 0.6f);
    EXPECT_FLOAT_EQ(mean, 5.0f);

    // Magnitude 1.5 -> 0.3 + 0.3 * 0.5; only every 16th value is sampled.
    std::vector<float> x2(64, 100.0f), y2(64, 0.0f);
    for (int i = 0; i < 64; i += 16) x2[i] = 1.5f;
    float *fx2[2] = {nullptr, x2.data()};
    float *fy2[2] = {nullptr, y2.data()};
    EXPECT_FLOAT_EQ(flow_centre_weight(fx2, fy2, 2, 0, 8, 8, nullptr), 0.45f);
}

TEST(ProbeMotion, MedianIsTheUpperMiddle) {
    float v[2] = {3.0f, 1.0f}, med = 0, mx = 0;
    probe_motion_stats(v, 2, &med, &mx);
    EXPECT_EQ(med, 3.0f);
    EXPECT_EQ(mx, 3.0f);
    float w[3] = {2.0f, 9.0f, 1.0f};
    probe_motion_stats(w, 3, &med, &mx);
    EXPECT_EQ(med, 2.0f);
    EXPECT_EQ(mx, 9.0f);
}

struct Recorder {
    std::vector<int> pairs;
    std::vector<float> values;
    int planned = 0;
    int stop_at = 0;
};

int record(int pair, int pairs, void *ctx, float mean_flow) {
    auto *r = static_cast<Recorder *>(ctx);
    r->pairs.push_back(pair);
    r->values.push_back(mean_flow);
    r->planned = pairs;
    return r->stop_at == pair ? 1 : 0;
}

// A pan of 1 full-resolution pixel per frame: 0.5 half-resolution pixels.
testkit::MemorySourceSpec pan_clip(int frames) {
    testkit::SceneParams sp;
    sp.width = 160;
    sp.height = 128;
    sp.frames = frames;
    sp.motion = testkit::Motion::Pan;
    sp.pan_dx = 1.0f;
    sp.pan_dy = 0.0f;
    sp.read_sigma = 100.0f;
    sp.shot_gain = 0.5f;
    testkit::SceneClip clip = testkit::make_scene(sp);
    testkit::MemorySourceSpec ms;
    ms.width = sp.width;
    ms.height = sp.height;
    ms.frames = clip.noisy;
    return ms;
}

TEST(ProbeMotion, PairScheduleFollowsTheClipLength) {
    struct Case {
        int frames, pairs, step, frames_read;
    };
    std::vector<float> medians;
    for (const Case c : {Case{26, 25, 1, 26}, Case{100, 25, 3, 76}, Case{3, 2, 1, 3}}) {
        SCOPED_TRACE(c.frames);
        FrameSource src;
        testkit::memory_source_open(&src, pan_clip(c.frames));
        Recorder rec;
        float med = -1, mx = -1;
        ASSERT_EQ(probe_motion_source(&src, &med, &mx, record, &rec), 0);
        EXPECT_EQ(rec.planned, c.pairs);
        ASSERT_EQ(static_cast<int>(rec.pairs.size()), c.pairs);
        for (int j = 0; j < c.pairs; ++j) EXPECT_EQ(rec.pairs[j], j + 1);
        EXPECT_EQ(static_cast<int>(src.frame_index), c.frames_read);
        EXPECT_GE(mx, med);
        medians.push_back(med);
        frame_source_close(&src);
    }
    // Each pair spans `step` frames of 0.5 half-resolution pixels: the pairs
    // three frames apart measure about 1 pixel more. (The whole-image mean
    // also holds the flat areas, where the flow of noise is not zero.)
    EXPECT_GT(medians[0], 0.4f);
    EXPECT_NEAR(medians[1] - medians[0], 1.0f, 0.3f);
}

TEST(ProbeMotion, OneFrameAndEarlyStop) {
    FrameSource src;
    testkit::memory_source_open(&src, pan_clip(1));
    Recorder rec;
    float med = -1, mx = -1;
    EXPECT_EQ(probe_motion_source(&src, &med, &mx, record, &rec), 0);
    EXPECT_EQ(med, 0.0f);
    EXPECT_EQ(mx, 0.0f);
    EXPECT_TRUE(rec.pairs.empty());
    frame_source_close(&src);

    testkit::memory_source_open(&src, pan_clip(10));
    rec.stop_at = 1;
    EXPECT_EQ(probe_motion_source(&src, &med, &mx, record, &rec), 0);
    ASSERT_EQ(rec.pairs.size(), 1u);
    EXPECT_EQ(med, rec.values[0]);
    EXPECT_EQ(mx, rec.values[0]);
    frame_source_close(&src);
}

TEST(ProbeMotion, ReadFailuresKeepWhatWasMeasured) {
    testkit::MemorySourceSpec ms = pan_clip(6);
    ms.fail_reads = {3};
    FrameSource src;
    testkit::memory_source_open(&src, ms);
    Recorder rec;
    float med = -1, mx = -1;
    EXPECT_EQ(probe_motion_source(&src, &med, &mx, record, &rec), 0);
    EXPECT_EQ(rec.pairs.size(), 2u);
    EXPECT_GT(med, 0.2f);
    frame_source_close(&src);

    ms.fail_reads = {0};
    testkit::memory_source_open(&src, ms);
    EXPECT_EQ(probe_motion_source(&src, &med, &mx, nullptr, nullptr), 0);
    EXPECT_EQ(med, 0.0f);
    EXPECT_EQ(mx, 0.0f);
    frame_source_close(&src);

    EXPECT_EQ(probe_motion("/nonexistent/clip.mov", &med, &mx, nullptr, nullptr), -1);
}

}  // namespace

// The pair flow runs from the centre frame to the other, in half-resolution
// pixels: on a panned scene it follows the scene's own motion, away from the
// borders where the pan brings in new content. (Its accuracy is the quality
// harness's to measure; a flow the wrong way round or at full resolution
// would be off by 1.8 px or more here.)
TEST(MotionPairFlow, FollowsAPanFromTheCentreFrame) {
    // Known pans (full-resolution pixels per frame) at no, moderate and high
    // noise: the mean end-point error stays under a quarter of a half-
    // resolution pixel on the scene's textured left half, away from the
    // borders the pan uncovers (on its flat areas any flow matches).
    struct Shift {
        float dx, dy;
    } shifts[] = {{0.0f, 0.0f}, {1.0f, 0.5f}, {3.0f, -2.0f}, {-7.5f, 4.25f}, {15.0f, 9.0f}};
    struct Noise {
        float read_sigma, shot_gain;
    } noises[] = {{0.0f, 0.0f}, {400.0f, 4.0f}, {1200.0f, 16.0f}};
    for (const Shift &s : shifts)
        for (const Noise &nz : noises) {
            testkit::SceneParams p;
            p.width = 256;
            p.height = 192;
            p.frames = 3;
            p.motion = testkit::Motion::Pan;
            p.pan_dx = s.dx;
            p.pan_dy = s.dy;
            p.read_sigma = nz.read_sigma;
            p.shot_gain = nz.shot_gain;
            const testkit::SceneClip clip = testkit::make_scene(p);
            const int hw = p.width / 2, hh = p.height / 2;
            std::vector<float> fx(hw * hh), fy(hw * hh), tx, ty;
            ASSERT_EQ(motion_pair_flow(clip.noisy[1].data(), clip.noisy[2].data(), p.width,
                                       p.height, fx.data(), fy.data()),
                      0);
            clip.true_flow(1, 2, &tx, &ty);
            EXPECT_NEAR(tx[0], s.dx / 2, 1e-6);
            const int margin =
                8 + static_cast<int>(std::ceil(std::max(std::fabs(s.dx), std::fabs(s.dy)) / 2));
            double err = 0;
            int n = 0;
            for (int y = margin; y < hh - margin; ++y)
                for (int x = margin; x < hw / 2; ++x, ++n) {
                    const std::size_t i = std::size_t(y) * hw + x;
                    err += std::hypot(fx[i] - tx[i], fy[i] - ty[i]);
                }
            EXPECT_LE(err / n, 0.25)
                << "shift " << s.dx << "," << s.dy << " read sigma " << nz.read_sigma;
        }
    std::vector<float> fx(4), fy(4);
    std::vector<u16> f(4, 0);
    EXPECT_EQ(motion_pair_flow(nullptr, f.data(), 2, 2, fx.data(), fy.data()), -1);
}

// Two frames of a still camera on a night sky: point sources on a sky at or
// just above black, buried in noise. Nothing moves, so the flow must say so;
// fitted to the noise it reported several pixels of motion everywhere.
TEST(MotionPairFlow, StillNoisySkyGivesNoMotion) {
    struct Sky {
        float sky, read_sigma, shot_gain, star_peak;
    } skies[] = {{0.0f, 300.0f, 4.0f, 3000.0f},
                 {0.0f, 1200.0f, 16.0f, 20000.0f},
                 {100.0f, 2900.0f, 140.0f, 20000.0f},
                 {0.0f, 2900.0f, 140.0f, 0.0f}};  // noise alone
    const int w = 256, h = 192, black = 4096;
    for (const Sky &s : skies) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::normal_distribution<float> normal;
        std::vector<float> clean(std::size_t(w) * h, black + s.sky);
        for (int k = 0; k < 40; ++k) {
            const float sx = u(rng) * w, sy = u(rng) * h, peak = s.star_peak * u(rng) * u(rng);
            for (int y = std::max(0, int(sy) - 5); y < std::min(h, int(sy) + 6); ++y)
                for (int x = std::max(0, int(sx) - 5); x < std::min(w, int(sx) + 6); ++x)
                    clean[std::size_t(y) * w + x] +=
                        peak * std::exp(-0.5f * ((x - sx) * (x - sx) + (y - sy) * (y - sy)));
        }
        Frame frames[2];
        for (Frame &f : frames) {
            f.resize(clean.size());
            for (std::size_t i = 0; i < clean.size(); ++i) {
                const float sigma = std::sqrt(s.read_sigma * s.read_sigma +
                                              s.shot_gain * std::max(0.0f, clean[i] - black));
                f[i] = static_cast<u16>(
                    std::clamp(std::lround(clean[i] + sigma * normal(rng)), 0L, 65535L));
            }
        }
        std::vector<float> fx(std::size_t(w / 2) * (h / 2)), fy(fx.size());
        ASSERT_EQ(motion_pair_flow(frames[0].data(), frames[1].data(), w, h, fx.data(), fy.data()),
                  0);
        double mean = 0;
        for (std::size_t i = 0; i < fx.size(); ++i) mean += std::hypot(fx[i], fy[i]);
        EXPECT_LE(mean / fx.size(), 0.25) << "read sigma " << s.read_sigma << " sky " << s.sky;
    }
}
