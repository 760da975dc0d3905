// Blackmagic RAW frames: the frame layout, the code tables, the quantiser rule
// and the inverse transforms, and the decoder that turns one frame into 16-bit
// Bayer samples. The encoder (braw_enc.h) shares the tables and the arithmetic
// so that it reconstructs exactly what this decoder will see.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/formats/braw/braw_result.h"

// Fixed positions in a frame. The tile offset table and the quantiser tables
// sit at these file offsets whatever the header size says.
inline constexpr std::size_t BRAW_TILE_OFFSETS_POS = 384;
inline constexpr std::size_t BRAW_LUMA_QUANT_POS = 4480;
inline constexpr std::size_t BRAW_CHROMA_QUANT_POS = 4608;
inline constexpr std::size_t BRAW_MIN_FRAME_SIZE = 4672;
inline constexpr std::uint32_t BRAW_MAX_TILES = 1024;
inline constexpr std::uint32_t BRAW_MIN_CHUNK_SIZE = 4352;
inline constexpr int BRAW_LUMA_DC_OFFSET = 16384;
inline constexpr int BRAW_CHROMA_DC_OFFSET = 8192;

// The parsed header of one frame.
struct BrawHeader {
    std::uint32_t version;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t tile_columns;
    std::uint32_t tile_rows;
    std::uint32_t tile_height;
    std::uint32_t column_width[256];
    std::uint32_t column_x[257];
    std::uint32_t qscale;
    std::uint32_t luma_dc_floor;
    std::uint32_t chroma_dc_floor;
    std::uint32_t luma_mult[64];
    std::uint32_t chroma_mult[32];
};

// One entry of a code lookup table: the decoded symbol and its code length
// (0: no code starts with these bits). AC symbols are run << 4 | size; EOB is
// 0x00 and ZRL 0xF0.
struct BrawCode {
    std::uint8_t symbol;
    std::uint8_t length;
};

struct BrawDecoder {
    const BrawCode *dc_table;  // 8192 entries indexed by the next 13 bits
    std::int16_t coef[4][64];
    std::uint16_t chroma_pix[2][32];
    BrawHeader header;  // overwritten by every parse
    std::uint32_t ready;
};

// The code tables, built once per process.
struct BrawCodeTables {
    BrawCode dc[8192];      // next 13 bits
    BrawCode ac16[65536];   // next 16 bits: every AC code of at most 16 bits
    BrawCode ac18[262144];  // next 18 bits: all 194 AC codes
};
const BrawCodeTables &braw_code_tables();

// One code of the DC or AC tables: its bits (right-aligned) and length.
struct BrawCodeDef {
    std::uint8_t symbol;
    std::uint8_t length;
    std::uint32_t bits;
};
// The 16 DC category codes (symbol = category) and the 194 AC codes.
const BrawCodeDef *braw_dc_codes(std::size_t *count);
const BrawCodeDef *braw_ac_codes(std::size_t *count);

extern const std::uint8_t braw_zigzag_8x8[64];
extern const std::uint8_t braw_zigzag_4x8[32];

// The quantiser rule, from the two tables, the quality scale and the DC
// floors. The products wrap in 32 bits as the format defines them.
void braw_quant_multipliers(const std::uint16_t luma_quant[64],
                            const std::uint16_t chroma_quant[32], std::uint32_t qscale,
                            std::uint32_t luma_dc_floor, std::uint32_t chroma_dc_floor,
                            std::uint32_t luma_mult[64], std::uint32_t chroma_mult[32]);
// The dequantised DC coefficient of a block whose DC predictor is pred: the
// product in 64 bits, held at 32767.
inline std::int16_t braw_dequant_dc(std::int32_t pred, std::uint32_t mult, int dc_offset) {
    const std::int64_t prod = std::int64_t{pred} * std::int64_t{mult};
    std::int64_t v = ((prod + 32768) >> 16) + dc_offset;
    if (v > 32767) v = 32767;
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}
// The dequantised AC coefficient of a coded value: the product wraps in 32
// bits, as the format defines it.
inline std::int16_t braw_dequant_ac(std::int32_t value, std::uint32_t mult) {
    const std::uint32_t prod = mult * static_cast<std::uint32_t>(value) + 32768u;
    return static_cast<std::int16_t>(
        static_cast<std::uint16_t>(static_cast<std::int32_t>(prod) >> 16));
}

// Inverse transforms. idct_8x8 writes 12-bit samples (0..4095) with the given
// row stride; idct_4x8 writes 4 rows of 8 samples (0..4095). The coefficient
// blocks are modified.
void braw_idct_8x8(std::int16_t coef[64], std::uint16_t *out, std::ptrdiff_t stride);
void braw_idct_4x8(std::int16_t coef[32], std::uint16_t out[32]);

std::int32_t braw_decoder_init(BrawDecoder *dec);
void braw_decoder_release(BrawDecoder *dec);
// Width and height of a frame from its header; 0, or -1 when the header is refused.
std::int32_t braw_probe_frame_header(const std::uint8_t *frame, std::size_t size,
                                     std::uint32_t *width, std::uint32_t *height);
// The fewest bytes a frame with this header is coded in: the fixed tables in
// front of the tiles and, for every block of its macroblocks, the shortest DC
// code and an end of block.
std::uint64_t braw_least_frame_bytes(const BrawHeader &header);
// Whether the header's tiles cover its frame (to within a macroblock): a
// frame they do not cover would keep samples no tile decodes.
bool braw_tiles_cover_frame(const BrawHeader &header);

// Parses and checks the header into dec->header; 0 or -1.
std::int32_t braw_parse_frame_header(BrawDecoder *dec, const std::uint8_t *frame, std::size_t size);
// Decodes one frame into out (row r at out + r * stride samples), which holds
// out_width x out_height samples; a frame of any other size is refused.
// header_copy, when non-null, receives the parsed header. 0; -1 bad arguments,
// header or tile layout; -4 corrupt tile data.
std::int32_t braw_decode_frame(BrawDecoder *dec, const std::uint8_t *frame, std::size_t size,
                               std::uint16_t *out, std::ptrdiff_t stride, std::uint32_t out_width,
                               std::uint32_t out_height, BrawHeader *header_copy);
