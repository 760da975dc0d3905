// What a Bayer run will do, decided before its first frame is filtered: the
// frames it covers, the filter's parameters, the window and the post-filter's
// blends. Plain values, worked out from the configuration and a few facts of
// the clip, so every rule can be checked without a source.
#pragma once

#include "core/denoise/denoise.h"
#include "core/denoise/temporal_filter.h"

// At most this many frames are held for one frame's filter.
inline constexpr int kMaxHeldFrames = 16;

struct RunPlan {
    int start = 0, end = 0, total = 0;  // the clip's frames [start, end) the run writes
    TemporalFilterParams params{};
    float spatial = 0;  // the wavelet stage's strength; 0 leaves it out
    TemporalFilterMode mode = TemporalFilterMode::Nlm;
    int window = 0;  // frames held for each frame's filter
    int slots = 0;   // the ring: the window and the frame read ahead
    int half = 0;
    // The post-filter: on, its first blend and, when it runs twice, the second.
    bool cnn_on = false;
    float blend1 = 0.9f, blend2 = 0.4f;
    bool two_pass = false;
};

// The range, the filter's parameters and the window for a clip of
// `frame_count` frames; `postfilter_present` says whether a post-filter can
// run here.
RunPlan plan_run(const DenoiseCConfig &cfg, int frame_count, bool postfilter_present);

// The post-filter's blends once the clip's noise level is known
// (plan.params.noise_sigma).
void plan_blends(RunPlan &plan, const DenoiseCConfig &cfg, bool postfilter_present);

// The centre of the window for the run's frame i (0-based in the range) when
// `held` frames are held: frames near either end of the range sit off the
// window's middle.
int plan_window_centre(const RunPlan &plan, int i, int held);
