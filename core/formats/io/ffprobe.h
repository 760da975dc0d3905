// What ffprobe (tool_paths.h) tells of any movie by its path: the generic
// probes a format record or the application uses where the container holds
// no answer that a reader of ours parses. Each call runs ffprobe as a child
// process with an argument list and a time-out.
#pragma once

#include <cstdint>

using FfprobeResult = std::int32_t;
enum : FfprobeResult {
    FFPROBE_OK = 0,
    FFPROBE_ERR = -1,  // no path, ffprobe cannot be started, or it gives no answer
};

// Packets of the first video stream, or FFPROBE_ERR.
std::int32_t ffprobe_frame_count(const char *path);
// 0 and the first video stream's size, or FFPROBE_ERR.
std::int32_t ffprobe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height);

// The camera's make and model joined by a space (or whichever is known) in
// camera (at most camera_size - 1 characters, terminated) and its ISO (0 when
// unknown), from the container's tags. FFPROBE_ERR only when ffprobe cannot
// be started.
std::int32_t probe_camera_metadata(const char *path, char *camera, std::int32_t camera_size,
                                   std::uint32_t *iso);
inline std::int32_t probe_camera_metadata(const char *path, char *camera, std::int32_t camera_size,
                                          std::int32_t *iso) {
    std::uint32_t v = 0;
    const std::int32_t rc = probe_camera_metadata(path, camera, camera_size, &v);
    *iso = static_cast<std::int32_t>(v);
    return rc;
}
