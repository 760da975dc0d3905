// The whole Bayer run with the real filters on the compute device, measured
// against the clean frames of the synthetic scene.
#include <gtest/gtest.h>

#include "accel/accel_bridge.h"
#include "core/denoise/bridge.h"
#include "tests/fixtures/scene_run.h"
#include "tests/fixtures/synthetic_scene.h"

using namespace testkit;

namespace {

struct Gain {
    double noisy, denoised;
    double edge_noisy, edge_denoised;  // mean squared error near the moving object's edge
};

Gain run_scene(Motion motion, DenoiseCConfig cfg) {
    SceneParams p;
    p.width = 256;
    p.height = 192;
    p.frames = 12;
    p.motion = motion;
    SceneClip clip = make_scene(p);
    std::vector<std::vector<std::uint16_t>> out;
    testing::internal::CaptureStderr();
    const DenoiseResult rc = denoise_scene(clip, cfg, &out);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, DENOISE_OK) << log;
    EXPECT_EQ(out.size(), clip.noisy.size());
    Gain g{0, 0, 0, 0};
    for (std::size_t i = 0; i < out.size(); ++i) {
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

// Default settings (estimated noise, window 15): floors measured on the first
// working build and kept.
TEST(DenoiseQuality, DefaultSettingsGainOverTheNoisyClip) {
    accel_install_bridge();
    struct Case {
        Motion motion;
        int mode;
        double min_gain_db;
    } cases[] = {
        {Motion::Still, 0, 8.0}, {Motion::Still, 2, 5.0},        {Motion::Pan, 0, 2.5},
        {Motion::Pan, 2, 1.2},   {Motion::MovingObject, 0, 5.0}, {Motion::MovingObject, 2, 3.5},
    };
    for (const Case &c : cases) {
        DenoiseCConfig cfg{};
        cfg.temporal_filter_mode = c.mode;
        const Gain g = run_scene(c.motion, cfg);
        EXPECT_GE(g.denoised - g.noisy, c.min_gain_db)
            << "motion " << static_cast<int>(c.motion) << " mode " << c.mode;
        // No ghost with the default filter: near the moving object's edge the
        // error stays within the noisy input's. (The bilateral filter has no
        // patch test and trails the object where the flow blurs across its
        // edge; the quality harness reports that figure.)
        if (c.motion == Motion::MovingObject && c.mode == 0) {
            EXPECT_LT(g.edge_denoised, 1.1 * g.edge_noisy);
        }
    }
    bridge_install(bridge_defaults());
}
