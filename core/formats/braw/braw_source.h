// Blackmagic RAW clips as frame sources: the clip's sample index plus the
// frame decoder.
#pragma once

#include <cstdint>
#include <string>

#include "core/formats/braw/braw_dec.h"
#include "core/formats/braw/braw_result.h"
#include "core/formats/frame_source.h"
#include "core/formats/quicktime/mov_index.h"

// Context of an open Blackmagic RAW source.
struct BrawSource {
    std::string path;
    MovIndex index;
    BrawDecoder decoder;
    std::uint32_t width;  // from the clip's reference frame header
    std::uint32_t height;
};

// A read gives the next frame (width x height samples); -1 past the last
// frame or on any read or decode failure, and nothing advances then.

// The clip as a FrameSource, and its probes by path: the hooks its record in
// the format catalogue names.
std::int32_t frame_source_open_braw(FrameSource *src, const char *path);
std::int32_t braw_source_probe_frame_count(const char *path);
std::int32_t braw_source_probe_dimensions(const char *path, std::uint32_t *width,
                                          std::uint32_t *height);
