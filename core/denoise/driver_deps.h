// TEMPORARY: declarations of the building blocks the driver uses, until the
// modules that define them land on this branch.
#pragma once

#include <cstdint>

#include "core/formats/cineform_writer.h"
#include "core/formats/exr_writer.h"

using i32 = std::int32_t;
using u16 = std::uint16_t;

void bin_green_half(const u16 *frame, i32 width, i32 height, u16 *half);
void bilateral_prefilter(u16 *image, i32 width, i32 height, float sigma);
i32 vision_optical_flow(const u16 *from, const u16 *to, i32 width, i32 height, float *flow_x,
                        float *flow_y);
float flow_centre_weight(float **flow_x, float **flow_y, i32 count, i32 centre, i32 half_width,
                         i32 half_height, float *mean_out);
struct TemporalFilterParams {
    i32 window_size;
    float strength;
    float noise_sigma;
};
void temporal_filter_default_params(TemporalFilterParams *p);
float estimate_noise_sigma(const u16 *frame, i32 width, i32 height);
u16 *dark_frame_load(const char *path, i32 width, i32 height);
void dark_frame_free(u16 *dark);
i32 dark_frame_auto_estimate(const char *path, u16 *map, std::uint32_t *count);
void dark_frame_subtract(u16 *frame, const u16 *dark, i32 width, i32 height);
struct HotPixelList;
HotPixelList *hotpixel_profile_load(const char *path, i32 iso);
void hotpixel_profile_free(HotPixelList *list);
void hotpixel_apply(const HotPixelList *list, u16 *frame, i32 width, i32 height);
void spatial_wavelet_denoise(u16 *frame, i32 width, i32 height, float noise_sigma, float strength);
void bayer_unsharp_mask(u16 *frame, i32 width, i32 height, float amount, float noise_sigma);
void collect_training_patches(const u16 *noisy, const u16 *denoised, i32 width, i32 height,
                              i32 frame_index, const char *camera_model, i32 iso,
                              float noise_sigma, float flow_magnitude);
i32 set_frame_header_from_mov(const char *source_path);
std::int64_t prores_raw_encode_frame(const u16 *frame, std::uint32_t width, i32 height,
                                     std::uint8_t *out, std::uint64_t out_capacity);
i32 probe_camera_metadata(const char *path, char *camera, i32 camera_size, std::uint32_t *iso);
void temporal_filter_nlm(u16 *out, u16 **frames, float **flow_x, float **flow_y, i32 count,
                         i32 centre, i32 width, i32 height, float strength, float noise_sigma,
                         const float *extra);
void temporal_filter_vst_bilateral(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                   i32 count, i32 centre, i32 width, i32 height,
                                   float noise_sigma, float h);
void temporal_filter_bilateral(u16 *out, u16 **frames, float **flow_x, float **flow_y, i32 count,
                               i32 centre, i32 width, i32 height, float noise_sigma);
