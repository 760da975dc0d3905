// ARRIRAW: the 4096-byte frame header, the 12- and 13-bit unpackers and the
// reader of a folder of ".ari" frames (one frame per file). The MXF reader
// shares the header parser and the unpackers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/formats/arri/arri_result.h"
#include "core/formats/frame_source.h"
#include "core/formats/source_meta.h"

inline constexpr std::uint32_t kAriHeaderBytes = 4096;
inline constexpr std::uint32_t kAriMaxDimension = 16384;

// How the sensor's colours sit in the stored mosaic (top-left 2x2 cell).
enum AriMosaic : std::uint32_t {
    ARI_MOSAIC_GRBG = 0,  // ALEXA, XT, SXT, Plus 4:3, Mini, AMIRA
    ARI_MOSAIC_GBRG = 1,  // ALEXA LF, Mini LF, ALEXA 65
};

struct AriHeader {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t bit_depth;    // 12 or 13
    std::uint32_t data_offset;  // the header size: image data starts there
    std::uint32_t data_size;
    std::uint32_t wb_kelvin;
    std::uint32_t exposure_index;
    char camera[64];
    char software[64];
    std::uint32_t mosaic;        // AriMosaic
    std::uint32_t known_camera;  // 0 when the mosaic is a guess
};

// 0, or -2 for a wrong magic, a header size below 4096, a width or height
// outside 1..16384 or an odd width (out is zeroed first).
std::int32_t ari_parse_header(const std::uint8_t header[kAriHeaderBytes], AriHeader *out);
// Reads and parses the first 4096 bytes of a file: -1 when it cannot be
// opened or is shorter, else the parse result.
std::int32_t ari_read_header_file(const char *path, AriHeader *out);

// Bytes of image data the header's samples need.
std::uint64_t ari_frame_bytes(const AriHeader *header);
// Checks that a frame's data lies inside `available` bytes (a file or an
// element) and is large enough for its samples; how many bytes of it to read.
// -1 when it does not fit.
std::int32_t ari_data_extent(const AriHeader *header, std::uint64_t available,
                             std::uint64_t *read_bytes);

// Unpacks width x height samples as stored (rows of `stride` samples),
// left-justified to 16 bits. 0; -1 when the data is shorter than the samples
// need, the stride is below the width or an argument is null (out untouched).
std::int32_t ari_unpack(const std::uint8_t *data, std::uint64_t size, const AriHeader *header,
                        std::uint16_t *out, std::int32_t stride);
// As ari_unpack, then re-phased to RGGB by the header's mosaic: GRBG moves
// one column left, GBRG one row up, and the column or row that runs out
// repeats the nearest one of its colours.
std::int32_t ari_unpack_rggb(const std::uint8_t *data, std::uint64_t size, const AriHeader *header,
                             std::uint16_t *out, std::int32_t stride);

struct AriReader {
    std::string folder;
    std::vector<std::string> paths;   // frame files in natural order
    std::vector<std::uint32_t> gaps;  // numbers the sequence lacks (dir_list.h)
    std::int32_t width;
    std::int32_t height;
    std::int32_t bit_depth;
    std::int32_t frame_count;
    std::int32_t next_frame;
    AriHeader first;                // header of the reference frame (folder_clip.h)
    std::vector<std::uint8_t> buf;  // image data of the frame being read
};

// A single ".ari" file opens its whole folder. 0 or -1.
std::int32_t ari_reader_open(AriReader *reader, const char *path);
// The next frame, RGGB, width x height samples. 0, FRAME_SOURCE_BAD_FRAME for a
// frame file that cannot be read (passed over), or -1 at the end.
std::int32_t ari_reader_read_frame(AriReader *reader, std::uint16_t *out);
void ari_reader_close(AriReader *reader);

// What a clip's first frame header tells of the camera: its name and
// exposure index.
void ari_header_meta(const AriHeader &first, SourceMeta *meta);

// The line that announces an open clip ("<prefix>: <verb>N frames, WxH,
// D-bit, camera=..., EI=..., WB=...K"), then a line naming a camera whose
// mosaic is not known (read as GRBG).
void ari_report_clip(const char *prefix, const char *verb, std::int32_t frames,
                     const AriHeader *header);

// The clip as a FrameSource, and its probes by path: the hooks its record in
// the format catalogue names.
std::int32_t frame_source_open_ari(FrameSource *src, const char *path);
std::int32_t ari_probe_frame_count(const char *path);
std::int32_t ari_probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height);
// Whether a folder's frame files are ARRIRAW (".ari") rather than DNG.
bool folder_holds_ari_frames(const char *path);
