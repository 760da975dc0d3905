// Blackmagic RAW frame encoder: codes a 12-bit Bayer frame with the header,
// tile layout and quantisers of a source clip's frame, so the output looks to
// its readers like the source. Shares its tables and reconstruction arithmetic
// with the decoder (braw_dec.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/formats/braw/braw_result.h"

// The parameters of a source frame that every output frame carries over.
struct BrawFrameTemplate {
    std::uint32_t width;  // frame size given by the caller
    std::uint32_t height;
    std::uint32_t version;
    std::uint32_t qscale;
    std::uint32_t luma_dc_floor;
    std::uint32_t chroma_dc_floor;
    std::uint32_t tile_columns;
    std::uint32_t tile_rows;
    std::uint32_t tile_height;
    std::uint32_t column_width[256];
    std::uint16_t luma_quant[64];
    std::uint16_t chroma_quant[32];
    std::uint8_t header[256];  // the first bytes of the source frame
    std::int32_t header_len;   // at most 256
    std::uint8_t chunk[120];   // the bytes after the source's "braw" tag and size
    std::int32_t chunk_len;    // 120
};

struct BrawEncoder {
    BrawFrameTemplate tmpl;
    std::uint32_t ready;
    std::uint32_t tile_columns;
    std::uint32_t tile_rows;
    std::uint32_t tile_height;
    std::uint32_t column_width[256];
    std::uint32_t column_x[257];
    std::uint32_t luma_mult[64];
    std::uint32_t chroma_mult[32];
    double col8[8][8];  // forward transforms
    double row8[8][8];
    double col4[4][4];
};

// Every output frame is laid out with its braw chunk at this offset.
inline constexpr std::size_t BRAW_ENC_HEADER_SIZE = 256;
inline constexpr std::size_t BRAW_ENC_HEAD_BYTES = 4864;  // header, tables, then tiles
inline constexpr int BRAW_ENC_MIN_CAPACITY = 5888;

// Fills tmpl from a source frame whose samples are width x height. 0, or -1
// for a null argument, a frame shorter than 4672 bytes, a header size outside
// 8..512, no "braw" chunk at the header size, or a frame size other than the
// one given.
std::int32_t braw_enc_make_template(BrawFrameTemplate *tmpl, const std::uint8_t *frame,
                                    std::size_t size, std::uint32_t width, std::uint32_t height);
// 0, or -1 for a null argument or a template whose tile layout does not fit
// its frame or the frame header.
std::int32_t braw_enc_init(BrawEncoder *enc, const BrawFrameTemplate *tmpl);
void braw_enc_reset(BrawEncoder *enc);
// Encodes 12-bit samples (0..4095), row r at frame + r * stride. Returns the
// frame's byte count (at least 4864); -1 enc null or not ready, or bad
// arguments; -3 capacity below 5888 or a frame that does not fit in it.
std::int32_t braw_enc_encode_frame(BrawEncoder *enc, const std::uint16_t *frame, int stride,
                                   std::uint8_t *out, int capacity);
