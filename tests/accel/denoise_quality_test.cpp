// The whole Bayer run with the real filters on the compute device, measured
// against the clean frames of the synthetic scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "accel/accel_bridge.h"
#include "core/denoise/bridge.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/scene_run.h"
#include "tests/fixtures/synthetic_scene.h"

using namespace testkit;

namespace {

struct Gain {
    double noisy, denoised;
    double edge_noisy, edge_denoised;  // mean squared error near the moving object's edge
    double mse_noisy, mse_denoised;
};

Gain run_scene(Motion motion, DenoiseCConfig cfg, float read_sigma = 400.0f, float shot_gain = 4.0f,
               Content content = Content::Standard) {
    SceneParams p;
    p.content = content;
    p.read_sigma = read_sigma;
    p.shot_gain = shot_gain;
    p.width = 256;
    p.height = 192;
    p.frames = 12;
    p.motion = motion;
    SceneClip clip = make_scene(p);
    std::vector<std::vector<std::uint16_t>> out;
    LogCapture captured;
    const DenoiseResult rc = denoise_scene(clip, cfg, &out);
    const std::string log = captured.take();
    EXPECT_EQ(rc, DENOISE_OK) << log;
    EXPECT_EQ(out.size(), clip.noisy.size());
    Gain g{0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < out.size(); ++i) {
        g.mse_denoised += mse16(out[i], clip.clean[i], nullptr) / out.size();
        g.mse_noisy += mse16(clip.noisy[i], clip.clean[i], nullptr) / out.size();
        g.noisy += psnr16(clip.noisy[i], clip.clean[i]) / out.size();
        g.denoised += psnr16(out[i], clip.clean[i]) / out.size();
        if (motion == Motion::MovingObject) {
            const auto edge = clip.object_edge_mask(static_cast<int>(i), 3.0f);
            g.edge_noisy += mse16(clip.noisy[i], clip.clean[i], &edge) / out.size();
            g.edge_denoised += mse16(out[i], clip.clean[i], &edge) / out.size();
        }
    }
    return g;
}

}  // namespace

// Default settings (estimated noise, window 15): floors about 1 dB under what
// both filters gain on this scene, so a filter that loses its neighbours shows.
TEST(DenoiseQuality, DefaultSettingsGainOverTheNoisyClip) {
    accel_install_bridge();
    struct Case {
        Motion motion;
        int mode;
        double min_gain_db;
    } cases[] = {
        {Motion::Still, 0, 10.0}, {Motion::Still, 2, 10.0},       {Motion::Pan, 0, 7.0},
        {Motion::Pan, 2, 7.0},    {Motion::MovingObject, 0, 7.0}, {Motion::MovingObject, 2, 7.0},
    };
    for (const Case &c : cases) {
        DenoiseCConfig cfg{};
        cfg.temporal_filter_mode = TemporalFilterMode{c.mode};
        const Gain g = run_scene(c.motion, cfg);
        EXPECT_GE(g.denoised - g.noisy, c.min_gain_db)
            << "motion " << static_cast<int>(c.motion) << " mode " << c.mode;
        // No ghost with either filter: near the moving object's edge the
        // error stays within the noisy input's.
        if (c.motion == Motion::MovingObject) {
            EXPECT_LE(g.edge_denoised, g.edge_noisy);
        }
    }
    bridge_install(bridge_defaults());
}

// Little or no noise: the noise estimate must not take the scene's texture
// (the fine, sharp mosaic content most of all) for noise, and no trail may
// follow the moving object.
TEST(DenoiseQuality, LittleOrNoNoiseLeavesTheSceneAlone) {
    accel_install_bridge();
    struct Case {
        float read_sigma, shot_gain;
        Content content;
        Motion motion;
    } cases[] = {
        {100.0f, 1.0f, Content::Standard, Motion::MovingObject},
        {0.0f, 0.0f, Content::Standard, Motion::MovingObject},
        {0.0f, 0.0f, Content::Mosaic, Motion::Still},
        {0.0f, 0.0f, Content::Mosaic, Motion::Pan},
        {0.0f, 0.0f, Content::Mosaic, Motion::MovingObject},
    };
    for (const Case &c : cases) {
        for (int mode : {0, 2}) {
            DenoiseCConfig cfg{};
            cfg.temporal_filter_mode = TemporalFilterMode{mode};
            const Gain g = run_scene(c.motion, cfg, c.read_sigma, c.shot_gain, c.content);
            const std::string what = "read sigma " + std::to_string(c.read_sigma) + " content " +
                                     std::to_string(static_cast<int>(c.content)) + " motion " +
                                     std::to_string(static_cast<int>(c.motion)) + " mode " +
                                     std::to_string(mode);
            // Within 20 DN RMS where the input has no noise at all.
            EXPECT_LE(g.edge_denoised, std::max(g.edge_noisy, 400.0)) << what;
            EXPECT_LE(g.mse_denoised, std::max(g.mse_noisy, 400.0)) << what;
        }
    }
    bridge_install(bridge_defaults());
}
