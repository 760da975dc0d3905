// ZRAW: QuickTime-structured clips whose video track has "zraw" samples, each
// a frame of rows of entropy-coded 64-sample groups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/formats/io/file_io.h"

struct ZrawInfo {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t frame_count;
    float fps;  // 0 when unknown
    std::uint32_t bit_depth;
    std::uint32_t reserved;
};

inline constexpr std::uint64_t kZrawNoOffset = UINT64_MAX;

struct ZrawDecoder {
    InputFile file;
    std::string path;
    ZrawInfo info;
    std::uint32_t sample_count;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint64_t> offsets;  // kZrawNoOffset where the chunk table gives none
    float timescale;
};

// 0 and a decoder in out; -1 null argument, or a file that cannot be opened or
// read; -2 an extension other than .mov/.mp4/.zraw, no moov, or no usable
// "zraw" video track (one with a frame size); -3 allocation. Nothing stays
// open on failure.
std::int32_t zraw_dec_open(ZrawDecoder **out, const char *path);
std::int32_t zraw_dec_get_info(const ZrawDecoder *dec, ZrawInfo *out);
// Frame n into width x height samples. 0; -1 bad argument, out of range, no
// offset or short read; -2 a frame under 64 bytes; -3 allocation; -4 an
// encrypted frame.
std::int32_t zraw_dec_read_frame(ZrawDecoder *dec, std::int32_t n, std::uint16_t *out);
void zraw_dec_close(ZrawDecoder *dec);

// Decodes one frame's bytes (header included). The codes of zraw_dec_read_frame.
std::int32_t zraw_decode_frame(const std::uint8_t *frame, std::uint64_t size, std::uint32_t width,
                               std::uint32_t height, std::uint32_t bit_depth, std::uint16_t *out);
