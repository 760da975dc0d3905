// The processing core's run interface: the configuration record, result
// codes and entry functions that the application layer calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/formats/output_formats.h"

struct DenoiseCConfig {
    std::int32_t window_size;
    float strength;
    float noise_sigma;
    float spatial_strength;
    std::int32_t use_ml;
    const char *dark_frame_path;
    std::int32_t auto_dark_frame;
    const char *hotpixel_profile_path;
    std::int32_t detected_iso;
    std::int32_t use_cnn_postfilter;
    std::int32_t protect_subjects;
    std::int32_t invert_mask;
    float motion_avg;
    std::int32_t start_frame;
    std::int32_t end_frame;
    std::int32_t temporal_filter_mode;
    std::int32_t output_format;
    std::int32_t collect_training_data;
};

using DenoiseResult = std::int32_t;
inline constexpr DenoiseResult DENOISE_OK = 0;
inline constexpr DenoiseResult DENOISE_ERR_INPUT = -1;
inline constexpr DenoiseResult DENOISE_ERR_OUTPUT = -2;
inline constexpr DenoiseResult DENOISE_ERR_ALLOC = -3;
inline constexpr DenoiseResult DENOISE_ERR_WRITE = -4;
inline constexpr DenoiseResult DENOISE_CANCELLED = -5;

// The codes of DenoiseCConfig::output_format (OUTPUT_FORMAT_*).
using DenoiseOutputFormat = OutputFormat;

using TemporalFilterMode = std::int32_t;
inline constexpr TemporalFilterMode TEMPORAL_MODE_NLM = 0;
inline constexpr TemporalFilterMode TEMPORAL_MODE_VST_BILATERAL = 2;

// Called before each frame with (frame within the range, frames in the range);
// a non-zero result cancels the run.
using DenoiseProgressCallback = int (*)(int frame, int total, void *user);
// Called after each measured pair; a non-zero result stops the probe.
using MotionProbeProgressCallback = int (*)(int pair, int pairs, void *ctx, float mean_flow);

DenoiseResult denoise_file(const char *input_path, const char *output_path,
                           const DenoiseCConfig *cfg, DenoiseProgressCallback progress, void *user);
std::int32_t denoise_preview_frame(const char *input_path, std::int32_t frame_index,
                                   const DenoiseCConfig *cfg, const char *output_mov_path);
std::int32_t probe_motion(const char *input_path, float *median_out, float *max_out,
                          MotionProbeProgressCallback progress, void *ctx);
std::int32_t technique_sweep(const char *input_path, std::int32_t centre_frame,
                             const DenoiseCConfig *cfg);

// The folder the technique sweep writes its dumps into (per user, made on
// first use), ending in "/".
std::string technique_sweep_output_dir();

// The user-facing text of a run result.
const char *denoise_result_message(DenoiseResult code, char *buf, std::size_t buf_size);
