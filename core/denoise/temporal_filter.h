// CPU temporal filters over a window of Bayer frames aligned by optical flow,
// and the noise estimate of a Bayer frame. They are the reference for the
// compute-device passes (accel/), which share their per-pixel code.
#pragma once

#include <cstdint>

#include "core/denoise/noise_model.h"

using u16 = std::uint16_t;

struct TemporalFilterParams {
    std::int32_t window_size;  // chosen by the callers; the filters do not read it
    float strength;            // how far a candidate may differ, as a multiple of the noise
    float noise_sigma;         // 16-bit units; 0 or less asks for an estimate
    // The noise by brightness. Empty: flat at noise_sigma, or, when that is
    // not above 0 either, estimated from the centre frame.
    NoiseModel noise;
    // When set, the non-local-means filter fills it with how many samples
    // beside the centre's own it averaged at each cell (width / 2 by
    // height / 2, row by row; 0 where the centre passes on unfiltered;
    // tmerge::merge_rows): what the spatial stage still has to do there.
    float *support = nullptr;
};

// The noise of a window, as runs and previews settle it: measured between
// the centre and its neighbours (aligned by their flow) or in the centre
// frame alone, whichever shows less; scaled to `configured_sigma` when that is
// above 0 (clip_noise). *sigma_out gets its level.
NoiseModel temporal_window_noise(u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                                 std::int32_t centre, std::int32_t width, std::int32_t height,
                                 float configured_sigma, float *sigma_out);

// The noise model a filter of the window centred on `centre` works with.
NoiseModel temporal_filter_noise(const TemporalFilterParams &p, const u16 *centre,
                                 std::int32_t width, std::int32_t height);

void temporal_filter_default_params(TemporalFilterParams *p);

// Noise level of a Bayer frame from the differences of its two greens; 0 when
// it cannot be measured.
float estimate_noise_sigma(const u16 *frame, std::int32_t width, std::int32_t height);

// Non-local-means style filter (core/denoise/temporal_merge.h). frames[count],
// flow_x/flow_y[count] (half resolution, from the centre to each frame; null
// leaves a frame out). Null params: temporal_filter_default_params.
void temporal_filter(u16 *out, u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                     std::int32_t centre, std::int32_t width, std::int32_t height,
                     const TemporalFilterParams *params);
void temporal_filter_nlm(u16 *out, u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                         std::int32_t centre, std::int32_t width, std::int32_t height,
                         float strength, float noise_sigma);
// Variance-stabilised bilateral filter (core/denoise/temporal_vst.h), with
// the same parameters as temporal_filter.
void temporal_filter_vst(u16 *out, u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                         std::int32_t centre, std::int32_t width, std::int32_t height,
                         const TemporalFilterParams *params);
// The same at noise level noise_sigma (0: estimated) with range width h (1
// nominal).
void temporal_filter_vst_bilateral(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                   std::int32_t count, std::int32_t centre, std::int32_t width,
                                   std::int32_t height, float noise_sigma, float h);
void temporal_filter_bilateral(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                               std::int32_t count, std::int32_t centre, std::int32_t width,
                               std::int32_t height, float noise_sigma);
