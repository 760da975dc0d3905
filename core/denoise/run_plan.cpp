/*
 * Turns a configuration and a few facts of the clip into the numbers a run follows. plan_run comes
 * first and fixes the range, parameters and window. plan_blends reads params.noise_sigma, so the
 * clip's level must be in the plan by then. plan_window_centre is asked per output frame and
 * leaves the plan unchanged.
 */
#include "core/denoise/run_plan.h"

#include <algorithm>
#include <cstdio>

#include "core/denoise/run_params.h"
#include "core/formats/io/log_sink.h"

RunPlan plan_run(const DenoiseCConfig &cfg, int frame_count, bool postfilter_present) {
    RunPlan p;
    const TrimRange t = denoise_trim_range(cfg, frame_count);
    p.start = t.start;
    p.end = t.end;
    p.total = t.total;
    if (p.start > 0 || p.end < frame_count)
        CG_LOG_INFO("denoise_core: trim range [%d, %d) — %d of %d frames", p.start, p.end, p.total,
                    frame_count);

    temporal_filter_default_params(&p.params);
    p.params.window_size = denoise_window(cfg);
    p.params.strength = denoise_strength(cfg);
    p.params.noise_sigma = cfg.noise_sigma;
    p.spatial = cfg.spatial_strength;
    p.mode = cfg.temporal_filter_mode;
    if (cfg.use_cnn_postfilter && p.spatial > 0 && postfilter_present) {
        CG_LOG_INFO("denoise_core: spatial OFF (CNN active, shadow texture protection)");
        p.spatial = 0;
    }
    // Clamped before window, slots and half are derived from it: 3 pixels of motion turn a window
    // of 15 into 9, hence 10 slots and a half of 4 on a long clip.
    const int limit = denoise_motion_window(p.params.window_size, cfg.motion_avg);
    if (limit < p.params.window_size) {
        CG_LOG_INFO("denoise_core: motion=%.1f px → auto-clamped window %d → %d", cfg.motion_avg,
                    p.params.window_size, limit);
        p.params.window_size = limit;
    }
    p.window = std::min({p.params.window_size, p.total, kMaxHeldFrames});
    p.slots = p.window + 1;
    p.half = p.window / 2;
    return p;
}

void plan_blends(RunPlan &p, const DenoiseCConfig &cfg, bool postfilter_present) {
    const float s = p.params.noise_sigma;
    p.blend1 = 0.9f;
    p.blend2 = 0.4f;
    p.two_pass = false;
    // Both ramps end at a noise of 180. At 150, blend1 is 0.9 + 0.1 * 0.7 = 0.97 and blend2 is 0.3
    // + 0.2 * 0.5 = 0.4.
    if (s > 80) p.blend1 = 0.9f + 0.1f * std::min((s - 80) / 100.0f, 1.0f);
    if (s > 120) {
        p.blend2 = 0.3f + 0.2f * std::min((s - 120) / 60.0f, 1.0f);
        p.two_pass = true;
    }
    if (cfg.motion_avg > 4) p.two_pass = true;
    p.cnn_on = cfg.use_cnn_postfilter && postfilter_present;
    // The blends are said only for a run whose post-filter runs.
    if (!p.cnn_on) return;
    CG_LOG_INFO("denoise_core: noise=%.0f → CNN blend=%.2f%s", s, p.blend1,
                s > 120 ? " (2-pass)" : " (1-pass)");
    if (s > 120) CG_LOG_INFO("denoise_core: CNN pass2 blend=%.2f", p.blend2);
    if (cfg.motion_avg > 0)
        CG_LOG_INFO("denoise_core: motion=%.1f px → CNN blend=%.2f%s", cfg.motion_avg, p.blend1,
                    p.two_pass ? " (2-pass)" : "");
}

// With a window of 7 over 20 frames, frame 18 gets 7 - 20 + 18 = 5; were only 4 frames held, the
// last clamp would give 3.
int plan_window_centre(const RunPlan &p, int i, int held) {
    int c;
    if (i < p.half)
        c = i;
    else if (i < p.total - p.half)
        c = p.half;
    else
        c = p.window - p.total + i;
    c = std::max(c, 0);
    return std::min(c, held - 1);
}
