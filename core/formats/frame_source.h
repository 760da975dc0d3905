// The single door to an input clip: format detection, probes by path and the
// FrameSource record through which frames are read in order.
#pragma once

#include <cstdint>

#include "core/formats/io/log_sink.h"
#include "core/formats/source_meta.h"

using InputFormat = std::int32_t;
inline constexpr InputFormat INPUT_FORMAT_UNKNOWN = -1;
inline constexpr InputFormat INPUT_FORMAT_PRORES_RAW_MOV = 0;
inline constexpr InputFormat INPUT_FORMAT_DNG = 1;
inline constexpr InputFormat INPUT_FORMAT_BRAW = 2;
inline constexpr InputFormat INPUT_FORMAT_CRM = 3;
inline constexpr InputFormat INPUT_FORMAT_ARRIRAW = 4;
inline constexpr InputFormat INPUT_FORMAT_MXF = 5;
inline constexpr InputFormat INPUT_FORMAT_R3D = 6;
inline constexpr InputFormat INPUT_FORMAT_CINEFORM = 7;
inline constexpr InputFormat INPUT_FORMAT_ZRAW = 8;

// A caller-owned record describing an open clip. Bayer frames are width x
// height u16 samples, row-major; RGB frames are three such planes R, G, B.
// The reader behind context is the source's own: only its callbacks use it,
// and what others need to know of the clip is in meta.
struct FrameSource {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t frame_count;
    std::uint32_t frame_index;  // frames delivered so far
    std::int32_t format;        // InputFormat of the path, also after a failed open
    std::int32_t is_rgb;
    float fps;  // 0 when the container gives none
    void *context;
    std::int32_t (*read_frame)(FrameSource *src, std::uint16_t *out);
    void (*close)(FrameSource *src);
    std::int32_t (*read_rgb)(FrameSource *src, std::uint16_t *out);
    // Positions the source so the next read delivers frame `index`; null
    // where the clip can only be read in order.
    std::int32_t (*seek)(FrameSource *src, std::uint32_t index);
    // Frames the clip lists after its last one that its file does not hold
    // (a recording cut short): they follow frame_count and cannot be read.
    std::uint32_t missing_frames;
    SourceMeta meta;
};

// What the frame_source_* calls return. BAD_FRAME is a frame the clip indexes
// but that cannot be read or decoded: the source has passed over it, so the
// next read gives the next frame. Any other failure ends the clip.
using FrameSourceResult = std::int32_t;
enum : FrameSourceResult {
    FRAME_SOURCE_OK = 0,
    FRAME_SOURCE_ERR = -1,  // no clip, the end of it, or a request it cannot serve
    FRAME_SOURCE_BAD_FRAME = -2,
};

// What an open step hands the record: the clip's size, frame count and rate
// (0 when the container gives none), its reader as context and the reader's
// callbacks; a planar RGB clip passes read_rgb and no read_frame.
void frame_source_attach(FrameSource *src, std::uint32_t width, std::uint32_t height,
                         std::uint32_t frame_count, float fps, void *context,
                         std::int32_t (*read_frame)(FrameSource *src, std::uint16_t *out),
                         void (*close)(FrameSource *src),
                         std::int32_t (*read_rgb)(FrameSource *src, std::uint16_t *out) = nullptr);

InputFormat detect_format(const char *path);

// 0, or -1 with nothing left open and the record zero apart from format;
// error (when set) then holds -1 and why the clip cannot be read: what the
// file says of itself (a movie of another codec, an empty file) or the file
// system's reason.
std::int32_t frame_source_open(FrameSource *src, const char *path, RunError *error = nullptr);
std::int32_t frame_source_read(FrameSource *src, std::uint16_t *out);
std::int32_t frame_source_read_rgb(FrameSource *src, std::uint16_t *out);
void frame_source_close(FrameSource *src);
// 0 when the next read delivers frame index (frame_index is then index); -1
// when the source cannot seek or index lies past the clip, the position
// unchanged.
std::int32_t frame_source_seek(FrameSource *src, std::uint32_t index);

std::int32_t probe_frame_count(const char *path);
std::int32_t probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height);
std::int32_t probe_wb_gains(const char *path, float *r_over_g, float *b_over_g);

// The DNG source's bit depth, CFA pattern code and first frame file (from
// its meta); -1 for a source that is not a CinemaDNG sequence.
std::int32_t frame_source_dng_info(const FrameSource *src, std::uint32_t *bits_per_sample,
                                   std::uint32_t *cfa_pattern, const char **first_file);
