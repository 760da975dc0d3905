// The post-filter's per-frame work on small networks whose output is known
// (pointwise 1x1 convolutions), its tiling, set-up choices, and a run of
// denoise_file with the shipped weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>

#include "accel/accel_bridge.h"
#include "accel/postfilter/mps_postfilter.h"
#include "core/denoise/bridge.h"
#include "core/denoise/denoise.h"
#include "core/formats/frame_source.h"
#include "platform/compute.h"
#include "tests/fixtures/graph_reference.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/prores_clip.h"
#include "tests/fixtures/scene_run.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/weight_files.h"

using graph::Tensor;

namespace {

// noise = k x plane (the first four input planes), plus fifth-plane weight
// `w5` into every output.
std::unique_ptr<MPSPostFilter> scaling_filter(GraphType type, float k, int multiple = 8,
                                              float w5 = 0.0f,
                                              std::atomic<int> *fail_from = nullptr) {
    auto g = std::make_unique<graph::Graph>();
    const bool dn = type == GraphType::dncnn;
    const std::int64_t C = dn ? 1 : 5, O = dn ? 1 : 4;
    const graph::NodeId in = g->placeholder("input", {dn ? -1 : 1, C, -1, -1});
    Tensor w({O, C, 1, 1});
    for (std::int64_t o = 0; o < O; ++o) {
        w.data[static_cast<std::size_t>(o * C + o)] = k;
        if (!dn) w.data[static_cast<std::size_t>(o * C + 4)] = w5;
    }
    graph::NodeId out = g->conv2d("conv", in, g->constant("w", w), {});
    if (fail_from) {
        // Fails every run from the counter's zero on.
        out = g->op("maybe_fail", {out}, [fail_from](const std::vector<const Tensor *> &x) {
            if (fail_from->fetch_sub(1) <= 0) throw graph::Error("forced");
            return *x[0];
        });
    }
    return MPSPostFilter::withGraph(std::move(g), in, out, type, C, multiple);
}

std::vector<u16> ramp_frame(int w, int h, std::uint32_t seed) {
    std::vector<u16> f(static_cast<std::size_t>(w) * h);
    std::uint32_t s = seed;
    for (auto &v : f) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<u16>(2000 + (s >> 16) % 60000);
    }
    return f;
}

// What a filter predicting k x plane does at blend b, by hand.
u16 expected(u16 in, double k, double b) {
    const double v = in - b * k * in;
    return static_cast<u16>(v <= 0 ? 0 : v >= 65535 ? 65535 : std::floor(v + 0.5));
}

class PostFilter : public testing::Test {
  protected:
    void TearDown() override {
        compute::test_reset();
        mps_postfilter_test_reset_shared();
        bridge_install(bridge_defaults());
    }
};

}  // namespace

TEST(PostfilterTiles, GeometryAtThePlaneEdges) {
    struct Case {
        std::int64_t w, h;
        std::size_t tiles;
        std::size_t index;  // the tile checked
        PostfilterTile want;
    } cases[] = {
        {128, 128, 1, 0, {0, 128, 0, 128, 0, 128, 0, 128}},
        {129, 128, 2, 0, {0, 128, 0, 128, 0, 129, 0, 128}},
        {129, 128, 2, 1, {128, 129, 0, 128, 120, 129, 0, 128}},  // 9 x 128 halo, 1 column core
        {2048, 1080, 144, 17, {128, 256, 128, 256, 120, 264, 120, 264}},  // inner: 144 x 144
        {2048, 1080, 144, 16, {0, 128, 128, 256, 0, 136, 120, 264}},      // left edge: 136 wide
        {2048, 1080, 144, 15, {1920, 2048, 0, 128, 1912, 2048, 0, 136}},  // top right corner
        {2048, 1080, 144, 130, {256, 384, 1024, 1080, 248, 392, 1016, 1080}},  // bottom: 64 high
        {5, 3, 1, 0, {0, 5, 0, 3, 0, 5, 0, 3}},
    };
    // The checked rectangle, and every core pixel in exactly one rectangle.
    const auto check = [](const Case &c, const std::vector<PostfilterTile> &t, const char *what) {
        ASSERT_EQ(t.size(), c.tiles) << c.w << "x" << c.h;
        const PostfilterTile &g = t[c.index];
        EXPECT_EQ((std::vector<std::int64_t>{g.x0, g.x1, g.y0, g.y1, g.hx0, g.hx1, g.hy0, g.hy1}),
                  (std::vector<std::int64_t>{c.want.x0, c.want.x1, c.want.y0, c.want.y1, c.want.hx0,
                                             c.want.hx1, c.want.hy0, c.want.hy1}))
            << c.w << "x" << c.h << " " << what << " " << c.index;
        std::vector<int> cover(static_cast<std::size_t>(c.w * c.h), 0);
        for (const auto &r : t)
            for (auto y = r.y0; y < r.y1; ++y)
                for (auto x = r.x0; x < r.x1; ++x) ++cover[static_cast<std::size_t>(y * c.w + x)];
        EXPECT_EQ(std::count(cover.begin(), cover.end(), 1), c.w * c.h);
    };
    for (const Case &c : cases) check(c, postfilter_tiles(c.w, c.h), "tile");
}

TEST_F(PostFilter, TiledEqualsWholePlaneForAPointwiseNetwork) {
    for (GraphType type : {GraphType::unet, GraphType::dncnn}) {
        auto f = scaling_filter(type, 0.37f, 8, 0.5f);
        ASSERT_TRUE(f);
        for (auto [w, h] :
             {std::pair<std::int64_t, std::int64_t>{300, 200}, {129, 131}, {257, 9}, {530, 270}}) {
            const std::int64_t C = type == GraphType::dncnn ? 4 : 5;
            const Tensor planes = graphref::random_tensor({C, h, w}, 5);
            std::vector<float> whole(static_cast<std::size_t>(4 * w * h), -1.0f), tiled = whole;
            ASSERT_TRUE(f->usesTiles(w, h));
            ASSERT_TRUE(f->predictWhole(planes.data.data(), whole.data(), w, h));
            ASSERT_TRUE(f->processTiled(planes.data.data(), tiled.data(), w, h));
            EXPECT_EQ(whole, tiled) << w << "x" << h;
        }
    }
}

TEST_F(PostFilter, ADeepDnCNNTiledGivesWhatWholePlanesGive) {
    // Ten 3x3 layers reach ten plane pixels, past the usual halo of 8: the
    // tiles must see further for their cores to match the whole planes.
    testkit::TempDir dir;
    testkit::write_bytes(dir.file("postfilter_1ch_weights.bin"),
                         testkit::dncnn_file(1, 4, {4, 4, 4, 4, 4, 4, 4, 4, 4, 1}, 7));
    auto f = MPSPostFilter::init([&](const std::string &name) -> std::optional<std::string> {
        if (name != "postfilter_1ch_weights") return std::nullopt;
        return dir.file(name + ".bin");
    });
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type(), GraphType::dncnn);
    for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{300, 200}, {140, 261}}) {
        const Tensor planes = graphref::random_tensor({4, h, w}, 9);
        std::vector<float> whole(static_cast<std::size_t>(4 * w * h)), tiled = whole;
        ASSERT_TRUE(f->usesTiles(w, h));
        ASSERT_TRUE(f->predictWhole(planes.data.data(), whole.data(), w, h));
        ASSERT_TRUE(f->processTiled(planes.data.data(), tiled.data(), w, h));
        float peak = 0, worst = 0;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            peak = std::max(peak, std::fabs(whole[i]));
            worst = std::max(worst, std::fabs(whole[i] - tiled[i]));
        }
        ASSERT_GT(peak, 0.0f);
        EXPECT_LE(worst, 1e-5f * peak) << w << "x" << h;
    }
}

TEST_F(PostFilter, SubtractsTheBlendedPredictionAndKeepsUnpairedSamples) {
    auto f = scaling_filter(GraphType::unet, 0.25f);
    ASSERT_TRUE(f);
    // Odd sizes: the last column and row have no quad and pass unchanged;
    // blends above 1 are taken as given.
    for (auto [w, h, blend] :
         {std::tuple{9, 7, 0.9f}, std::tuple{300, 270, 1.6f}, std::tuple{4, 2, 0.5f}}) {
        const std::vector<u16> in = ramp_frame(w, h, 3);
        std::vector<u16> out = in;
        f->process(out.data(), w, h, blend);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * w + x;
                if (x >= w / 2 * 2 || y >= h / 2 * 2) {
                    ASSERT_EQ(out[i], in[i]);
                } else {
                    ASSERT_NEAR(out[i], expected(in[i], 0.25, blend), 1) << x << "," << y;
                }
            }
    }
    // A frame without a single quad is left alone.
    std::vector<u16> line = {100, 200, 300};
    f->process(line.data(), 3, 1, 0.9f);
    EXPECT_EQ(line, (std::vector<u16>{100, 200, 300}));
}

TEST_F(PostFilter, FifthPlaneHoldsTheFramesNoiseLevel) {
    auto f = scaling_filter(GraphType::unet, 0.0f, 8, 1.0f);
    ASSERT_TRUE(f);
    for (auto [w, h] : {std::pair{40, 30}, std::pair{9, 7}}) {
        const std::vector<u16> frame = ramp_frame(w, h, 6);
        std::vector<u16> out = frame;
        f->process(out.data(), w, h, 1.0f);
        // 50 x 1.4826 x MAD(G1 - G2) / sqrt(2), medians at n / 2 of the sorted values.
        const int pw = w / 2, ph = h / 2;
        std::vector<double> d;
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x)
                d.push_back(static_cast<float>(frame[(2 * y) * w + 2 * x + 1] / 65535.0f) -
                            static_cast<float>(frame[(2 * y + 1) * w + 2 * x] / 65535.0f));
        std::vector<double> s = d;
        std::sort(s.begin(), s.end());
        const double med = s[s.size() / 2];
        for (double &v : s) v = std::fabs(v - med);
        std::sort(s.begin(), s.end());
        const double level = 50 * 1.4826 * s[s.size() / 2] / std::sqrt(2.0);
        const float *p4 = f->inputPlanes() + 4 * pw * ph;
        for (int i = 0; i < pw * ph; ++i) ASSERT_NEAR(p4[i], level, 1e-5 * level) << w;
        // The network (1 x the fifth plane) saw it too.
        EXPECT_NEAR(f->noisePlanes()[0], level, 1e-5 * level);
    }
}

TEST(PostfilterNoiseLevel, EqualsTheSortedMediansOnLargePlanes) {
    // Against sorting, in the same float arithmetic: negative and positive
    // differences, many ties, odd and even counts, past one parallel chunk.
    // One scratch for every call, as the post-filter keeps it: later calls
    // find it larger than they need and holding earlier keys.
    std::vector<std::uint32_t> scratch;
    std::mt19937 rng(11);
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{262144}, std::size_t{7},
                          std::size_t{200003}}) {
        for (int spread : {3, 100000}) {
            std::uniform_int_distribution<int> q(0, spread);
            std::vector<float> g1(n), g2(n);
            for (std::size_t i = 0; i < n; ++i) {
                g1[i] = static_cast<float>(q(rng)) / 65535.0f;
                g2[i] = static_cast<float>(q(rng)) / 65535.0f;
            }
            std::vector<float> d(n);
            for (std::size_t i = 0; i < n; ++i) d[i] = g1[i] - g2[i];
            std::sort(d.begin(), d.end());
            const float med = d[n / 2];
            for (float &v : d) v = std::fabs(v - med);
            std::sort(d.begin(), d.end());
            const float want = static_cast<float>(50.0 * 1.4826 * d[n / 2] / std::sqrt(2.0));
            EXPECT_EQ(postfilter_noise_level(g1.data(), g2.data(), n, scratch), want)
                << n << " values, spread " << spread;
        }
    }
    // A difference that is not finite, among finite ones or alone.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float big = std::numeric_limits<float>::max();
    for (const float bad : {nan, -nan, inf, -inf}) {
        std::vector<float> g1(5, 0.5f), g2(5, 0.25f);
        g1[3] = bad;
        EXPECT_EQ(postfilter_noise_level(g1.data(), g2.data(), 5, scratch), 0.0f) << bad;
        EXPECT_EQ(postfilter_noise_level(&bad, &g2[0], 1, scratch), 0.0f) << bad;
    }
    // The largest finite differences take their places in the order.
    const float g1[] = {big, -big, 0.0f, 0.0f, 0.001f}, g2[] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(postfilter_noise_level(g1, g2, 5, scratch),
              static_cast<float>(50.0 * 1.4826 * 0.001f / std::sqrt(2.0)));
}

TEST_F(PostFilter, SmoothsAcrossCallsAtOneSizeAndStartsAfreshOnANewSize) {
    auto f = scaling_filter(GraphType::unet, 0.5f);
    ASSERT_TRUE(f);
    // Planes of one piece, and planes run tile by tile.
    for (auto [w, h] : {std::pair{20, 12}, std::pair{300, 270}}) {
        std::vector<u16> a = ramp_frame(w, h, 1), b = ramp_frame(w, h, 2);
        std::vector<u16> a2 = a, b2 = b;
        f->process(a2.data(), w, h, 1.0f);
        EXPECT_TRUE(f->smoothingValid());
        f->process(b2.data(), w, h, 1.0f);
        // Second prediction: 0.15 of the first plus 0.85 of its own.
        const float *n = f->noisePlanes();
        for (int p = 0; p < 4; ++p)
            for (int y = 0; y < h / 2; ++y)
                for (int x = 0; x < w / 2; ++x) {
                    const std::size_t s =
                        static_cast<std::size_t>(2 * y + p / 2) * w + 2 * x + p % 2;
                    const double na = 0.5 * a[s] / 65535.0, nb = 0.5 * b[s] / 65535.0;
                    ASSERT_NEAR(n[(p * (h / 2) + y) * (w / 2) + x], na + 0.85 * (nb - na), 1e-6)
                        << w << "x" << h;
                }
    }
    // Another size: the new prediction unchanged.
    const int w = 22, h = 12;
    std::vector<u16> c = ramp_frame(w, h, 3), c2 = c;
    f->process(c2.data(), w, h, 1.0f);
    EXPECT_NEAR(f->noisePlanes()[0], 0.5 * c[0] / 65535.0, 1e-7);
}

TEST_F(PostFilter, AFailedPredictionLeavesTheFrameAndRestartsTheSmoothing) {
    std::atomic<int> runs{1};  // the first run succeeds, the next fails
    auto f = scaling_filter(GraphType::unet, 0.5f, 8, 0.0f, &runs);
    ASSERT_TRUE(f);
    const int w = 16, h = 10;
    std::vector<u16> a = ramp_frame(w, h, 1), b = ramp_frame(w, h, 2), c = ramp_frame(w, h, 4);
    f->process(a.data(), w, h, 1.0f);
    std::vector<u16> b2 = b;
    f->process(b2.data(), w, h, 1.0f);
    EXPECT_EQ(b2, b);
    EXPECT_FALSE(f->smoothingValid());
    runs = 100;
    std::vector<u16> c2 = c;
    f->process(c2.data(), w, h, 1.0f);
    EXPECT_NEAR(f->noisePlanes()[0], 0.5 * c[0] / 65535.0, 1e-7);  // not mixed with a or b
}

TEST_F(PostFilter, NonFiniteValuesGiveDefinedSamples) {
    auto f = scaling_filter(GraphType::unet, 0.5f);
    ASSERT_TRUE(f);
    // Rows of 20 quads: whole vectors of the blend and a tail.
    const int w = 40, h = 6;
    const std::vector<u16> in = ramp_frame(w, h, 9);
    std::vector<u16> out = in;
    f->process(out.data(), w, h, NAN);
    EXPECT_EQ(out, in);
    out = in;
    f->process(out.data(), w, h, INFINITY);
    EXPECT_EQ(out, in);

    // A network answering NaN leaves the frame as it is.
    auto g = std::make_unique<graph::Graph>();
    const graph::NodeId x = g->placeholder("input", {1, 5, -1, -1});
    const graph::NodeId o = g->op("nan", {x}, [](const std::vector<const Tensor *> &v) {
        return Tensor({1, 4, v[0]->shape[2], v[0]->shape[3]}, NAN);
    });
    auto nanf = MPSPostFilter::withGraph(std::move(g), x, o, GraphType::unet, 5, 1);
    out = in;
    nanf->process(out.data(), w, h, 0.9f);
    EXPECT_EQ(out, in);
}

TEST_F(PostFilter, SubjectProtection) {
    auto f = scaling_filter(GraphType::unet, 0.5f);
    ASSERT_TRUE(f);
    struct Amount {
        float in, stored;
    } amounts[] = {{1.7f, 1.0f}, {-0.2f, 0.0f}, {NAN, 1.0f}, {0.9f, 0.9f}};
    for (const Amount &a : amounts) {
        f->setSubjectProtection(1, 0, a.in);
        EXPECT_EQ(f->protectionAmount(), a.stored) << a.in;
    }
    const int w = 12, h = 8;
    std::vector<float> mask(static_cast<std::size_t>(w / 2 * h / 2), 1.0f);
    int calls = 0;
    f->setMaskProvider([&](const u16 *, std::int64_t, std::int64_t) {
        ++calls;
        return mask.data();
    });
    const std::vector<u16> in = ramp_frame(w, h, 5);
    std::vector<u16> plain = in;
    f->setSubjectProtection(0, 0, 1.0f);
    f->process(plain.data(), w, h, 1.0f);
    EXPECT_EQ(calls, 0);
    // Full protection under a mask of ones: the frame is kept.
    std::vector<u16> kept = in;
    f->setSubjectProtection(1, 0, 1.0f);
    f->process(kept.data(), w, h, 1.0f);
    EXPECT_EQ(kept, in);
    EXPECT_EQ(calls, 1);
    // Inverted, the mask protects nothing: as with protection off (same
    // smoothed prediction, since every call saw the same frame).
    std::vector<u16> inverted = in;
    f->setSubjectProtection(1, 1, 1.0f);
    f->process(inverted.data(), w, h, 1.0f);
    EXPECT_EQ(inverted, plain);

    // Without the masked kernel, protection is ignored and no mask is asked for.
    compute::test_set_missing_kernels({"noise_subtract_blend_masked"});
    auto nf = scaling_filter(GraphType::unet, 0.5f);
    ASSERT_TRUE(nf);
    EXPECT_FALSE(nf->hasMaskedBlend());
    calls = 0;
    nf->setMaskProvider([&](const u16 *, std::int64_t, std::int64_t) {
        ++calls;
        return mask.data();
    });
    nf->setSubjectProtection(1, 0, 1.0f);
    std::vector<u16> unprotected = in;
    nf->process(unprotected.data(), w, h, 1.0f);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(unprotected, plain);
}

TEST_F(PostFilter, SetUpTakesTheFirstWeightFileThatLoadsAndFits) {
    testkit::TempDir dir;
    const auto finder = [&](const std::string &name) -> std::optional<std::string> {
        const std::string p = dir.file(name + ".bin");
        if (std::FILE *fp = std::fopen(p.c_str(), "rb")) {
            std::fclose(fp);
            return p;
        }
        return std::nullopt;
    };
    const auto put = [&](const char *name, const testkit::Bytes &b) {
        testkit::write_bytes(dir.file(std::string(name) + ".bin"), b);
    };
    EXPECT_FALSE(MPSPostFilter::init(finder));  // nothing there

    put("postfilter_1ch_weights", testkit::dncnn_file(3, 4, {4, 1}, 1));  // takes 3 channels
    EXPECT_FALSE(MPSPostFilter::init(finder));
    put("postfilter_1ch_weights", testkit::dncnn_file(1, 4, {4, 4}, 1));  // gives 4 channels
    EXPECT_FALSE(MPSPostFilter::init(finder));
    put("postfilter_1ch_weights", testkit::dncnn_file(1, 4, {4, 1}, 1));
    auto f = MPSPostFilter::init(finder);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type(), GraphType::dncnn);

    put("postfilter_unet_weights", testkit::unet_file(2, 5, 3, 2, 1));  // 3 noise planes: no fit
    EXPECT_EQ(MPSPostFilter::init(finder)->type(), GraphType::dncnn);
    put("postfilter_unet_weights", testkit::unet_file(3, 5, 4, 2, 1));  // table and topology differ
    EXPECT_EQ(MPSPostFilter::init(finder)->type(), GraphType::dncnn);
    put("postfilter_unet_weights", testkit::unet_file(2, 5, 4, 2, 1));
    EXPECT_EQ(MPSPostFilter::init(finder)->type(), GraphType::unet);

    testkit::Bytes corrupt = testkit::restormer_file(5, 4, 1);
    corrupt.resize(corrupt.size() / 2);
    put("postfilter_restormer_weights", corrupt);
    EXPECT_EQ(MPSPostFilter::init(finder)->type(), GraphType::unet);
    put("postfilter_restormer_weights", testkit::restormer_file(5, 4, 1));
    f = MPSPostFilter::init(finder);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type(), GraphType::restormer);
    EXPECT_EQ(f->channels(), 5);
    // The chosen network runs on a frame whose planes are not a multiple of 8.
    std::vector<u16> frame = ramp_frame(42, 30, 1), before = frame;
    f->process(frame.data(), 42, 30, 0.5f);
    EXPECT_NE(frame, before);

    compute::test_set_missing_kernels({"bayer_extract_downsample"});
    EXPECT_FALSE(MPSPostFilter::init(finder));
    compute::test_reset();
    compute::test_set_absent(true);
    EXPECT_FALSE(MPSPostFilter::init(finder));
}

TEST_F(PostFilter, BridgeEntriesWithoutAnInstanceLeaveTheFrame) {
    compute::test_set_absent(true);
    mps_postfilter_test_reset_shared();
    accel_install_bridge();
    EXPECT_FALSE(mps_postfilter_available());
    std::vector<u16> f = ramp_frame(16, 16, 1), before = f;
    mps_postfilter_set_subject_protection(1, 0, 0.9f);
    mps_postfilter_process(f.data(), 16, 16, 0.9f);
    EXPECT_EQ(f, before);
}

// The shipped weight files through the program's loader and graphs predict
// what the training script's torch networks predict from the same file, on a
// crop of a filtered frame neither trained on (the fixture and the command
// that writes it: tools/postfilter_check_fixture.py).
TEST_F(PostFilter, ShippedWeightsPredictWhatTheTrainingFrameworkPredicts) {
    std::ifstream in(CG_SOURCE_DIR "/tests/fixtures/data/postfilter_check.bin", std::ios::binary);
    ASSERT_TRUE(in);
    char magic[4];
    std::uint32_t w = 0, h = 0;
    in.read(magic, 4);
    in.read(reinterpret_cast<char *>(&w), 4);
    in.read(reinterpret_cast<char *>(&h), 4);
    ASSERT_TRUE(in && std::string(magic, 4) == "CGPC" && w % 8 == 0 && h % 8 == 0 && w <= 512 &&
                h <= 512);
    std::vector<u16> frame(std::size_t(w) * h);
    float level = 0;
    const std::size_t plane = std::size_t(w / 2) * (h / 2);
    std::vector<float> want[2] = {std::vector<float>(4 * plane), std::vector<float>(4 * plane)};
    in.read(reinterpret_cast<char *>(frame.data()), std::streamsize(frame.size() * 2));
    in.read(reinterpret_cast<char *>(&level), 4);
    for (auto &p : want) in.read(reinterpret_cast<char *>(p.data()), std::streamsize(p.size() * 4));
    ASSERT_TRUE(in);

    const struct {
        const char *file;
        GraphType type;
    } nets[] = {{"postfilter_unet_weights", GraphType::unet},
                {"postfilter_1ch_weights", GraphType::dncnn}};
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(nets[n].file);
        auto f = MPSPostFilter::init([&](const std::string &name) -> std::optional<std::string> {
            if (name != nets[n].file) return std::nullopt;
            return std::string(CG_SOURCE_DIR "/resources/") + name + ".bin";
        });
        ASSERT_TRUE(f);
        ASSERT_EQ(f->type(), nets[n].type);
        std::vector<u16> out = frame;
        f->process(out.data(), w, h, 0.9f);
        if (nets[n].type == GraphType::unet) {
            EXPECT_NEAR(f->inputPlanes()[4 * plane], level, 1e-5 * level);
        }
        const float *got = f->noisePlanes();
        double peak = 0, worst = 0, sum = 0;
        for (std::size_t i = 0; i < 4 * plane; ++i) {
            const double e = std::fabs(got[i] - want[n][i]);
            peak = std::max(peak, double(std::fabs(want[n][i])));
            worst = std::max(worst, e);
            sum += e;
        }
        ASSERT_GT(peak, 0.0);
        // The maps between convolutions are kept at 16 bits here (about 0.1 %
        // of each), at 32 in torch; a layer or plane out of place is off by
        // about the prediction itself.
        EXPECT_LE(worst, 0.02 * peak) << "peak " << peak;
        EXPECT_LE(sum / double(4 * plane), 0.002 * peak) << "peak " << peak;
    }
}

// The shipped weights through denoise_file: the run says the post-filter
// works on what the temporal filter left, takes nothing away from it, and a
// second run of the same clip gives the same frames (nothing of the first
// run's noise carries over).
TEST_F(PostFilter, DenoiseFileRunsTheShippedNetwork) {
    setenv("CALMGRAIN_RESOURCES", CG_SOURCE_DIR "/resources", 1);
    mps_postfilter_test_reset_shared();
    accel_install_bridge();
    ASSERT_TRUE(mps_postfilter_available());
    testkit::SceneParams p;
    p.width = 256;
    p.height = 192;
    p.frames = 5;
    p.motion = testkit::Motion::Pan;
    p.read_sigma = 1200;
    p.shot_gain = 16;
    p.seed = 77;
    const testkit::SceneClip clip = testkit::make_scene(p);
    testkit::TempDir dir;
    const std::string in = dir.file("in.mov");
    ASSERT_TRUE(testkit::write_prores_clip(in, clip));
    double psnr[2] = {0, 0};
    std::vector<std::vector<u16>> frames[3];
    std::string logs[3];
    for (int run : {0, 1, 2}) {
        const int cnn = run > 0;
        DenoiseCConfig cfg{};
        cfg.use_cnn_postfilter = cnn;
        cfg.end_frame = -1;
        const std::string out = dir.file("out" + std::to_string(run) + ".mov");
        testkit::LogCapture captured;
        ASSERT_EQ(denoise_file(in.c_str(), out.c_str(), &cfg, nullptr, nullptr), DENOISE_OK);
        const std::string log = captured.take();
        if (cnn) {
            EXPECT_NE(log.find("CNN: MPS postfilter ACTIVE"), std::string::npos) << log;
            EXPECT_NE(log.find("CNN: post-filter ran on 5 frames and changed"), std::string::npos)
                << log;
        } else {
            EXPECT_EQ(log.find("CNN:"), std::string::npos) << log;
            EXPECT_EQ(log.find("CNN blend"), std::string::npos) << log;
        }
        logs[run] = log;
        FrameSource src;
        ASSERT_EQ(frame_source_open(&src, out.c_str()), 0);
        std::vector<u16> f(static_cast<std::size_t>(p.width) * p.height);
        int n = 0;
        while (frame_source_read(&src, f.data()) == 0 && n < p.frames) {
            if (run < 2)
                psnr[cnn] += testkit::psnr16(f, clip.clean[static_cast<std::size_t>(n)]) / p.frames;
            frames[run].push_back(f);
            ++n;
        }
        frame_source_close(&src);
        EXPECT_EQ(n, p.frames);
    }
    EXPECT_GT(psnr[1], psnr[0] - 0.1) << "without " << psnr[0] << " dB, with " << psnr[1] << " dB";
    EXPECT_TRUE(frames[1] == frames[2]) << "the second run differs from the first";
    // The run says whether the network changed anything.
    EXPECT_EQ(logs[1].find("changed no sample") != std::string::npos, frames[0] == frames[1])
        << logs[1];
    unsetenv("CALMGRAIN_RESOURCES");
}

// The post-filter asked for runs only on clips whose noise is the sensor's: a
// noise-free clip, still or moving, keeps its detail (the run says why), while
// a faintly noisy one, whose noise the run measures at a fraction of what its
// green pairs show, is still filtered.
TEST_F(PostFilter, RunsOnlyWhereTheNoiseIsNotTheDetail) {
    setenv("CALMGRAIN_RESOURCES", CG_SOURCE_DIR "/resources", 1);
    mps_postfilter_test_reset_shared();
    accel_install_bridge();
    ASSERT_TRUE(mps_postfilter_available());
    struct Case {
        testkit::Motion motion;
        float read_sigma, shot_gain;
        bool filtered;
    } cases[] = {
        {testkit::Motion::Still, 0, 0, false},
        {testkit::Motion::Pan, 0, 0, false},
        {testkit::Motion::MovingObject, 0, 0, false},
        {testkit::Motion::Pan, 100, 4, true},
    };
    for (const Case &c : cases) {
        testkit::SceneParams p;
        p.frames = 5;
        p.motion = c.motion;
        p.read_sigma = c.read_sigma;
        p.shot_gain = c.shot_gain;
        const testkit::SceneClip clip = testkit::make_scene(p);
        DenoiseCConfig cfg{};
        cfg.use_cnn_postfilter = 1;
        cfg.spatial_strength = 0.5f;
        std::vector<std::vector<u16>> out;
        std::string log;
        ASSERT_EQ(testkit::denoise_scene(clip, cfg, &out, &log), DENOISE_OK) << log;
        const std::string label = "motion " + std::to_string(int(c.motion)) + ", read sigma " +
                                  std::to_string(c.read_sigma) + "\n" + log;
        EXPECT_EQ(log.find("CNN: MPS postfilter ACTIVE") != std::string::npos, c.filtered) << label;
        // The timing summary lists the post-filter only when it ran.
        EXPECT_NE(log.find("PIPELINE TIMING SUMMARY"), std::string::npos) << label;
        EXPECT_EQ(log.find("  CNN post-filter: ") != std::string::npos, c.filtered) << label;
        // Where the network stays off, the spatial stage keeps its setting.
        EXPECT_EQ(log.find("CNN post-filter OFF") == std::string::npos, c.filtered) << label;
        EXPECT_EQ(log.find("spatial ON again") == std::string::npos, c.filtered) << label;
        if (c.filtered) continue;
        double squared = 0;
        std::size_t n = 0;
        for (std::size_t f = 0; f < out.size(); ++f)
            for (std::size_t i = 0; i < out[f].size(); ++i, ++n)
                squared += std::pow(double(out[f][i]) - clip.clean[f][i], 2);
        EXPECT_LE(std::sqrt(squared / double(n)), 20.0) << label;
    }
    unsetenv("CALMGRAIN_RESOURCES");
}
