// The run's plan from its configuration, with no source: the window a clip's
// length and motion allow, where each frame sits in its window, and the
// post-filter's blends.
#include <gtest/gtest.h>

#include "core/denoise/run_plan.h"
#include "tests/fixtures/log_capture.h"

TEST(RunPlan, WindowFollowsTheClipTheMotionAndTheRing) {
    struct Case {
        int window, frames, start, end;
        float motion;
        int held, first, total;
    } cases[] = {
        {15, 100, 0, 0, 0.0f, 15, 0, 100},  // the configured window
        {0, 100, 0, 0, 0.0f, 15, 0, 100},   // unset: the default
        {15, 100, 0, 0, 3.0f, 9, 0, 100},   // a fast clip holds fewer frames
        {15, 4, 0, 0, 0.0f, 4, 0, 4},       // never more than the clip has
        {31, 100, 0, 0, 0.0f, kMaxHeldFrames, 0, 100},
        {15, 100, 10, 14, 0.0f, 4, 10, 4},  // a trimmed range
    };
    for (const Case &c : cases) {
        DenoiseCConfig cfg{};
        cfg.window_size = c.window;
        cfg.motion_avg = c.motion;
        cfg.start_frame = c.start;
        cfg.end_frame = c.end;
        testkit::LogCapture captured;
        const RunPlan p = plan_run(cfg, c.frames, false);
        captured.take();
        EXPECT_EQ(p.window, c.held) << c.window << " " << c.frames << " " << c.motion;
        EXPECT_EQ(p.slots, p.window + 1);
        EXPECT_EQ(p.half, p.window / 2);
        EXPECT_EQ(p.start, c.first);
        EXPECT_EQ(p.total, c.total);
    }
}

TEST(RunPlan, FramesNearTheEndsSitOffTheWindowsMiddle) {
    DenoiseCConfig cfg{};
    cfg.window_size = 5;
    testkit::LogCapture captured;
    const RunPlan p = plan_run(cfg, 10, false);
    captured.take();
    const int expected[10] = {0, 1, 2, 2, 2, 2, 2, 2, 3, 4};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(plan_window_centre(p, i, 5), expected[i]) << i;
    // While fewer frames are held (the first window of a short read), the
    // centre stays inside what is held.
    EXPECT_EQ(plan_window_centre(p, 9, 3), 2);
}

TEST(RunPlan, PostFilterBlendsFollowTheNoiseAndMotion) {
    struct Case {
        float sigma, motion;
        bool use_cnn, present;
        float blend1, blend2;
        bool two_pass, on;
    } cases[] = {
        {50, 0, true, true, 0.9f, 0.4f, false, true},
        {130, 0, true, true, 0.95f, 0.3f + 0.2f * 10 / 60, true, true},
        {500, 0, true, true, 1.0f, 0.5f, true, true},
        {50, 5, true, true, 0.9f, 0.4f, true, true},  // fast motion: two passes
        {50, 0, true, false, 0.9f, 0.4f, false, false},
        {50, 0, false, true, 0.9f, 0.4f, false, false},
    };
    for (const Case &c : cases) {
        DenoiseCConfig cfg{};
        cfg.use_cnn_postfilter = c.use_cnn;
        cfg.motion_avg = c.motion;
        RunPlan p;
        p.params.noise_sigma = c.sigma;
        testkit::LogCapture captured;
        plan_blends(p, cfg, c.present);
        // The blends are told only where the post-filter runs.
        EXPECT_EQ(captured.take().find("CNN blend") != std::string::npos, c.on) << c.sigma;
        EXPECT_FLOAT_EQ(p.blend1, c.blend1) << c.sigma;
        EXPECT_FLOAT_EQ(p.blend2, c.blend2) << c.sigma;
        EXPECT_EQ(p.two_pass, c.two_pass) << c.sigma << " " << c.motion;
        EXPECT_EQ(p.cnn_on, c.on);
    }
}
