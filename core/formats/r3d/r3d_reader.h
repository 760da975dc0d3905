// R3D and N-RAW clips: recognised by their suffix and refused, since only
// their makers' SDKs decode them.
#pragma once

#include <cstdint>

#include "core/formats/frame_source.h"
#include "core/formats/r3d/r3d_result.h"

struct R3dInfo {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t frame_count;
    float fps;
    std::uint32_t reserved[4];
};
struct R3dReader {
    R3dInfo info;
};
std::int32_t r3d_sdk_available();
std::int32_t r3d_reader_open(R3dReader **reader_out, const char *path);
std::int32_t r3d_reader_get_info(const R3dReader *reader, R3dInfo *info_out);
std::int32_t r3d_reader_read_rgb(R3dReader *reader, std::uint16_t *out);
void r3d_reader_close(R3dReader *reader);
std::int32_t r3d_probe(const char *path);

// The clip as a FrameSource, and its probes by path: the hooks its record in
// the format catalogue names.
std::int32_t frame_source_open_r3d(FrameSource *src, const char *path);
std::int32_t r3d_probe_frame_count(const char *path);
std::int32_t r3d_probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height);
