// The temporal filter of RGB sources: an Anscombe-domain average along the
// optical flow of the luma, one colour plane at a time.
#pragma once

#include <cstdint>

#include "core/denoise/temporal_filter.h"

void rgb_temporal_default_params(TemporalFilterParams *p);
void rgb_to_luma(const u16 *rgb, std::int32_t width, std::int32_t height, u16 *luma);
float rgb_temporal_estimate_noise(const u16 *rgb, std::int32_t width, std::int32_t height);
void rgb_temporal_filter(u16 *out, u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                         std::int32_t centre, std::int32_t width, std::int32_t height,
                         const TemporalFilterParams *p);
void rgb_temporal_filter_channel(u16 *out_plane, u16 **planes, float **flow_x, float **flow_y,
                                 std::int32_t count, std::int32_t centre, std::int32_t width,
                                 std::int32_t height, float s);
