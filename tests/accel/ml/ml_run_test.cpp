// The Bayer run with the ML denoiser in place of the temporal filter and with
// the second CNN post-filter, both over tiny test models, the first
// post-filter switched off.
#include <gtest/gtest.h>

#include <atomic>

#include "accel/accel_bridge.h"
#include "accel/ml/ml_denoiser.h"
#include "accel/ml/postfilter_denoiser.h"
#include "core/denoise/bridge.h"
#include "core/denoise/denoise_driver.h"
#include "core/formats/prores_raw/prores_raw_dec.h"
#include "platform/ml.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/memory_source.h"
#include "tests/fixtures/onnx_builder.h"
#include "tests/fixtures/scene_run.h"
#include "tests/fixtures/synthetic_scene.h"

using namespace testkit;

namespace {

MLDenoiser *g_ml = nullptr;
PostFilterDenoiser *g_pf = nullptr;
std::atomic<int> g_ml_calls{0}, g_pf_calls{0};

bool yes() {
    return true;
}
bool no() {
    return false;
}
void ml_frames(u16 *out, u16 **frames, std::int32_t count, std::int32_t centre, std::int32_t w,
               std::int32_t h, float sigma) {
    ++g_ml_calls;
    ml_denoise_frames_with(g_ml, out, frames, count, centre, w, h, sigma);
}
void pf_process(u16 *dst, const u16 *src, std::int32_t w, std::int32_t h) {
    ++g_pf_calls;
    postfilter_process_with(g_pf, dst, src, w, h);
}

class MlRun : public testing::Test {
  protected:
    void SetUp() override {
        saved_ = bridge_current();
        accel_install_bridge();
        // A mean of the five frames, and a post-filter that gives its input
        // back.
        ml_ = std::make_unique<MLDenoiser>(
            MlNetwork::load_bytes(onnx_video_model(1024, {0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0}, 0)));
        pf_ = std::make_unique<PostFilterDenoiser>(MlNetwork::load_bytes(onnx_plane_model(1, 0)));
        g_ml = ml_.get();
        g_pf = pf_.get();
        PlatformBridge b = bridge_current();
        b.ml_denoise_available = yes;
        b.ml_denoise_frames = ml_frames;
        b.mps_postfilter_available = no;  // the first post-filter off
        b.postfilter_available = yes;
        b.postfilter_process = pf_process;
        bridge_install(b);
    }
    void TearDown() override {
        bridge_install(saved_);
        g_ml = nullptr;
        g_pf = nullptr;
    }
    PlatformBridge saved_;
    std::unique_ptr<MLDenoiser> ml_;
    std::unique_ptr<PostFilterDenoiser> pf_;
};

// Five frames of a small still scene.
constexpr int kStillFrames = 5;
SceneClip small_still_scene(float read_sigma, float shot_gain = SceneParams{}.shot_gain) {
    SceneParams p;
    p.width = 64;
    p.height = 48;
    p.frames = kStillFrames;
    p.motion = Motion::Still;
    p.read_sigma = read_sigma;
    p.shot_gain = shot_gain;
    return make_scene(p);
}

TEST_F(MlRun, MlPathAndSecondPostFilterRunOnEveryFrame) {
    const SceneClip clip = small_still_scene(1500.0f);
    struct Case {
        int use_ml, use_cnn;
    } cases[] = {{1, 0}, {1, 1}, {0, 1}};
    for (const Case &c : cases) {
        DenoiseCConfig cfg{};
        cfg.use_ml = c.use_ml;
        cfg.use_cnn_postfilter = c.use_cnn;
        g_ml_calls = 0;
        g_pf_calls = 0;
        std::vector<std::vector<std::uint16_t>> out;
        LogCapture captured;
        const DenoiseResult rc = denoise_scene(clip, cfg, &out);
        const std::string log = captured.take();
        ASSERT_EQ(rc, DENOISE_OK) << log;
        ASSERT_EQ(out.size(), clip.noisy.size());
        EXPECT_EQ(g_ml_calls, c.use_ml ? kStillFrames : 0) << log;
        EXPECT_EQ(g_pf_calls, c.use_cnn ? kStillFrames : 0) << log;
        if (c.use_cnn) {
            EXPECT_NE(log.find("CoreML postfilter ACTIVE"), std::string::npos) << log;
        }
        double in = 0, got = 0;
        for (int i = 0; i < kStillFrames; ++i) {
            in += psnr16(clip.noisy[i], clip.clean[i]) / kStillFrames;
            got += psnr16(out[i], clip.clean[i]) / kStillFrames;
        }
        // Averaging five frames of a still scene takes out most of the noise.
        EXPECT_GT(got, in + 3.0) << c.use_ml << c.use_cnn;
    }
}

// The network has no alignment of its own: the run moves each neighbour onto
// the centre by its optical flow first. A network that gives back the next
// frame then gives, on a panning clip, that frame where the centre's picture
// is.
TEST_F(MlRun, NeighboursReachTheNetworkAlignedToTheCentre) {
    SceneParams p;
    p.width = 192;
    p.height = 128;
    p.frames = 5;
    p.motion = Motion::Pan;
    p.pan_dx = 2.6f;
    p.pan_dy = -1.2f;
    const SceneClip clip = make_scene(p);
    MLDenoiser next_frame(
        MlNetwork::load_bytes(onnx_video_model(1024, {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0}, 0)));
    g_ml = &next_frame;
    DenoiseCConfig cfg{};
    cfg.use_ml = 1;
    std::vector<std::vector<std::uint16_t>> out;
    ASSERT_EQ(denoise_scene(clip, cfg, &out), DENOISE_OK);
    ASSERT_EQ(out.size(), clip.noisy.size());
    const double raw = psnr16(clip.noisy[3], clip.clean[2]);
    EXPECT_GT(psnr16(out[2], clip.clean[2]), raw + 6.0) << raw;
}

// The preview shows what the run writes: behind a network that takes the
// whole of a noise-free picture away, the residual check gives it back in
// both.
TEST_F(MlRun, PreviewKeepsWhatTheNetworkTookAsTheRunDoes) {
    const SceneClip clip = small_still_scene(0.0f, 0.0f);
    MLDenoiser nothing(MlNetwork::load_bytes(onnx_video_model(1024, {0, 0, 0, 0, 0, 0}, 0)));
    g_ml = &nothing;
    DenoiseCConfig cfg{};
    cfg.use_ml = 1;
    cfg.window_size = 5;
    std::vector<std::vector<std::uint16_t>> out;
    ASSERT_EQ(denoise_scene(clip, cfg, &out), DENOISE_OK);

    MemorySourceSpec spec;
    spec.width = clip.width();
    spec.height = clip.height();
    spec.format = INPUT_FORMAT_DNG;
    spec.frames = clip.noisy;
    FrameSource src;
    memory_source_open(&src, spec);
    std::vector<std::uint8_t> written;
    EXPECT_EQ(denoise_preview_run(&src, "clip", 2, cfg,
                                  [&](const std::uint8_t *bytes, std::size_t n) {
                                      written.assign(bytes, bytes + n);
                                      return 0;
                                  }),
              0);
    frame_source_close(&src);
    std::vector<std::uint16_t> preview(clip.clean[2].size());
    ASSERT_EQ(prores_raw_decode_frame(written.data(), static_cast<std::int32_t>(written.size()),
                                      preview.data(), clip.width(), clip.height()),
              0);
    // The run gives the clean clip back; the preview's unsharp mask alone
    // moves this sharp picture to about 30 dB, where the network's blank
    // frame would be about 5 dB.
    EXPECT_GT(psnr16(out[2], clip.clean[2]), 60.0);
    EXPECT_GT(psnr16(preview, clip.clean[2]), 20.0);
}

}  // namespace
