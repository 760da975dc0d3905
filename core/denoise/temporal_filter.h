// CPU temporal filters over a window of Bayer frames aligned by optical flow,
// and the noise estimate of a Bayer frame. They are the reference for the
// compute-device passes (accel/), which share their per-pixel code.
#pragma once

#include <cstdint>

using u16 = std::uint16_t;

struct TemporalFilterParams {
    std::int32_t window_size;  // chosen by the callers; the filters do not read it
    float strength;            // multiplies the noise level to give the range width h
    float noise_sigma;         // 16-bit units; 0 or less asks for an estimate
};

void temporal_filter_default_params(TemporalFilterParams *p);

// Noise level of a Bayer frame from the differences of its two greens; 0 when
// it cannot be measured.
float estimate_noise_sigma(const u16 *frame, std::int32_t width, std::int32_t height);

// Non-local-means style filter. frames[count], flow_x/flow_y[count] (half
// resolution, from the centre to each frame; null leaves a frame out). extra:
// {chroma_boost, flow_sigma, motion_scale} or null for {1.0, 1.5, 3.0}.
void temporal_filter(u16 *out, u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                     std::int32_t centre, std::int32_t width, std::int32_t height,
                     const TemporalFilterParams *params, const float *extra);
void temporal_filter_nlm(u16 *out, u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                         std::int32_t centre, std::int32_t width, std::int32_t height,
                         float strength, float noise_sigma, const float *extra);
// Variance-stabilised bilateral filter with range width h.
void temporal_filter_vst_bilateral(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                   std::int32_t count, std::int32_t centre, std::int32_t width,
                                   std::int32_t height, float noise_sigma, float h);
void temporal_filter_bilateral(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                               std::int32_t count, std::int32_t centre, std::int32_t width,
                               std::int32_t height, float noise_sigma);
