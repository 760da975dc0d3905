#include <gtest/gtest.h>

#include <cmath>

#include "core/denoise/bridge.h"
#include "core/denoise/denoise_driver.h"
#include "core/denoise/rgb_denoise.h"
#include "core/formats/cineform/cineform_sink.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/memory_source.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

constexpr int kW = 12, kH = 6;
constexpr std::size_t kN = kW * kH;

struct Recorded {
    bool open_ok = true, close_ok = true;
    int fail_from = -1;
    std::vector<std::vector<u16>> frames;
    bool opened = false, closed = false;
    float fps = 0;
    std::vector<std::int32_t> replaced;  // the run's report
    std::string log;                     // what the run said
} g_rec;

std::int32_t fake_open(const char *, std::int32_t, std::int32_t, float fps) {
    g_rec.opened = g_rec.open_ok;
    g_rec.fps = fps;
    return g_rec.open_ok ? 0 : -1;
}
std::int32_t fake_write(const u16 *rgb) {
    if (g_rec.fail_from >= 0 && static_cast<int>(g_rec.frames.size()) >= g_rec.fail_from) return -1;
    g_rec.frames.emplace_back(rgb, rgb + 3 * kN);
    return 0;
}
std::int32_t fake_close() {
    g_rec.closed = true;
    return g_rec.close_ok ? 0 : -1;
}

std::vector<u16> rgb_frame(int index) {
    std::vector<u16> f(3 * kN);
    for (std::size_t i = 0; i < 3 * kN; ++i) f[i] = static_cast<u16>(5000 + 1000 * index + i % 3);
    return f;
}

DenoiseResult run_rgb(int frames, DenoiseCConfig cfg, std::set<int> fail_reads = {},
                      int cancel_at = -1) {
    g_rec = Recorded{
        .open_ok = g_rec.open_ok, .close_ok = g_rec.close_ok, .fail_from = g_rec.fail_from};
    PlatformBridge b = bridge_defaults();
    b.prores444_open = fake_open;
    b.prores444_write_frame = fake_write;
    b.prores444_close = fake_close;
    bridge_install(b);
    MemorySourceSpec spec;
    spec.width = kW;
    spec.height = kH;
    spec.rgb = true;
    spec.fail_reads = std::move(fail_reads);
    for (int i = 0; i < frames; ++i) spec.frames.push_back(rgb_frame(i));
    FrameSource src;
    memory_source_open(&src, spec);
    auto cb = [](int frame, int, void *user) { return frame == *static_cast<int *>(user) ? 1 : 0; };
    TempDir dir;
    LogCapture captured;
    DenoiseRunReport report;
    const DenoiseResult rc =
        denoise_rgb_run(&src, "in", dir.file("out.mov").c_str(), cfg, cb, &cancel_at, &report);
    g_rec.log = captured.take();
    g_rec.replaced = report.replaced_frames;
    bridge_install(bridge_defaults());
    EXPECT_EQ(src.context, nullptr);
    return rc;
}

}  // namespace

TEST(RgbDenoise, StillFramesComeBackAndEveryFrameIsWritten) {
    g_rec = Recorded{};
    // Without motion (no flow stand-in) every neighbour differs by 1000 and
    // weighs nearly nothing against the centre, so each frame comes back.
    EXPECT_EQ(run_rgb(5, DenoiseCConfig{}), DENOISE_OK);
    ASSERT_EQ(g_rec.frames.size(), 5u);
    for (int i = 0; i < 5; ++i)
        for (std::size_t k = 0; k < 3 * kN; ++k)
            EXPECT_NEAR(g_rec.frames[i][k], rgb_frame(i)[k], 1) << i;
    EXPECT_TRUE(g_rec.closed);
    EXPECT_EQ(g_rec.fps, 24.0f);
    EXPECT_TRUE(g_rec.replaced.empty());
}

TEST(RgbDenoise, FramesThatCannotBeReadAreReplacedInPlaceAndReported) {
    // Each output frame stays at its clip position: a frame that cannot be
    // read takes the content of the one before it (the first good one at the
    // start), so the frames after it are not shifted.
    struct Case {
        std::set<int> bad;
        std::vector<int> source_of;  // which clip frame each output frame shows
    };
    const Case cases[] = {
        {{6, 9, 10}, {0, 1, 2, 3, 4, 5, 5, 7, 8, 8, 8, 11}},  // while the window advances
        {{1}, {0, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},        // inside the first window
        {{0, 1}, {2, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},     // at the start
        {{11}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10}},       // the last frame
    };
    for (const Case &c : cases) {
        g_rec = Recorded{};
        EXPECT_EQ(run_rgb(12, DenoiseCConfig{.window_size = 4}, c.bad), DENOISE_OK);
        ASSERT_EQ(g_rec.frames.size(), 12u);
        for (int i = 0; i < 12; ++i)
            for (std::size_t k = 0; k < 3 * kN; ++k)
                ASSERT_NEAR(g_rec.frames[i][k], rgb_frame(c.source_of[i])[k], 1)
                    << "output frame " << i << " sample " << k;
        EXPECT_EQ(g_rec.replaced, std::vector<std::int32_t>(c.bad.begin(), c.bad.end()));
    }
}

TEST(RgbDenoise, FailuresAndCancel) {
    g_rec = Recorded{};
    EXPECT_EQ(run_rgb(8, DenoiseCConfig{}, {}, 3), DENOISE_CANCELLED);
    EXPECT_EQ(g_rec.frames.size(), 3u);
    EXPECT_TRUE(g_rec.closed);

    g_rec = Recorded{.fail_from = 2};
    EXPECT_EQ(run_rgb(8, DenoiseCConfig{}), DENOISE_ERR_WRITE);
    EXPECT_EQ(g_rec.frames.size(), 2u);
    EXPECT_TRUE(g_rec.closed);

    // A movie that cannot be closed is a failed run, and its log never
    // announces it as done.
    g_rec = Recorded{.close_ok = false};
    EXPECT_EQ(run_rgb(4, DenoiseCConfig{}), DENOISE_ERR_WRITE);
    EXPECT_EQ(g_rec.frames.size(), 4u);
    EXPECT_EQ(g_rec.log.find("DONE"), std::string::npos) << g_rec.log;
    g_rec = Recorded{};
    EXPECT_EQ(run_rgb(4, DenoiseCConfig{}), DENOISE_OK);
    EXPECT_NE(g_rec.log.find("denoise_file_rgb: DONE"), std::string::npos) << g_rec.log;

    g_rec = Recorded{.open_ok = false};
    EXPECT_EQ(run_rgb(3, DenoiseCConfig{}), DENOISE_ERR_OUTPUT);
    g_rec = Recorded{};
    EXPECT_EQ(run_rgb(3, DenoiseCConfig{}, {0, 1, 2}), DENOISE_ERR_INPUT);
    EXPECT_TRUE(g_rec.replaced.empty());
}

TEST(RgbDenoise, FilterAndConversionValues) {
    // All-zero frames stay zero; with every neighbour's flow pointing outside
    // the frame the centre comes back.
    std::vector<u16> zero(kN, 0), a(kN, 30000), b(kN, 31000), out(kN);
    std::vector<float> far(kN, 1000.0f);
    u16 *planes[2] = {zero.data(), zero.data()};
    float *fx[2] = {nullptr, far.data()}, *fy[2] = {nullptr, far.data()};
    rgb_temporal_filter_channel(out.data(), planes, fx, fy, 2, 0, kW, kH, 1.5f);
    EXPECT_EQ(out, zero);
    planes[0] = a.data();
    planes[1] = b.data();
    rgb_temporal_filter_channel(out.data(), planes, fx, fy, 2, 0, kW, kH, 1.5f);
    for (u16 v : out) EXPECT_NEAR(v, 30000, 1);

    EXPECT_TRUE(std::isnan(rgb_temporal_estimate_noise(zero.data(), 4, 2)));

    // Luma rounding and the 10-bit 4:2:2 planes of a white pair and a red pair.
    // Planes R, G, B of a 4 x 1 frame: white, white, red, red... laid out per plane.
    std::vector<u16> px = {65535, 65535, 65535, 65535,  // R
                           65535, 65535, 0,     0,      // G
                           65535, 65535, 0,     0};     // B
    u16 luma[4];
    rgb_to_luma(px.data(), 4, 1, luma);
    EXPECT_EQ(luma[0], 65535);
    EXPECT_EQ(luma[2], static_cast<u16>(std::trunc(0.2126f * 65535 + 0.5f)));
    // Video range: white is Y 940; red's luma 0.2126 is 64 + 876 x 0.2126;
    // its Cr is (1 - 0.2126) x 0.635 = 0.5, the top of the range.
    u16 y[4], cb[2], cr[2];
    rgb_to_ycbcr422_10(px.data(), 4, 1, y, cb, cr);
    EXPECT_EQ(y[0], 940);
    EXPECT_EQ(cb[0], 512);
    EXPECT_EQ(cr[0], 512);
    EXPECT_EQ(y[2], 250);
    EXPECT_EQ(cr[1], 960);
}

TEST(BayerToCineForm, BrightSamplesKeepTheirValue) {
    // Samples are 16-bit; the 10-bit planes come from their top 12 bits, so a
    // bright grey is not clipped to white.
    const int w = 8, h = 4;
    std::vector<u16> white(w * h, 65535), grey(w * h, 40000);
    std::vector<u16> y(w * h), cb(w / 2 * h), cr(w / 2 * h);
    bayer_to_ycbcr422_10(white.data(), w, h, y.data(), cb.data(), cr.data());
    for (u16 v : y) EXPECT_EQ(v, 940);  // video range white
    for (u16 v : cb) EXPECT_EQ(v, 512);
    for (u16 v : cr) EXPECT_EQ(v, 512);
    bayer_to_ycbcr422_10(grey.data(), w, h, y.data(), cb.data(), cr.data());
    for (u16 v : y) EXPECT_EQ(v, 599);  // 64 + 876 x 2500 / 4095
}
