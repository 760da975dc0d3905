// The processing core's entry points as one table, so the engine and the
// services reach the core through a value they are given: the real core by
// default, a scripted fake in tests. Every entry keeps the core's own
// signature and contract.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "core/denoise/denoise.h"

struct CoreApi {
    // denoise_file_reported: report (may be null) receives the frames the run
    // replaced.
    std::function<DenoiseResult(const char *input, const char *output, const DenoiseCConfig *cfg,
                                DenoiseProgressCallback progress, void *user,
                                DenoiseRunReport *report)>
        denoise_file;
    std::function<std::int32_t(const char *input, std::int32_t frame, const DenoiseCConfig *cfg,
                               const char *output_mov)>
        denoise_preview_frame;
    std::function<std::int32_t(const char *input, float *median, float *max,
                               MotionProbeProgressCallback progress, void *ctx)>
        probe_motion;
    std::function<std::int32_t(const char *input, std::int32_t centre, const DenoiseCConfig *cfg)>
        technique_sweep;
    // InputFormat of a file or folder; -1 when unknown.
    std::function<std::int32_t(const char *path)> detect_format;
    std::function<std::int32_t(const char *path)> probe_frame_count;
    std::function<std::int32_t(const char *path, std::uint32_t *width, std::uint32_t *height)>
        probe_dimensions;
    // Camera "make model" into camera (capacity bytes, terminated) and the ISO.
    std::function<std::int32_t(const char *path, char *camera, std::int32_t capacity,
                               std::int32_t *iso)>
        probe_camera_metadata;
    // Whether the shared GPU temporal filter and the ML denoiser exist.
    std::function<bool()> gpu_available;
    std::function<bool()> ml_available;
    // The lock the entry points above take for their whole run, so that a
    // job can wait for its turn where it can say so (CoreTurn). Null: the
    // entries never wait for each other.
    std::recursive_mutex *run_lock = nullptr;

    // The table of the real core.
    static CoreApi real();
};
