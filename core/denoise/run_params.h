// The rules that turn a run's configuration into what it uses, one place for
// each: the trim range, the noise level's floor and the window a measured
// motion allows. The Bayer and RGB runs, the preview and the technique sweep
// share them (the strength and window defaults are in denoise.h).
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/denoise/denoise.h"

// The frames [start, end) a run covers; the whole clip when the configured
// range is unset or empty.
struct TrimRange {
    int start = 0, end = 0, total = 0;
};
inline TrimRange denoise_trim_range(const DenoiseCConfig &cfg, int frame_count) {
    const int start = std::max(cfg.start_frame, 0);
    const int end = cfg.end_frame < 1 ? frame_count : std::min(cfg.end_frame, frame_count);
    TrimRange t;
    t.start = start < end ? start : 0;
    t.end = start < end ? end : frame_count;
    t.total = t.end - t.start;
    return t;
}

// The least noise level the filters are given: an estimate of 0 (a clean or
// constant frame) would make the filters' range width h zero.
inline constexpr float DENOISE_MIN_NOISE_SIGMA = 1.0f;
inline float denoise_noise_floor(float sigma) {
    return sigma > 0.0f ? sigma : DENOISE_MIN_NOISE_SIGMA;
}

// The largest window a clip moving by motion_avg pixels per frame is filtered
// with (the configured window when no motion was measured).
inline std::int32_t denoise_motion_window(std::int32_t window, float motion_avg) {
    if (!(motion_avg > 0)) return window;
    const std::int32_t limit = motion_avg < 2 ? 15 : (motion_avg < 5 ? 9 : 5);
    return std::min(window, limit);
}
