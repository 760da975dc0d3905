// The platform bridge: the functions the core calls to reach the accelerators,
// the ProRes 4444 writer and the application's training-data hooks. The core
// calls the free functions below; they forward through a table that the
// accelerators fill at start-up and that tests replace with fakes. Each
// function's default is the answer of an absent accelerator.
#pragma once

#include <cstdint>

#include "core/denoise/temporal_filter.h"

struct PlatformBridge {
    bool (*metal_tf_available)();
    void (*metal_tf_ensure_ring)(std::int32_t slot_count, std::int32_t width, std::int32_t height);
    u16 *(*metal_tf_ring_frame)(std::int32_t slot);
    u16 *(*metal_tf_ring_denoised)(std::int32_t slot);
    void (*metal_tf_filter_ring)(u16 *out, const std::uint32_t *slot_of,
                                 const std::uint32_t *use_denoised, float **flow_x, float **flow_y,
                                 std::int32_t count, std::int32_t centre, std::int32_t width,
                                 std::int32_t height, const TemporalFilterParams *params);
    void (*metal_tf_filter_ring_vst_bilateral)(u16 *out, const std::uint32_t *slot_of,
                                               const std::uint32_t *use_denoised, float **flow_x,
                                               float **flow_y, std::int32_t count,
                                               std::int32_t centre, std::int32_t width,
                                               std::int32_t height,
                                               const TemporalFilterParams *params);
    void (*metal_tf_filter_frame)(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                  std::int32_t count, std::int32_t centre, std::int32_t width,
                                  std::int32_t height, const TemporalFilterParams *params);
    bool (*ml_denoise_available)();
    void (*ml_denoise_frames)(u16 *out, u16 **frames, std::int32_t count, std::int32_t centre,
                              std::int32_t width, std::int32_t height, float noise_sigma);
    bool (*mps_postfilter_available)();
    void (*mps_postfilter_process)(u16 *frame, std::int32_t width, std::int32_t height,
                                   float blend);
    void (*mps_postfilter_set_subject_protection)(std::int32_t protect_subjects,
                                                  std::int32_t invert_mask, float amount);
    void (*mps_postfilter_reset_smoothing)();
    bool (*postfilter_available)();
    void (*postfilter_process)(u16 *dst, const u16 *src, std::int32_t width, std::int32_t height);
    std::int32_t (*prores444_open)(const char *path, std::int32_t width, std::int32_t height,
                                   float fps);
    std::int32_t (*prores444_write_frame)(const u16 *rgb);
    std::int32_t (*prores444_close)();
    bool (*training_consent_enabled)();
    void (*training_submit_patch)(const u16 *noisy, const u16 *denoised, std::int32_t patch_width,
                                  std::int32_t patch_height, std::int32_t frame_width,
                                  std::int32_t frame_height, std::int32_t patch_x,
                                  std::int32_t patch_y, std::int32_t frame_index,
                                  const char *camera_model, std::int32_t iso, float noise_sigma,
                                  float flow_magnitude);
};

// Every accelerator absent: nothing available, null ring slots, the ML
// denoiser copying the centre frame, the writer refusing to open, no consent.
PlatformBridge bridge_defaults();
// The table in use. Installing is done before any run starts.
const PlatformBridge &bridge_current();
void bridge_install(const PlatformBridge &table);

bool metal_tf_available();
void metal_tf_ensure_ring(std::int32_t slot_count, std::int32_t width, std::int32_t height);
u16 *metal_tf_ring_frame(std::int32_t slot);
u16 *metal_tf_ring_denoised(std::int32_t slot);
// The temporal filters of a window in the accelerator's ring (the run's
// frames) or of frames held by the caller (the preview). params carries the
// strength and the noise; an empty model there is flat at its noise_sigma.
void metal_tf_filter_ring(u16 *out, const std::uint32_t *slot_of, const std::uint32_t *use_denoised,
                          float **flow_x, float **flow_y, std::int32_t count, std::int32_t centre,
                          std::int32_t width, std::int32_t height,
                          const TemporalFilterParams *params);
void metal_tf_filter_ring_vst_bilateral(u16 *out, const std::uint32_t *slot_of,
                                        const std::uint32_t *use_denoised, float **flow_x,
                                        float **flow_y, std::int32_t count, std::int32_t centre,
                                        std::int32_t width, std::int32_t height,
                                        const TemporalFilterParams *params);
void metal_tf_filter_frame(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                           std::int32_t count, std::int32_t centre, std::int32_t width,
                           std::int32_t height, const TemporalFilterParams *params);
bool ml_denoise_available();
void ml_denoise_frames(u16 *out, u16 **frames, std::int32_t count, std::int32_t centre,
                       std::int32_t width, std::int32_t height, float noise_sigma);
bool mps_postfilter_available();
void mps_postfilter_process(u16 *frame, std::int32_t width, std::int32_t height, float blend);
void mps_postfilter_set_subject_protection(std::int32_t protect_subjects, std::int32_t invert_mask,
                                           float amount);
// The next post-filtered frame is not smoothed against any earlier one: a run
// or preview starts with this, so an earlier clip's noise never reaches it.
void mps_postfilter_reset_smoothing();
bool postfilter_available();
void postfilter_process(u16 *dst, const u16 *src, std::int32_t width, std::int32_t height);
std::int32_t prores444_open(const char *path, std::int32_t width, std::int32_t height, float fps);
std::int32_t prores444_write_frame(const u16 *rgb);
// 0 when the movie was completed.
std::int32_t prores444_close();
bool training_consent_enabled();
void training_submit_patch(const u16 *noisy, const u16 *denoised, std::int32_t patch_width,
                           std::int32_t patch_height, std::int32_t frame_width,
                           std::int32_t frame_height, std::int32_t patch_x, std::int32_t patch_y,
                           std::int32_t frame_index, const char *camera_model, std::int32_t iso,
                           float noise_sigma, float flow_magnitude);
