// ZRAW clips: QuickTime-structured files whose video track has "zraw"
// samples. The reader finds the track, indexes its frames and hands each
// frame's bytes to the codec (zraw_dec).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/formats/frame_source.h"
#include "core/formats/io/file_io.h"
#include "core/formats/zraw/zraw_result.h"

struct ZrawInfo {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t frame_count;
    float fps;  // 0 when unknown
    std::uint32_t bit_depth;
    std::uint32_t reserved;
};

inline constexpr std::uint64_t kZrawNoOffset = UINT64_MAX;

struct ZrawReader {
    InputFile file;
    std::string path;
    ZrawInfo info;
    std::uint32_t sample_count;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint64_t> offsets;  // kZrawNoOffset where the chunk table gives none
    float timescale;
};

// 0 and a reader in out; -1 null argument, or a file that cannot be opened or
// read; -2 an extension other than .mov/.mp4/.zraw, no moov, or no usable
// "zraw" video track (one with a frame size); -3 allocation. Nothing stays
// open on failure.
std::int32_t zraw_reader_open(ZrawReader **out, const char *path);
std::int32_t zraw_reader_get_info(const ZrawReader *reader, ZrawInfo *out);
// Frame n into width x height samples. 0; -1 bad argument, out of range, no
// offset or short read; the codec's codes for the frame's bytes.
std::int32_t zraw_reader_read_frame(ZrawReader *reader, std::int32_t n, std::uint16_t *out);
void zraw_reader_close(ZrawReader *reader);

// The clip as a FrameSource, and its probes by path: the hooks its record in
// the format catalogue names.
std::int32_t frame_source_open_zraw(FrameSource *src, const char *path);
std::int32_t zraw_probe_frame_count(const char *path);
std::int32_t zraw_probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height);
