/*
 * Fills the table with the core's own functions, some bound by address and some through lambdas
 * that only forward the call.
 */
#include "app/engine/CoreApi.h"

#include "core/denoise/bridge.h"
#include "core/denoise/run_lock.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/ffprobe.h"

CoreApi CoreApi::real() {
    CoreApi api;
    api.denoise_file = &::denoise_file_reported;
    api.denoise_preview_frame = &::denoise_preview_frame;
    api.probe_motion = &::probe_motion;
    api.technique_sweep = &::technique_sweep;
    api.detect_format = [](const char *path) -> std::int32_t { return ::detect_format(path); };
    api.probe_frame_count = &::probe_frame_count;
    api.probe_dimensions = &::probe_dimensions;
    api.probe_camera_metadata = [](const char *path, char *camera, std::int32_t capacity,
                                   std::int32_t *iso) -> std::int32_t {
        return ::probe_camera_metadata(path, camera, capacity, iso);
    };
    api.gpu_available = [] { return ::metal_tf_available(); };
    api.ml_available = [] { return ::ml_denoise_available(); };
    // The core's entries lock this same mutex themselves, so it has to be recursive: a job holding
    // its turn locks it again inside the entry.
    api.run_lock = &core_run_lock();
    return api;
}
