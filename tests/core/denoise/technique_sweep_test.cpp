#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/denoise/sweep_filters.h"
#include "core/denoise/technique_sweep_internal.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/memory_source.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

MemorySourceSpec scene_clip(int frames) {
    SceneParams p;
    p.width = 48;
    p.height = 32;
    p.frames = frames;
    p.motion = Motion::Pan;
    SceneClip c = make_scene(p);
    MemorySourceSpec s;
    s.width = p.width;
    s.height = p.height;
    s.frames = c.noisy;
    return s;
}

std::int32_t sweep(MemorySourceSpec spec, int centre, DenoiseCConfig cfg, const std::string &dir) {
    FrameSource src;
    memory_source_open(&src, spec);
    LogCapture captured;
    const std::int32_t rc =
        technique_sweep_run(&src, static_cast<int>(spec.frames.size()), centre, cfg, dir + "/");
    captured.take();
    frame_source_close(&src);
    return rc;
}

bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

}  // namespace

TEST(TechniqueSweep, DumpsTwelveTechniquesOverSixCentres) {
    TempDir dir;
    const std::string out = dir.file("sweep");
    // A link planted in the folder is removed, not written through.
    mkdir(out.c_str(), 0755);
    write_file(dir.file("victim"), {1, 2, 3});
    ASSERT_EQ(symlink(dir.file("victim").c_str(), (out + "/tech0_frame0.raw").c_str()), 0);

    DenoiseCConfig cfg{};
    cfg.window_size = 15;
    ASSERT_EQ(sweep(scene_clip(40), 30, cfg, out), 12);
    for (int j = 0; j < 6; ++j) {
        for (int t = 0; t < 12; ++t) {
            const std::string f =
                out + "/tech" + std::to_string(t) + "_frame" + std::to_string(j) + ".raw";
            EXPECT_EQ(read_file(f).size(), 48u * 32u * 2u) << f;
        }
        EXPECT_TRUE(exists(out + "/original_frame" + std::to_string(j) + ".raw"));
    }
    EXPECT_EQ(read_file(dir.file("victim")), (std::vector<std::uint8_t>{1, 2, 3}));

    const auto bytes = read_file(out + "/metadata.json");
    const auto meta = nlohmann::json::parse(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(meta["width"], 48);
    EXPECT_EQ(meta["height"], 32);
    EXPECT_EQ(meta["num_techniques"], 12);
    EXPECT_EQ(meta["num_frames"], 6);
    const std::vector<std::string> names = {
        "Baseline NLM", "VST+Wiener", "Inv-Variance", "VST+NLM",  "DCT Shrinkage", "Sigma-Clip",
        "GF e=1.0",     "BL h=1.0",   "GF e=0.1",     "GF e=0.3", "BL h=0.8",      "BL h=1.2"};
    EXPECT_EQ(meta["techniques"].get<std::vector<std::string>>(), names);
}

TEST(TechniqueSweep, ShortClipsLargeWindowsAndBadInput) {
    TempDir dir;
    // centre 0 on a 5-frame clip: the centre index is the last loaded frame and
    // only four centres exist.
    ASSERT_EQ(sweep(scene_clip(5), 0, DenoiseCConfig{}, dir.file("a")), 12);
    EXPECT_TRUE(exists(dir.file("a/tech11_frame3.raw")));
    EXPECT_FALSE(exists(dir.file("a/tech0_frame4.raw")));
    // A window beyond what the sample lists hold is cut, not overflowed.
    DenoiseCConfig big{};
    big.window_size = 100;
    EXPECT_EQ(sweep(scene_clip(40), 20, big, dir.file("b")), 12);
    // Nothing to read, or nowhere to write: failure.
    MemorySourceSpec none = scene_clip(3);
    none.fail_reads = {0};
    EXPECT_EQ(sweep(none, 0, DenoiseCConfig{}, dir.file("c")), -1);
    write_file(dir.file("file"), {0});
    EXPECT_EQ(sweep(scene_clip(3), 0, DenoiseCConfig{}, dir.file("file")), -1);
    EXPECT_EQ(technique_sweep("/nonexistent/clip.mov", 30, &big), -1);
}

TEST(SweepFilters, WarpAndTransformValues) {
    // Stabilising transform and its inverse with the bias correction:
    // v = 10000, sigma 0 -> 10000 + 180 / (4 z^2), rounded.
    SweepVst vst(0.0f);
    EXPECT_EQ(vst.inverse(vst.z(10000.0f)), 10001);
    EXPECT_NEAR(vst.z(6032.0f), 2.0f * std::sqrt(0.375f), 1e-6);
    EXPECT_NEAR(sweep_noise_sd(6032.0f + 100.0f, 10.0f), std::sqrt(18000.0f + 55.0f), 1e-3);

    // Same-colour warp: half a half-resolution pixel to the right is one
    // sample, so the value lies half way to the next sample of its colour.
    const int w = 8, h = 8;
    std::vector<u16> a(w * h), b(w * h);
    for (int i = 0; i < w * h; ++i) a[i] = 100, b[i] = static_cast<u16>(10 * (i % w));
    u16 *frames[2] = {a.data(), b.data()};
    std::vector<float> fx(16, 0.5f), fy(16, 0.0f);
    float *flow_x[2] = {nullptr, fx.data()}, *flow_y[2] = {nullptr, fy.data()};
    float values[kSweepMaxSamples];
    std::uint32_t centre[kSweepMaxSamples];
    ASSERT_EQ(gather_warped_samples(2, 2, frames, flow_x, flow_y, 2, 0, w, h, values, centre), 2);
    EXPECT_EQ(values[0], 100.0f);
    EXPECT_EQ(centre[0], 1u);
    EXPECT_FLOAT_EQ(values[1], 30.0f);  // between columns 2 (20) and 4 (40)
    // At the right border the neighbour is not usable.
    EXPECT_EQ(gather_warped_samples(7, 2, frames, flow_x, flow_y, 2, 0, w, h, values, nullptr), 1);

    // Equal frames and no motion: shrinkage, clipping and inverse variance
    // give the frame back.
    std::vector<u16> f(w * h, 20000);
    std::vector<u16 *> eq(5, f.data());
    std::vector<std::vector<float>> zx(5, std::vector<float>(16, 0.0f)), zy = zx;
    std::vector<float *> px(5), py(5);
    for (int k = 0; k < 5; ++k) px[k] = zx[k].data(), py[k] = zy[k].data();
    px[2] = py[2] = nullptr;
    std::vector<u16> out(w * h);
    for (SweepFilter fn : {temporal_filter_dct_shrinkage, temporal_filter_sigma_clip,
                           temporal_filter_inv_variance}) {
        fn(out.data(), eq.data(), px.data(), py.data(), 5, 2, w, h, 50.0f);
        EXPECT_EQ(out, f);
    }
    // One neighbour far off is an outlier the clipping drops.
    std::vector<u16> odd(w * h, 40000);
    eq[4] = odd.data();
    temporal_filter_sigma_clip(out.data(), eq.data(), px.data(), py.data(), 5, 2, w, h, 50.0f);
    EXPECT_EQ(out[2 * w + 2], 20000);
}
