// ProRes RAW frames ("prrf"): the frame and tile layout, the codebooks, the
// scan order and the integer inverse transform, and the decoder of one frame
// into 16-bit Bayer samples. The encoder writes exactly what this reads, so
// the shared tables and layout helpers live here.
#pragma once

#include <cstdint>
#include <vector>

#include "core/formats/io/bit_reader.h"
#include "core/formats/prores_raw/prores_raw_result.h"

// ---- Frame layout -----------------------------------------------------------

// Offsets in the frame header (all fields big-endian).
inline constexpr int kProresRawMinFrameSize = 96;
inline constexpr int kProresRawVersionOffset = 11;  // 0: 128-column tiles, 1: 256-column tiles
inline constexpr int kProresRawWidthOffset = 16;
inline constexpr int kProresRawHeightOffset = 18;
inline constexpr int kProresRawFlagsOffset = 78;  // u16, see the flag bits below
inline constexpr int kProresRawTileRows = 16;

// Flag bits of the word at kProresRawFlagsOffset.
inline constexpr unsigned kProresRawFlagQuantMatrix = 1u;  // 64 bytes follow the flags
inline constexpr unsigned kProresRawFlagExtension = 16u;   // 16 further bytes follow
inline constexpr unsigned prores_raw_flags_align(unsigned flags) {
    return (flags >> 1) & 7u;
}

// One column of tiles: where it starts and how many 16-column blocks it
// covers (always a power of two).
struct ProresRawTileColumn {
    std::int32_t x0;
    std::int32_t blocks;
};

// The tile columns of a frame of the given width with tile alignment align
// (whole tiles of 2^align blocks): with U = ceil(width / 16) blocks, U >> align
// whole tiles, then the remaining blocks as tiles of 8, 4, 2 and 1 blocks,
// largest first.
std::vector<ProresRawTileColumn> prores_raw_tile_columns(std::int32_t width, std::int32_t align);

// The fewest bytes a frame of width x height is coded in: its header, a
// 2-byte size per tile and each tile's 8-byte header, with the widest tiles.
std::uint64_t prores_raw_least_frame_bytes(std::uint32_t width, std::uint32_t height);

// ---- Codebooks and scan -----------------------------------------------------

// A codebook descriptor cb: k = cb & 15 plain bits, b = (cb >> 4) & 15 escape
// base, t = cb >> 8 threshold.
inline constexpr std::uint16_t kProresRawFirstDcCodebook = 700;
inline constexpr std::uint16_t kProresRawSecondDcCodebook = 100;
inline constexpr std::uint16_t kProresRawFirstRunCodebook = 66;
inline constexpr std::uint16_t kProresRawFirstLevelCodebook = 49;
inline constexpr std::uint16_t kProresRawFirstZeroCodebook = 0;
// Longest prefix of zeros a codeword may carry.
inline constexpr int kProresRawMaxCodewordZeros = 29;

inline constexpr std::uint16_t kProresRawDcCodebook[13] = {16, 33, 50, 51, 51, 51, 68,
                                                           68, 68, 68, 68, 68, 118};

inline constexpr std::uint16_t kProresRawLevelCodebook[95] = {
    0,   529, 273, 273, 546, 546, 546, 290, 290, 290, 563, 563, 563, 563, 563, 563, 563, 563, 307,
    307, 580, 580, 580, 580, 580, 580, 580, 580, 580, 580, 580, 580, 580, 580, 580, 580, 580, 580,
    580, 580, 580, 580, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853,
    853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853,
    853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 853, 358};

inline constexpr std::uint16_t kProresRawZeroRunCodebook[28] = {
    512, 256, 0,  0,  529, 529, 273, 273, 17, 17, 33, 33, 546, 34,
    34,  34,  34, 34, 34,  34,  34,  34,  34, 34, 34, 50, 50,  68};

inline constexpr std::uint16_t kProresRawRunLengthCodebook[15] = {
    256, 273, 546, 546, 290, 290, 1075, 1075, 563, 563, 563, 563, 563, 563, 51};

// Scan position -> coefficient index (row x 8 + column) within an 8 x 8 block.
inline constexpr std::uint8_t kProresRawScan[64] = {
    0,  8,  1,  9,  16, 24, 17, 25, 2,  10, 3,  11, 18, 26, 19, 27, 32, 40, 33, 34, 41, 48,
    56, 49, 42, 35, 43, 50, 57, 58, 51, 59, 4,  12, 5,  6,  13, 20, 28, 21, 14, 7,  15, 22,
    29, 36, 44, 37, 30, 23, 31, 38, 45, 52, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// ---- Bit reading ------------------------------------------------------------

// MSB-first reader of one component. A read of more bits than are left
// gives 0 and consumes nothing.
using ProresRawBitReader = BasicBitReader<BitEnd::Hold>;

void prores_raw_bit_reader_init(ProresRawBitReader *br, const std::uint8_t *data,
                                std::int32_t size);
inline std::int64_t prores_raw_bits_left(const ProresRawBitReader *br) {
    return static_cast<std::int64_t>(br->bits_left());
}
// n in [0, 32]; returns 0 and consumes nothing when fewer than n bits are left.
std::uint32_t prores_raw_read_bits(ProresRawBitReader *br, int n);
// One value coded with codebook descriptor cb; 0 when no bit is left or the
// code is invalid.
std::uint32_t prores_raw_read_codeword(ProresRawBitReader *br, std::uint32_t cb);

// ---- Inverse transform ------------------------------------------------------

inline constexpr std::int32_t kProresRawW1 = 45451, kProresRawW2 = 42813, kProresRawW3 = 38531,
                              kProresRawW4 = 32767, kProresRawW5 = 25746, kProresRawW6 = 17734,
                              kProresRawW7 = 9041;

// One 8-point pass of the integer inverse transform: in and out step by
// stride; bias is added to the even terms before the final arithmetic shift.
// Unsigned arithmetic wraps where a corrupt stream would overflow, and gives
// the exact 32-bit results otherwise.
inline void prores_raw_idct_pass(const std::int32_t *in, int stride, std::uint32_t bias, int shift,
                                 std::int32_t *out) {
    const std::uint32_t x0 = static_cast<std::uint32_t>(in[0]);
    const std::uint32_t x1 = static_cast<std::uint32_t>(in[stride]);
    const std::uint32_t x2 = static_cast<std::uint32_t>(in[2 * stride]);
    const std::uint32_t x3 = static_cast<std::uint32_t>(in[3 * stride]);
    const std::uint32_t x4 = static_cast<std::uint32_t>(in[4 * stride]);
    const std::uint32_t x5 = static_cast<std::uint32_t>(in[5 * stride]);
    const std::uint32_t x6 = static_cast<std::uint32_t>(in[6 * stride]);
    const std::uint32_t x7 = static_cast<std::uint32_t>(in[7 * stride]);
    constexpr std::uint32_t w1 = kProresRawW1, w2 = kProresRawW2, w3 = kProresRawW3,
                            w4 = kProresRawW4, w5 = kProresRawW5, w6 = kProresRawW6,
                            w7 = kProresRawW7;
    const std::uint32_t e = w4 * x0 + bias;
    const std::uint32_t a0 = e + w2 * x2 + w4 * x4 + w6 * x6;
    const std::uint32_t a1 = e + w6 * x2 - w4 * x4 - w2 * x6;
    const std::uint32_t a2 = e - w6 * x2 - w4 * x4 + w2 * x6;
    const std::uint32_t a3 = e - w2 * x2 + w4 * x4 - w6 * x6;
    const std::uint32_t b0 = w1 * x1 + w3 * x3 + w5 * x5 + w7 * x7;
    const std::uint32_t b1 = w3 * x1 - w7 * x3 - w1 * x5 - w5 * x7;
    const std::uint32_t b2 = w5 * x1 - w1 * x3 + w7 * x5 + w3 * x7;
    const std::uint32_t b3 = w7 * x1 - w5 * x3 + w3 * x5 - w1 * x7;
    auto sh = [shift](std::uint32_t v) { return static_cast<std::int32_t>(v) >> shift; };
    out[0 * stride] = sh(a0 + b0);
    out[1 * stride] = sh(a1 + b1);
    out[2 * stride] = sh(a2 + b2);
    out[3 * stride] = sh(a3 + b3);
    out[4 * stride] = sh(a3 - b3);
    out[5 * stride] = sh(a2 - b2);
    out[6 * stride] = sh(a1 - b1);
    out[7 * stride] = sh(a0 - b0);
}

// The integer inverse transform of one dequantised block (row-major), in
// place, with the two ways of treating rows and columns whose AC terms are
// all zero: the decoder gives such a row (x0 + 1) >> 1 throughout; the
// encoder's reconstruction gives such a column (32767 x0 + 65536) >> 17.
// Both passes run across eight rows or columns at once, so that they
// vectorise.
template <bool kDecoderRows, bool kEncoderColumns>
inline void prores_raw_idct_8x8(std::int32_t b[64]) {
    std::int32_t t[64];
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k) t[k * 8 + r] = b[r * 8 + k];
    for (int r = 0; r < 8; ++r) prores_raw_idct_pass(t + r, 8, 32768, 16, t + r);
    for (int r = 0; r < 8; ++r) {
        std::int32_t *x = b + 8 * r;
        if constexpr (kDecoderRows) {
            if ((x[1] | x[2] | x[3] | x[4] | x[5] | x[6] | x[7]) == 0) {
                const std::int32_t v =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(x[0]) + 1) >> 1;
                for (int j = 0; j < 8; ++j) x[j] = v;
                continue;
            }
        }
        for (int j = 0; j < 8; ++j) x[j] = t[j * 8 + r];
    }
    for (int c = 0; c < 8; ++c)
        b[c] = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[c]) + 8192);
    [[maybe_unused]] std::int32_t top[8];
    [[maybe_unused]] bool flat[8];
    if constexpr (kEncoderColumns) {
        for (int c = 0; c < 8; ++c) {
            top[c] = b[c];
            flat[c] = (b[8 + c] | b[16 + c] | b[24 + c] | b[32 + c] | b[40 + c] | b[48 + c] |
                       b[56 + c]) == 0;
        }
    }
    for (int c = 0; c < 8; ++c) prores_raw_idct_pass(b + c, 8, 65534, 17, b + c);
    if constexpr (kEncoderColumns) {
        for (int c = 0; c < 8; ++c) {
            if (!flat[c]) continue;
            const auto v = static_cast<std::int32_t>((std::int64_t{32767} * top[c] + 65536) >> 17);
            for (int r = 0; r < 8; ++r) b[8 * r + c] = v;
        }
    }
}

// The decoder's inverse transform of one dequantised block (row-major), in
// place: the results are 12-bit sample values before clamping.
void prores_raw_inverse_transform(std::int32_t block[64]);

// ---- Frame decoding ---------------------------------------------------------

// Decodes one frame into width x height samples (row-major). 0, or -1 with a
// message for a frame that cannot be decoded; samples of sites whose
// component is empty are left as they were.
std::int32_t prores_raw_decode_frame(const std::uint8_t *frame, std::int32_t frame_size,
                                     std::uint16_t *out, std::int32_t width, std::int32_t height);
