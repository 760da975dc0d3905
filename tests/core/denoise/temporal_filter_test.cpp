#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/denoise/merge_band.h"
#include "core/denoise/temporal_filter.h"
#include "core/denoise/temporal_merge.h"
#include "core/denoise/temporal_vst.h"
#include "core/denoise/weight_exp.h"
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

// The scene's own noise, as a calibrated camera would give it: variance
// read^2 + gain * (v - black).
NoiseModel scene_noise(const Window &w) {
    const auto &p = w.clip.params;
    return NoiseModel{p.read_sigma * p.read_sigma - p.shot_gain * p.black_level, p.shot_gain};
}

TemporalFilterParams params_for(const Window &w, float strength = 1.5f) {
    TemporalFilterParams p{};
    temporal_filter_default_params(&p);
    p.strength = strength;
    p.noise = scene_noise(w);
    return p;
}

using Filter = void (*)(u16 *, u16 **, float **, float **, std::int32_t, std::int32_t, std::int32_t,
                        std::int32_t, const TemporalFilterParams *);
const Filter kFilters[] = {temporal_filter, temporal_filter_vst};

double gain(const Window &w, const Frame &out, int c) {
    return testkit::psnr16(out, w.clip.clean[c]) -
           testkit::psnr16(w.clip.noisy[c], w.clip.clean[c]);
}

TEST(TemporalFilter, StillPanAndMovingWindowsGainWithoutGhosts) {
    struct Case {
        testkit::Motion motion;
        int frames, centre;
        double nlm, vst;  // least PSNR gains, dB
    };
    for (const Case c :
         {Case{testkit::Motion::Still, 15, 7, 9.0, 9.0}, Case{testkit::Motion::Pan, 9, 4, 6.0, 6.0},
          Case{testkit::Motion::MovingObject, 9, 4, 5.0, 5.0}}) {
        Window w(scene(c.motion, c.frames), c.centre);
        const TemporalFilterParams p = params_for(w);
        for (Filter f : kFilters) {
            SCOPED_TRACE(testing::Message()
                         << static_cast<int>(c.motion) << (f == temporal_filter ? " NLM" : " VST"));
            Frame out(w.clip.noisy[c.centre].size());
            f(out.data(), w.frames.data(), w.px.data(), w.py.data(), w.count(), c.centre, w.w(),
              w.h(), &p);
            EXPECT_GE(gain(w, out, c.centre), f == temporal_filter ? c.nlm : c.vst);
            if (c.motion == testkit::Motion::MovingObject) {
                const auto edge = w.clip.object_edge_mask(c.centre, 3.0f);
                EXPECT_LE(testkit::mse16(out, w.clip.clean[c.centre], &edge),
                          testkit::mse16(w.clip.noisy[c.centre], w.clip.clean[c.centre], &edge));
            }
        }
    }
}

// Flat frames of 32 x 32: a centre at `c`, neighbours given per frame.
struct Flat {
    static constexpr int W = 32, H = 32;
    std::vector<Frame> frames;
    std::vector<float> zero = std::vector<float>((W / 2) * (H / 2), 0.0f);
    Frame noisy(float level, float sigma, unsigned seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> n(0.0f, sigma);
        Frame f(W * H);
        for (u16 &v : f) v = static_cast<u16>(std::clamp(level + n(rng), 0.0f, 65535.0f));
        return f;
    }
};

// What one candidate counts for, cell by cell: a neighbour that sees what the
// centre sees counts about as much as the centre; one that sees something else,
// or a part of the picture an occluder covers, counts for nothing there; and a
// neighbour counts as much when it moved far as when it stood still.
TEST(TemporalMerge, ANeighbourCountsAsMuchAsItMatches) {
    EXPECT_EQ(tmerge::merge_weight(0.5f, 1.5f), 1.0f);
    EXPECT_EQ(tmerge::merge_weight(1.0f, 1.5f), 1.0f);
    EXPECT_NEAR(tmerge::merge_weight(1.5f, 1.5f), std::exp(-1.0f), 1e-6);
    EXPECT_LT(tmerge::merge_weight(4.0f, 1.5f), 0.01f);
    // Strength widens what counts as a match.
    EXPECT_GT(tmerge::merge_weight(2.0f, 3.0f), tmerge::merge_weight(2.0f, 1.5f));
    EXPECT_EQ(tmerge::merge_weight(2.0f, 0.0f), 0.0f);

    // A still centre, a matching neighbour, a neighbour of other content and
    // one with an occluder over its left half: the result sits at the
    // average of the centre and the neighbours that match, cell by cell.
    const float sigma = 300.0f;
    Flat f;
    const Frame centre = f.noisy(20000, sigma, 1), same = f.noisy(20000, sigma, 2),
                other = f.noisy(26000, sigma, 3);
    Frame occluded = f.noisy(20000, sigma, 4);
    for (int y = 0; y < Flat::H; ++y)
        for (int x = 0; x < Flat::W / 2; ++x) occluded[y * Flat::W + x] = 40000;
    TemporalFilterParams p{};
    temporal_filter_default_params(&p);
    p.strength = 1.5f;
    p.noise_sigma = sigma;
    const auto mean_of = [](const Frame &fr, int x0, int x1) {
        double s = 0;
        int n = 0;
        for (int y = 4; y < Flat::H - 4; ++y)
            for (int x = x0; x < x1; ++x, ++n) s += fr[y * Flat::W + x];
        return s / n;
    };
    std::vector<u16 *> frames = {const_cast<u16 *>(centre.data()), const_cast<u16 *>(same.data()),
                                 const_cast<u16 *>(other.data()), occluded.data()};
    std::vector<float *> fx(4, f.zero.data());
    fx[0] = nullptr;
    Frame out(centre.size());
    temporal_filter(out.data(), frames.data(), fx.data(), fx.data(), 4, 0, Flat::W, Flat::H, &p);
    // Away from the occluder's edge both halves stay at 20000 (the other
    // content and the occluder never pull them), and are smoother than the
    // centre.
    for (auto [x0, x1] : {std::pair{2, 12}, std::pair{20, 30}})
        EXPECT_NEAR(mean_of(out, x0, x1), 20000.0, 30.0) << x0;
    const auto spread = [&](const Frame &fr) {
        const double m = mean_of(fr, 20, 30);
        double s = 0;
        int n = 0;
        for (int y = 4; y < Flat::H - 4; ++y)
            for (int x = 20; x < 30; ++x, ++n)
                s += (fr[y * Flat::W + x] - m) * (fr[y * Flat::W + x] - m);
        return std::sqrt(s / n);
    };
    EXPECT_LT(spread(out), 0.6 * spread(centre));

    // A pan of 4 cells per frame, aligned by its true flow, counts as much
    // as the still window: away from the edges the pan uncovers, the gain is
    // within a fraction of a decibel.
    testkit::SceneParams sp = scene(testkit::Motion::Pan, 5);
    sp.pan_dx = 8.0f;
    sp.pan_dy = 0.0f;
    Window pan(sp, 2);
    Window still(scene(testkit::Motion::Still, 5), 2);
    Frame a(pan.clip.noisy[2].size()), b(a.size());
    const TemporalFilterParams pp = params_for(pan);
    temporal_filter(a.data(), pan.frames.data(), pan.px.data(), pan.py.data(), 5, 2, pan.w(),
                    pan.h(), &pp);
    temporal_filter(b.data(), still.frames.data(), still.px.data(), still.py.data(), 5, 2,
                    still.w(), still.h(), &pp);
    std::vector<std::uint8_t> inside(a.size(), 0);
    for (int y = 0; y < pan.h(); ++y)
        for (int x = 20; x < pan.w() - 20; ++x) inside[y * pan.w() + x] = 1;
    const auto gain_inside = [&](const Window &w, const Frame &out) {
        return testkit::psnr16(out, w.clip.clean[2], &inside) -
               testkit::psnr16(w.clip.noisy[2], w.clip.clean[2], &inside);
    };
    EXPECT_GE(gain_inside(pan, a), gain_inside(still, b) - 0.5);
}

// A neighbour whose green sees what the centre's does but whose red and blue
// do not (a light of another colour) counts for its green alone. Each cell
// of the scene differs from its eight neighbours, so the centre's own shifts
// match nothing and only that neighbour can smooth the green.
TEST(TemporalMerge, ANeighbourCountsForTheColourGroupThatMatches) {
    const float sigma = 300.0f;
    const auto clean = [](int x, int y) {
        return 20000.0f + 3000.0f * static_cast<float>((x / 2 + 3 * (y / 2)) % 5);
    };
    const auto is_green = [](int x, int y) { return (x + y) % 2 == 1; };
    const auto frame = [&](unsigned seed, float tint) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> n(0.0f, sigma);
        Frame f(Flat::W * Flat::H);
        for (int y = 0; y < Flat::H; ++y)
            for (int x = 0; x < Flat::W; ++x)
                f[y * Flat::W + x] =
                    static_cast<u16>(clean(x, y) + n(rng) + (is_green(x, y) ? 0.0f : tint));
        return f;
    };
    Frame centre = frame(1, 0.0f), tinted = frame(2, 6000.0f);
    TemporalFilterParams p{};
    temporal_filter_default_params(&p);
    p.noise_sigma = sigma;
    Flat f;
    std::vector<u16 *> frames = {centre.data(), tinted.data()};
    std::vector<float *> flow = {nullptr, f.zero.data()};
    Frame out(centre.size());
    temporal_filter(out.data(), frames.data(), flow.data(), flow.data(), 2, 0, Flat::W, Flat::H,
                    &p);
    // Error against the clean scene, away from the frame's edge.
    const auto error = [&](const Frame &fr, bool green, bool squared) {
        double e = 0;
        int n = 0;
        for (int y = 4; y < Flat::H - 4; ++y)
            for (int x = 4; x < Flat::W - 4; ++x) {
                if (is_green(x, y) != green) continue;
                const double d = fr[y * Flat::W + x] - clean(x, y);
                e += squared ? d * d : d;
                ++n;
            }
        return squared ? std::sqrt(e / n) : e / n;
    };
    // Two frames' green averaged: the noise falls by about 1/sqrt(2).
    EXPECT_LT(error(out, true, true), 0.8 * error(centre, true, true));
    // Red and blue keep the centre's samples, not the tint.
    EXPECT_NEAR(error(out, false, false), error(centre, false, false), 30.0);
    EXPECT_NEAR(error(out, false, true), error(centre, false, true), 0.05 * sigma);
}

// Per colour plane, the 3x3 mean of same-colour samples.
Frame box_per_plane(const Frame &f, int W, int H) {
    Frame out = f;
    for (int y = 2; y < H - 2; ++y)
        for (int x = 2; x < W - 2; ++x) {
            int s = 0;
            for (int dy = -2; dy <= 2; dy += 2)
                for (int dx = -2; dx <= 2; dx += 2) s += f[(y + dy) * W + x + dx];
            out[y * W + x] = static_cast<u16>((s + 4) / 9);
        }
    return out;
}

// Where no neighbour helps (none at all, or every one misaligned on purpose),
// the spatial floor takes over: nowhere worse than a 3x3 box per colour plane
// would make the frame, and no ghost of the neighbours.
// Fine grey detail (stripes and a checker-like pattern finer than one
// colour's samples can hold, red and blue offset from green as a white
// balanced scene's are) shifted by parts of a cell: the warp's samples against
// the scene's own values at the shifted positions.
TEST(TemporalMerge, WarpKeepsDetailFinerThanOneColoursGrid) {
    constexpr int kW = 96, kH = 64, kHw = kW / 2, kHh = kH / 2;
    struct Pattern {
        const char *name;
        double fx, fy;  // cycles per pixel across and down
    };
    const Pattern patterns[] = {{"stripes", 0.3, 0.0}, {"diagonal", 0.22, 0.17}};
    const double offset[4] = {600.0, 0.0, 0.0, -400.0};  // R, G, G, B from green
    const auto value = [&](const Pattern &p, double x, double y, int ch) {
        return 20000.0 + 8000.0 * std::cos(2.0 * M_PI * (p.fx * x + p.fy * y)) + offset[ch];
    };
    for (const Pattern &p : patterns)
        for (const auto &[sx, sy] : {std::pair{0.25, 0.0}, {0.5, 0.0}, {0.0, 0.75}, {0.5, 0.5}}) {
            SCOPED_TRACE(testing::Message() << p.name << " shift " << sx << "," << sy);
            Frame frame(static_cast<std::size_t>(kW) * kH);
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x)
                    frame[static_cast<std::size_t>(y) * kW + x] =
                        static_cast<u16>(std::lround(value(p, x, y, (y & 1) * 2 + (x & 1))));
            std::vector<float> flow_x(static_cast<std::size_t>(kHw) * kHh, float(sx)),
                flow_y(flow_x.size(), float(sy));
            const tmerge::Neighbour nb{frame.data(), flow_x.data(), flow_y.data()};
            const auto b = tmerge::band::band_of(kW, kH, 0, kHh);
            std::vector<float> cand(b.halo_cells() * 4), kept(b.halo_cells());
            tmerge::GreenRows green;
            tmerge::band::warp_neighbour(nb, b, green, cand.data(), kept.data());
            double sq = 0.0;
            int n = 0;
            for (int y = 4; y < kHh - 4; ++y)
                for (int x = 4; x < kHw - 4; ++x)
                    for (int ch = 0; ch < 4; ++ch) {
                        const double want =
                            value(p, 2 * (x + sx) + (ch & 1), 2 * (y + sy) + (ch >> 1), ch);
                        const double d = cand[b.halo(x, y) * 4 + ch] - want;
                        sq += d * d;
                        ++n;
                    }
            // A cubic warp of each colour from its own samples alone errs by
            // 1400 to 8200 (RMS) on these shifts; this one by 1250 at most.
            EXPECT_LT(std::sqrt(sq / n), 1600.0);
        }
}

TEST(TemporalMerge, SpatialFloorWhereNeighboursGiveNothing) {
    Window w(scene(testkit::Motion::MovingObject, 5), 2);
    const TemporalFilterParams p = params_for(w);
    const Frame &clean = w.clip.clean[2];
    const Frame box = box_per_plane(w.clip.noisy[2], w.w(), w.h());
    // Scrambled flow: every neighbour pointed somewhere else at random.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-6.0f, 6.0f);
    std::vector<std::vector<float>> sx(5), sy(5);
    std::vector<float *> px(5, nullptr), py(5, nullptr);
    for (int k = 0; k < 5; ++k) {
        if (k == 2) continue;
        sx[k].resize(w.fx[k].size());
        sy[k].resize(w.fx[k].size());
        for (std::size_t i = 0; i < sx[k].size(); ++i) {
            sx[k][i] = u(rng);
            sy[k][i] = u(rng);
        }
        px[k] = sx[k].data();
        py[k] = sy[k].data();
    }
    u16 *alone[1] = {w.frames[2]};
    float *none[1] = {nullptr};
    const auto edge = w.clip.object_edge_mask(2, 3.0f);
    for (Filter f : kFilters) {
        Frame solo(clean.size()), scrambled(clean.size());
        f(solo.data(), alone, none, none, 1, 0, w.w(), w.h(), &p);
        f(scrambled.data(), w.frames.data(), px.data(), py.data(), 5, 2, w.w(), w.h(), &p);
        for (const Frame *out : {&solo, &scrambled}) {
            // Blocks of 32 x 32 samples: none worse than the box makes it.
            for (int by = 0; by + 32 <= w.h(); by += 32)
                for (int bx = 0; bx + 32 <= w.w(); bx += 32) {
                    std::vector<std::uint8_t> m(clean.size(), 0);
                    for (int y = by; y < by + 32; ++y)
                        for (int x = bx; x < bx + 32; ++x) m[y * w.w() + x] = 1;
                    ASSERT_LE(testkit::mse16(*out, clean, &m),
                              1.05 * testkit::mse16(box, clean, &m))
                        << bx << "," << by << (f == temporal_filter ? " NLM" : " VST");
                }
            EXPECT_LE(testkit::mse16(*out, clean, &edge),
                      testkit::mse16(w.clip.noisy[2], clean, &edge));
        }
        // The scrambled neighbours add no error of their own.
        EXPECT_LE(testkit::mse16(scrambled, clean), 1.05 * testkit::mse16(solo, clean));
    }
}

// At little noise a run's noise figure can be many times the truth (fine
// texture and zoom inflate it): a neighbour misaligned at a moving edge then
// passes for noise unless the merge sees that other candidates match far more
// closely.
TEST(TemporalFilter, MovingEdgesLeaveNoTrailWhenTheNoiseIsOverstated) {
    for (const bool pans : {false, true}) {
        testkit::SceneParams sp = scene(testkit::Motion::MovingObject, 9);
        sp.read_sigma = 60.0f;
        sp.shot_gain = 0.25f;
        sp.background_pans = pans;
        Window w(sp, 4);
        TemporalFilterParams p = params_for(w);
        // Ten times the noise's standard deviation.
        p.noise.offset *= 100.0f;
        p.noise.gain *= 100.0f;
        const auto edge = w.clip.object_edge_mask(4, 3.0f);
        const double noisy = testkit::mse16(w.clip.noisy[4], w.clip.clean[4], &edge);
        for (Filter f : kFilters) {
            SCOPED_TRACE(testing::Message()
                         << (pans ? "pan " : "still ") << (f == temporal_filter ? "NLM" : "VST"));
            Frame out(w.clip.noisy[4].size());
            f(out.data(), w.frames.data(), w.px.data(), w.py.data(), w.count(), 4, w.w(), w.h(),
              &p);
            EXPECT_LE(testkit::mse16(out, w.clip.clean[4], &edge), noisy);
            EXPECT_GT(gain(w, out, 4), 5.0);
        }
    }
    // Fine texture (periods of 2 to 5 samples, a few times the noise deep)
    // panned by fractions of a sample, the flow exact: every neighbour's warp
    // misses the texture by a little more than the noise, and with the noise
    // overstated 2.5 times none stands out as a closer match than the rest.
    constexpr int kW = 192, kH = 128, kFrames = 9, kCentre = 4;
    constexpr float kStep = 0.3f, kSigma = 60.0f;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> angle(0.0f, 6.2831853f), period(2.2f, 5.0f);
    float kx[12], ky[12], phase[12];
    for (int i = 0; i < 12; ++i) {
        const float a = angle(rng), f = 6.2831853f / period(rng);
        kx[i] = f * std::cos(a);
        ky[i] = f * std::sin(a);
        phase[i] = angle(rng);
    }
    std::normal_distribution<float> noise(0.0f, kSigma);
    std::vector<Frame> clean(kFrames, Frame(kW * kH)), noisy = clean;
    std::vector<std::vector<float>> fx(kFrames), fy(kFrames);
    std::vector<u16 *> frames;
    std::vector<float *> px, py;
    for (int k = 0; k < kFrames; ++k) {
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const float sx = x - k * kStep, sy = y - k * kStep * 0.5f;
                float v = 12000.0f;
                for (int i = 0; i < 12; ++i)
                    v += 115.0f * std::sin(kx[i] * sx + ky[i] * sy + phase[i]);
                clean[k][y * kW + x] = static_cast<u16>(std::lround(v));
                noisy[k][y * kW + x] = static_cast<u16>(std::lround(v + noise(rng)));
            }
        // In cells: the scene seen at the centre's cell lies (k - centre)
        // steps on in frame k.
        fx[k].assign((kW / 2) * (kH / 2), (k - kCentre) * kStep / 2.0f);
        fy[k].assign(fx[k].size(), (k - kCentre) * kStep / 4.0f);
        frames.push_back(noisy[k].data());
        px.push_back(k == kCentre ? nullptr : fx[k].data());
        py.push_back(k == kCentre ? nullptr : fy[k].data());
    }
    TemporalFilterParams p{};
    temporal_filter_default_params(&p);
    p.noise = NoiseModel{6.25f * kSigma * kSigma, 0.0f};
    Frame out(kW * kH);
    temporal_filter(out.data(), frames.data(), px.data(), py.data(), kFrames, kCentre, kW, kH, &p);
    EXPECT_LE(testkit::mse16(out, clean[kCentre]), testkit::mse16(noisy[kCentre], clean[kCentre]));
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

// The noise between aligned frames is measured where the warp keeps cells
// whole; a camera that moves by fractions of a sample leaves few such cells,
// too few to measure, and the one frame's measure takes over.
TEST(MergeNoiseModel, MeasuresWholeShiftsAndNeedsEnoughOfThem) {
    const int w = 256, h = 192, hw = w / 2, hh = h / 2;
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 400.0f);
    const auto frame = [&] {
        Frame f(static_cast<std::size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                f[static_cast<std::size_t>(y) * w + x] =
                    static_cast<u16>(std::lround(8000.0f + 150.0f * x + noise(rng)));
        return f;
    };
    const Frame centre = frame(), a = frame(), b = frame();
    std::vector<float> fx(static_cast<std::size_t>(hw) * hh, 0.0f), fy(fx.size(), 0.0f);
    tmerge::MergeParams p;
    p.width = w;
    p.height = h;
    const tmerge::Neighbour nbs[] = {{a.data(), fx.data(), fy.data()},
                                     {b.data(), fx.data(), fy.data()}};
    const NoiseModel whole = tmerge::merge_noise_model(p, centre.data(), nbs, 2);
    ASSERT_FALSE(noise_model_empty(whole));
    EXPECT_NEAR(std::sqrt(noise_variance(whole, 20000.0f)), 400.0f, 60.0f);
    // A quarter of a cell off everywhere but the first two blocks of the first
    // row.
    for (int y = 0; y < hh; ++y)
        for (int x = 0; x < hw; ++x)
            if (y >= 8 || x >= 16) fx[static_cast<std::size_t>(y) * hw + x] = 0.25f;
    EXPECT_TRUE(noise_model_empty(tmerge::merge_noise_model(p, centre.data(), nbs, 2)));
}

TEST(TemporalFilter, DefaultsTrivialWindowsAndDegenerateNoise) {
    TemporalFilterParams p{};
    temporal_filter_default_params(&p);
    EXPECT_EQ(p.window_size, 9);
    EXPECT_EQ(p.strength, 1.0f);
    EXPECT_EQ(p.noise_sigma, 0.0f);
    EXPECT_TRUE(noise_model_empty(p.noise));

    Window w(scene(testkit::Motion::Still, 3), 1);
    // A null centre frame leaves out untouched.
    Frame sentinel(w.clip.noisy[1].size(), 7);
    std::vector<u16 *> missing = w.frames;
    missing[1] = nullptr;
    for (Filter f : kFilters) {
        f(sentinel.data(), missing.data(), w.px.data(), w.py.data(), 3, 1, w.w(), w.h(), &p);
        EXPECT_EQ(sentinel, Frame(sentinel.size(), 7));
    }
    // A clean constant frame stays what it is, with any noise and strength,
    // at dark and bright levels; strength 0 keeps only exact matches.
    Flat f;
    for (u16 level : {0, 16, 3000, 40000, 65535})
        for (float strength : {0.0f, 1.5f})
            for (float sigma : {0.0f, 300.0f})
                for (Filter fl : kFilters) {
                    SCOPED_TRACE(testing::Message() << level << " " << strength << " " << sigma);
                    const Frame c(Flat::W * Flat::H, level);
                    u16 *frames[3] = {const_cast<u16 *>(c.data()), const_cast<u16 *>(c.data()),
                                      const_cast<u16 *>(c.data())};
                    float *fx[3] = {f.zero.data(), nullptr, f.zero.data()};
                    TemporalFilterParams q = p;
                    q.strength = strength;
                    q.noise_sigma = sigma;
                    Frame out(c.size());
                    fl(out.data(), frames, fx, fx, 3, 1, Flat::W, Flat::H, &q);
                    for (u16 v : out) ASSERT_LE(std::abs(int{v} - int{level}), 1);
                }
}

TEST(TemporalFilter, OddSizesKeepTheirLastRowAndColumn) {
    // 15 x 9: the last column and row belong to no cell and pass unchanged.
    const int W = 15, H = 9;
    Frame a(W * H, 2000), b(W * H, 2010), out(W * H);
    a[W * H - 1] = 2500;
    std::vector<float> zero((W / 2) * (H / 2), 0.0f);
    u16 *frames[2] = {a.data(), b.data()};
    float *fx[2] = {nullptr, zero.data()};
    TemporalFilterParams p{};
    temporal_filter_default_params(&p);
    p.noise_sigma = 100.0f;
    for (Filter f : kFilters) {
        f(out.data(), frames, fx, fx, 2, 0, W, H, &p);
        EXPECT_EQ(out[W * H - 1], 2500);
        EXPECT_EQ(out[W - 1], 2000);
    }
}

// Any banding of the cell rows gives the whole frame's samples: a band works
// out the rows around its edges itself, or, merged in one pass and checked in
// another, reads them from the planes.
TEST(TemporalMerge, BandsGiveTheWholeFramesSamples) {
    testkit::SceneParams sp = scene(testkit::Motion::MovingObject, 5);
    sp.width = 70;
    sp.height = 46;
    Window w(sp, 2);
    tmerge::MergeParams mp;
    mp.width = w.w();
    mp.height = w.h();
    std::vector<tmerge::Neighbour> nbs;
    for (int k = 0; k < 5; ++k)
        if (k != 2) nbs.push_back({w.frames[k], w.px[k], w.py[k]});
    // The model as it is, and overstated as fine texture makes it (where the
    // residual's correlations around each cell decide what is put back).
    const std::size_t cells = static_cast<std::size_t>(w.w() / 2) * (w.h() / 2);
    for (float over : {1.0f, 6.25f}) {
        mp.noise = scene_noise(w);
        mp.noise.offset *= over;
        mp.noise.gain *= over;
        Frame whole(w.clip.noisy[2].size());
        std::vector<float> whole_support(cells, -1.0f);
        tmerge::merge_frame(mp, w.frames[2], nbs.data(), 4, whole.data(), whole_support.data());
        EXPECT_EQ(std::count(whole_support.begin(), whole_support.end(), -1.0f), 0);
        for (int rows : {1, 2, 5, 23}) {
            Frame banded = w.clip.noisy[2];
            std::vector<float> support(cells, -1.0f);
            tmerge::MergeScratch s;
            for (int r = 0; r < w.h() / 2; r += rows)
                tmerge::merge_rows(mp, w.frames[2], nbs.data(), 4, banded.data(), r, r + rows, s,
                                   support.data());
            EXPECT_EQ(banded, whole) << rows << " rows, model " << over;
            EXPECT_EQ(support, whole_support) << rows << " rows, model " << over;
        }
        // Merged in bands of one height and checked in bands of another.
        for (auto [merged, checked] : {std::pair{1, 23}, std::pair{5, 2}, std::pair{23, 1}}) {
            std::vector<float> samples(cells * 4);
            std::vector<std::int64_t> energy(cells);
            const tmerge::MergePlanes planes{samples.data(), energy.data()};
            Frame banded = w.clip.noisy[2];
            std::vector<float> support(cells, -1.0f);
            tmerge::MergeScratch s;
            for (int r = 0; r < w.h() / 2; r += merged)
                tmerge::merge_rows_unchecked(mp, w.frames[2], nbs.data(), 4, planes, r, r + merged,
                                             s, support.data());
            for (int r = 0; r < w.h() / 2; r += checked)
                tmerge::check_rows(mp, w.frames[2], planes, banded.data(), r, r + checked, s);
            EXPECT_EQ(banded, whole) << merged << " then " << checked << " rows, model " << over;
            EXPECT_EQ(support, whole_support) << merged << " then " << checked << " rows";
        }
    }
}

// The filter's own e^x against the exponential in double precision, rounded:
// within one ULP over every power of two a weight's argument reaches and on
// both sides of zero, and the limits beyond the range.
TEST(WeightExp, WithinOneUlpOfTheDoubleExponentialAndExactAtTheLimits) {
    for (std::uint32_t bits = 0; bits < 0xC2D00000u; bits += 4099) {
        const float x = std::bit_cast<float>(bits);
        if (std::isnan(x)) continue;
        for (float arg : {x, -x}) {
            if (arg > 88.0f) continue;
            const float want = static_cast<float>(std::exp(static_cast<double>(arg)));
            const float got = tfpix::weight_exp(arg);
            const std::int64_t ulps =
                std::llabs(static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(got)) -
                           static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(want)));
            ASSERT_LE(ulps, 1) << arg;
        }
    }
    EXPECT_EQ(tfpix::weight_exp(0.0f), 1.0f);
    EXPECT_EQ(tfpix::weight_exp(-0.0f), 1.0f);
    EXPECT_EQ(tfpix::weight_exp(-200.0f), 0.0f);
    EXPECT_EQ(tfpix::weight_exp(-INFINITY), 0.0f);
    EXPECT_EQ(tfpix::weight_exp(100.0f), INFINITY);
    EXPECT_TRUE(std::isnan(tfpix::weight_exp(NAN)));
    EXPECT_GT(tfpix::weight_exp(-100.0f), 0.0f);  // a subnormal, not flushed
}

// Many at a time (vector units where there are some) gives each value exactly
// as one at a time does, the limits, not-a-number and a short tail included.
TEST(WeightExp, ManyAtATimeEqualOneAtATime) {
    std::vector<float> args = {0.0f,   -0.0f,    -1e-30f, -0.5f,   -1.0f,     -3.75f,
                               -87.3f, -103.9f,  -104.0f, -200.0f, -INFINITY, 88.7f,
                               89.0f,  INFINITY, NAN,     1.5f,    -20.25f};
    for (std::uint32_t bits = 0x80000000u; bits < 0xC2D00000u; bits += 1000003)
        args.push_back(std::bit_cast<float>(bits));
    std::vector<float> many = args;
    tfpix::weight_exp_in_place(many.data(), many.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const float one = tfpix::weight_exp(args[i]);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(many[i]), std::bit_cast<std::uint32_t>(one))
            << args[i];
    }
}

}  // namespace
