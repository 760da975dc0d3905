/*
 * Turns one compressed frame into 16-bit mosaic samples. The header is parsed and the extent of
 * each tile checked first; then the tiles are decoded in parallel, each from its own bitstream
 * into its own part of the output. Within a tile, data passes from prefix codes to dequantised
 * coefficients, through the inverse transform to 12-bit luma and chroma blocks, and from these to
 * output samples. The lookup tables are built once from the code lists and shared by all tiles. A
 * decoder must be initialised before it decodes, since braw_decode_frame refuses one that is not
 * ready.
 */
#include "core/formats/braw/braw_dec.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/formats/io/bit_reader.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/log_sink.h"

// The index is a coefficient's place in coded order, the value its raster position 8 * row +
// column: entry 2 is 8, so the third coefficient belongs to row 1, column 0.
const std::uint8_t braw_zigzag_8x8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The same mapping for a block of 4 rows by 8 columns. Its positions stop at 31, so a chroma block
// fills just the first half of the 64-entry coefficient array.
const std::uint8_t braw_zigzag_4x8[32] = {0,  1,  2,  3,  8,  9,  16, 17, 10, 11, 4,
                                          5,  6,  7,  12, 13, 18, 19, 24, 25, 26, 27,
                                          20, 21, 14, 15, 22, 23, 28, 29, 30, 31};

namespace {

// Packs a run of zeros into the high four bits and a value's bit count into the low four, as the
// block decoder takes them apart: rs(2, 3) is 0x23 and rs(15, 0) is 0xF0.
constexpr std::uint8_t rs(int run, int size) {
    return static_cast<std::uint8_t>(run << 4 | size);
}

// The bits are kept as text because leading zeros are part of a code: "00" and "010" would lose
// their lengths as plain numbers.
struct ShortCode {
    std::uint8_t symbol;
    const char *bits;
};

// DC categories 0..15.
constexpr const char *kDcBits[16] = {
    "00",           "010",   "011",          "100",          "101",          "110",
    "11100",        "11101", "111110",       "111111110100", "111111110101", "111111110111",
    "111111101101", "11110", "111111111110", "1111111111110"};

// AC codes of 2 to 15 bits.
constexpr ShortCode kAcShort[] = {
    {rs(0, 1), "00"},
    {rs(0, 2), "01"},
    {rs(0, 3), "100"},
    {rs(0, 4), "1011"},
    {rs(1, 1), "1100"},
    {rs(0, 0), "1010"},  // EOB
    {rs(0, 5), "11010"},
    {rs(1, 2), "11011"},
    {rs(2, 1), "11100"},
    {rs(3, 1), "111010"},
    {rs(4, 1), "111011"},
    {rs(0, 6), "1111000"},
    {rs(1, 3), "1111001"},
    {rs(5, 1), "1111010"},
    {rs(6, 1), "1111011"},
    {rs(0, 7), "11111000"},
    {rs(2, 2), "11111001"},
    {rs(7, 1), "11111010"},
    {rs(1, 4), "111110110"},
    {rs(3, 2), "111110111"},
    {rs(8, 1), "111111000"},
    {rs(9, 1), "111111001"},
    {rs(10, 1), "111111010"},
    {rs(0, 8), "1111110110"},
    {rs(2, 3), "1111110111"},
    {rs(4, 2), "1111111000"},
    {rs(11, 1), "1111111001"},
    {rs(12, 1), "1111111010"},
    {rs(13, 1), "11111111000"},
    {rs(15, 0), "11111111001"},  // ZRL
    {rs(0, 12), "111111101101"},
    {rs(0, 9), "111111110100"},
    {rs(0, 10), "111111110101"},
    {rs(0, 11), "111111110111"},
    {rs(1, 5), "111111101100"},
    {rs(6, 2), "111111110110"},
    {rs(2, 4), "1111111011100"},
    {rs(3, 3), "1111111011101"},
    {rs(5, 2), "1111111011110"},
    {rs(7, 2), "1111111011111"},
    {rs(8, 2), "111111111000000"},
};

// The 16-bit codes: for each run, the range of sizes, in this order; they take
// the consecutive values from 0xFF84, skipping the prefixes of the 18-bit codes.
constexpr struct {
    // Both ends of the size range are included: {1, 6, 10} gives five codes, 0xFF84 to 0xFF88, and
    // run 2 goes on at 0xFF89.
    std::uint8_t run, first, last;
} kAc16Ranges[] = {{1, 6, 10}, {2, 5, 10}, {3, 4, 10}, {4, 3, 10}, {5, 3, 10},
                   {6, 3, 9},  {7, 3, 9},  {8, 3, 9},  {9, 2, 9},  {10, 2, 9},
                   {11, 2, 9}, {12, 2, 9}, {13, 2, 9}, {14, 1, 9}, {15, 1, 9}};
// Each value is the top 16 bits of four 18-bit codes: 0x3FEB4 to 0x3FEB7 all begin with 0xFFAD.
// Giving it to a 16-bit code as well would make the code ambiguous. The prefix 0xFFFE of the last
// four needs no entry, as the 16-bit codes end at 0xFFFD.
constexpr std::uint16_t kAc16Skipped[] = {0xFFAD, 0xFFB5, 0xFFBD, 0xFFC6, 0xFFCF,
                                          0xFFD8, 0xFFE1, 0xFFEA, 0xFFF4};

// With these 40 codes the list is complete: 41 short, 113 of 16 bits and 40 of 18 bits make 194,
// which is 16 runs times 12 sizes plus EOB and ZRL.
constexpr struct {
    std::uint8_t run, size;
    std::uint32_t bits;
} kAc18[] = {
    {6, 10, 0x3FEB4},  {1, 11, 0x3FEB5},  {1, 12, 0x3FEB6},  {2, 11, 0x3FEB7},  {7, 10, 0x3FED4},
    {2, 12, 0x3FED5},  {3, 11, 0x3FED6},  {3, 12, 0x3FED7},  {8, 10, 0x3FEF4},  {4, 11, 0x3FEF5},
    {4, 12, 0x3FEF6},  {5, 11, 0x3FEF7},  {9, 10, 0x3FF18},  {5, 12, 0x3FF19},  {6, 11, 0x3FF1A},
    {6, 12, 0x3FF1B},  {10, 10, 0x3FF3C}, {7, 11, 0x3FF3D},  {7, 12, 0x3FF3E},  {8, 11, 0x3FF3F},
    {11, 10, 0x3FF60}, {8, 12, 0x3FF61},  {9, 11, 0x3FF62},  {9, 12, 0x3FF63},  {12, 10, 0x3FF84},
    {10, 11, 0x3FF85}, {10, 12, 0x3FF86}, {11, 11, 0x3FF87}, {13, 10, 0x3FFA8}, {11, 12, 0x3FFA9},
    {12, 11, 0x3FFAA}, {12, 12, 0x3FFAB}, {14, 10, 0x3FFD0}, {13, 11, 0x3FFD1}, {13, 12, 0x3FFD2},
    {14, 11, 0x3FFD3}, {15, 10, 0x3FFF8}, {14, 12, 0x3FFF9}, {15, 11, 0x3FFFA}, {15, 12, 0x3FFFB},
};

// Reads the text from its first bit down, so the code ends up right-aligned: "1011" becomes bits
// 11 with length 4.
BrawCodeDef from_string(std::uint8_t symbol, const char *bits) {
    BrawCodeDef d{symbol, 0, 0};
    for (const char *p = bits; *p; ++p) {
        d.bits = d.bits << 1 | static_cast<std::uint32_t>(*p - '0');
        ++d.length;
    }
    return d;
}

// Built on the first call and kept until the program ends. The symbol is the category, which is
// also the number of value bits that follow the code.
const std::vector<BrawCodeDef> &dc_codes() {
    static const std::vector<BrawCodeDef> codes = [] {
        std::vector<BrawCodeDef> v;
        for (int s = 0; s < 16; ++s)
            v.push_back(from_string(static_cast<std::uint8_t>(s), kDcBits[s]));
        return v;
    }();
    return codes;
}

// The order is short codes, 16-bit codes, 18-bit codes, not the order of symbols, so a caller that
// wants one symbol has to search for it.
const std::vector<BrawCodeDef> &ac_codes() {
    static const std::vector<BrawCodeDef> codes = [] {
        std::vector<BrawCodeDef> v;
        for (const ShortCode &c : kAcShort) v.push_back(from_string(c.symbol, c.bits));
        std::uint32_t next = 0xFF84;
        for (const auto &r : kAc16Ranges) {
            for (int size = r.first; size <= r.last; ++size) {
                // The values run on across the ranges, so a skipped one shifts all that follow.
                // Runs 1 to 6 use up the 41 values to 0xFFAC; 0xFFAD is passed over and run 7,
                // size 3 gets 0xFFAE.
                while (std::find(std::begin(kAc16Skipped), std::end(kAc16Skipped), next) !=
                       std::end(kAc16Skipped))
                    ++next;
                v.push_back({rs(r.run, size), 16, next++});
            }
        }
        for (const auto &c : kAc18) v.push_back({rs(c.run, c.size), 18, c.bits});
        return v;
    }();
    return codes;
}

// Fills every slot of a table indexed by the next `bits` bits whose top bits
// equal the code.
void fill(BrawCode *table, int bits, const BrawCodeDef &d) {
    // An 18-bit code finds no room in the 16-bit table and leaves its slots at length 0. The block
    // decoder takes that as the sign to look in the 18-bit table.
    if (d.length > bits) return;
    // For example, EOB "1010" in the 16-bit table has shift 12 and fills the 4096 slots from
    // 0xA000 to 0xAFFF.
    const std::uint32_t shift = static_cast<std::uint32_t>(bits - d.length);
    const std::uint32_t first = d.bits << shift;
    const std::uint32_t count = std::uint32_t{1} << shift;
    for (std::uint32_t i = 0; i < count; ++i) table[first + i] = {d.symbol, d.length};
}

// The JPEG sign-magnitude form of an s-bit value.
inline std::int32_t extend(std::uint32_t v, int s) {
    // Zero bits mean the value 0; without this return the next line would shift by -1.
    if (s == 0) return 0;
    // A leading 1 marks a positive value, a leading 0 a negative one. With 3 bits, 5 stays 5,
    // while 2 becomes 2 - 7 = -5.
    if (v >> (s - 1)) return static_cast<std::int32_t>(v);
    return static_cast<std::int32_t>(v) - static_cast<std::int32_t>((std::uint32_t{1} << s) - 1);
}

// Decodes one block: DC difference, then AC run/size symbols up to EOB.
int braw_decode_block(BitReader &br, const BrawCodeTables &t, std::int16_t coef[64],
                      const std::uint32_t *mult, std::uint32_t &dc_pred, int ncoef, int dc_offset,
                      const std::uint8_t *zigzag) {
    // Only coded coefficients are stored below, so the zeros of the runs and those after EOB come
    // from this clearing.
    std::memset(coef, 0, 64 * sizeof(std::int16_t));
    // The table index takes 13 whole bits even when the code is shorter. A tile's last block still
    // passes: its shortest form is a 2-bit DC code and a 4-bit EOB, and 8 more bits follow the
    // macroblock, 14 in all.
    if (br.bits_to_end() < 13) return BRAW_ERR_DATA;
    // Any code that starts with these 13 bits has filled this slot; length 0 means that none does.
    const BrawCode dc = t.dc[br.peek(13)];
    if (dc.length == 0) return BRAW_ERR_DATA;
    br.skip(dc.length);
    const int cat = dc.symbol;
    // The predictor runs over a whole tile; it wraps rather than overflow.
    dc_pred += static_cast<std::uint32_t>(extend(br.get(cat), cat));
    coef[0] = braw_dequant_dc(static_cast<std::int32_t>(dc_pred), mult[0], dc_offset);

    int k = 0;
    for (;;) {
        // Two bits are the shortest AC code. This also catches value bits of the previous round
        // that ran past the end, as the count then drops below zero.
        const std::int64_t left = br.bits_to_end();
        if (left < 2) return BRAW_ERR_DATA;
        BrawCode e = t.ac16[br.peek(16)];
        // A code longer than what is left would be made up partly of bits beyond the data, so it
        // is refused even though the table knows it.
        if (e.length == 0 || e.length > left) {
            if (left < 17) return BRAW_ERR_DATA;
            e = t.ac18[br.peek(18)];
            if (e.length == 0 || e.length > left) return BRAW_ERR_DATA;
        }
        br.skip(e.length);
        // This is the only successful way out: a block whose last coefficient is coded must still
        // end with EOB.
        if (e.symbol == 0) return 0;  // EOB
        const int run = e.symbol >> 4;
        const int size = e.symbol & 15;
        const std::int32_t value = extend(br.get(size), size);
        // k starts at the DC place, so a run of 0 lands on the next coefficient. ZRL has run 15
        // and size 0: it moves k on by 16 with the value 0.
        k += run + 1;
        // Keeps the zigzag index in range, 32 entries for chroma and 64 for luma, when damaged
        // data adds up too many runs.
        if (k >= ncoef) return BRAW_ERR_DATA;
        // Multipliers are looked up by raster position, not by coded order, just as the
        // coefficients are stored.
        const int p = zigzag[k];
        coef[p] = braw_dequant_ac(value, mult[p]);
    }
}

// The transform and the chroma sums can overshoot the 12-bit range; without the limits a negative
// value would wrap to a bright sample.
inline std::uint16_t clamp12(std::int32_t v) {
    return static_cast<std::uint16_t>(v < 0 ? 0 : (v > 4095 ? 4095 : v));
}

// The sums are unsigned so that they may wrap. The cast gives them their sign back before the
// shift: 0xFFFF0000 shifted by 16 yields -1, not 65535.
inline std::int32_t sra(std::uint32_t v, int n) {
    return static_cast<std::int32_t>(v) >> n;
}

// The kC values are cos(n * pi / 16) times the square root of 2, scaled by 32768: for n = 2,
// 1.30656 * 32768 gives 42813. By the same rule kA would be 32768; it is one less, which changes
// results in their last bits.
constexpr std::int32_t kA = 32767, kC2 = 42813, kC6 = 17734, kC1 = 45451, kC3 = 38531, kC5 = 25746,
                       kC7 = 9041;

// The butterfly shared by the row and column passes, in 32-bit wrap-around
// arithmetic: each product of a 16-bit value and a constant fits, their sums
// may not. Outputs are the sums before the final shift.
inline void butterfly(const std::int32_t x[8], std::uint32_t rounding, std::uint32_t out[8]) {
    auto m = [](std::int32_t a, std::int32_t c) { return static_cast<std::uint32_t>(a * c); };
    // The rounding term enters here because all four even sums contain c, so each of the eight
    // outputs gets it exactly once.
    const std::uint32_t c = m(x[0], kA) + rounding;
    const std::uint32_t e0 = c + m(x[2], kC2) + m(x[6], kC6) + m(x[4], kA);
    const std::uint32_t e1 = c + m(x[2], kC6) - m(x[6], kC2) - m(x[4], kA);
    const std::uint32_t e2 = c - m(x[2], kC6) + m(x[6], kC2) - m(x[4], kA);
    const std::uint32_t e3 = c - m(x[2], kC2) - m(x[6], kC6) + m(x[4], kA);
    // Even inputs give sums that are the same for outputs i and 7 - i, odd inputs give sums of
    // opposite sign. Four of each therefore serve all eight outputs.
    const std::uint32_t o0 = m(x[1], kC1) + m(x[3], kC3) + m(x[5], kC5) + m(x[7], kC7);
    const std::uint32_t o1 = m(x[1], kC3) - m(x[3], kC7) - m(x[5], kC1) - m(x[7], kC5);
    const std::uint32_t o2 = m(x[1], kC5) - m(x[3], kC1) + m(x[5], kC7) + m(x[7], kC3);
    const std::uint32_t o3 = m(x[1], kC7) - m(x[3], kC5) + m(x[5], kC3) - m(x[7], kC1);
    out[0] = e0 + o0;
    out[7] = e0 - o0;
    out[1] = e1 + o1;
    out[6] = e1 - o1;
    out[2] = e2 + o2;
    out[5] = e2 - o2;
    out[3] = e3 + o3;
    out[4] = e3 - o3;
}

}  // namespace

// The pointer leads into a list that lives as long as the program; the caller must not free it.
// count must not be null.
const BrawCodeDef *braw_dc_codes(std::size_t *count) {
    *count = dc_codes().size();
    return dc_codes().data();
}

const BrawCodeDef *braw_ac_codes(std::size_t *count) {
    *count = ac_codes().size();
    return ac_codes().data();
}

// A lower bound on the size of a frame with this header. A macroblock has four blocks, and each
// needs at least the shortest DC code and an EOB, 2 + 4 bits, so 1000 macroblocks add 3000 bytes
// to the fixed part. The 8 bits that follow each macroblock are not counted. The header must have
// passed parse_header, or the height left for the last tile row could wrap below zero.
std::uint64_t braw_least_frame_bytes(const BrawHeader &h) {
    std::uint64_t macroblocks = 0;
    for (std::uint32_t row = 0; row < h.tile_rows; ++row) {
        const std::uint64_t tile_h =
            row + 1 < h.tile_rows ? h.tile_height : h.height - std::uint64_t{h.tile_height} * row;
        for (std::uint32_t col = 0; col < h.tile_columns; ++col)
            macroblocks += (tile_h / 8) * (h.column_width[col] / 16);
    }
    // 32 is above every code length, so the first DC code replaces it.
    std::uint32_t dc = 32, eob = 32;
    for (const BrawCodeDef &d : dc_codes()) dc = std::min<std::uint32_t>(dc, d.length);
    for (const BrawCodeDef &d : ac_codes())
        if (d.symbol == 0) eob = d.length;
    return BRAW_MIN_FRAME_SIZE + (macroblocks * 4 * (dc + eob) + 7) / 8;
}

bool braw_tiles_cover_frame(const BrawHeader &h) {
    // Rows are decoded in bands of 8, so the last tile row counts only its whole bands. With
    // height 1087 and two tile rows of 544, it has 543 rows, 536 of them in bands: 1080 are
    // covered and 7 remain, which still passes.
    const std::uint64_t rows =
        std::uint64_t{h.tile_height} * (h.tile_rows - 1) +
        (h.height - std::uint64_t{h.tile_height} * (h.tile_rows - 1)) / 8 * 8;
    return h.width - h.column_x[h.tile_columns] < 16 && h.height - rows < 8;
}

// Built by the first caller; others that arrive meanwhile wait for it, and afterwards the tables
// are only read. If the allocation throws, the next call tries again.
const BrawCodeTables &braw_code_tables() {
    static const std::unique_ptr<BrawCodeTables> tables = [] {
        auto t = std::make_unique<BrawCodeTables>();
        // Zeroing comes before the fills because length 0 is what marks a slot no code reaches.
        std::memset(t.get(), 0, sizeof(BrawCodeTables));
        for (const BrawCodeDef &d : dc_codes()) fill(t->dc, 13, d);
        for (const BrawCodeDef &d : ac_codes()) {
            fill(t->ac16, 16, d);
            fill(t->ac18, 18, d);
        }
        return t;
    }();
    return *tables;
}

// The one place the quantiser rule lives: the decoder and the encoder both
// take their multipliers from here.
void braw_quant_multipliers(const std::uint16_t luma_quant[64],
                            const std::uint16_t chroma_quant[32], std::uint32_t qscale,
                            std::uint32_t luma_dc_floor, std::uint32_t chroma_dc_floor,
                            std::uint32_t luma_mult[64], std::uint32_t chroma_mult[32]) {
    // With qscale 10 the luma scale is 2048 * 14 = 28672 and the chroma scale 2048 * 8 = 16384.
    const std::uint32_t luma_scale = 2048u * (qscale + 4u);
    // The halving drops the remainder and the floor of 4 takes over at the low end, so qscale 0 to
    // 3 all give 4 and qscale 4 gives 5.
    const std::uint32_t chroma_q = std::max<std::uint32_t>((qscale + 6u) / 2u, 4u);
    const std::uint32_t chroma_scale = 2048u * chroma_q;
    for (int i = 0; i < 64; ++i) luma_mult[i] = std::uint32_t{luma_quant[i]} * luma_scale;
    for (int i = 0; i < 32; ++i) chroma_mult[i] = std::uint32_t{chroma_quant[i]} * chroma_scale;
    // The DC floors are compared as signed numbers.
    if (static_cast<std::int32_t>(luma_mult[0]) < static_cast<std::int32_t>(luma_dc_floor))
        luma_mult[0] = luma_dc_floor;
    // A product with its top bit set counts as negative here and is replaced by the floor too, as
    // long as the floor itself is not negative.
    if (static_cast<std::int32_t>(chroma_mult[0]) < static_cast<std::int32_t>(chroma_dc_floor))
        chroma_mult[0] = chroma_dc_floor;
}

namespace {

// Works in place. 32768 is half of the final shift's divisor, so results are rounded; a 32-bit sum
// shifted by 16 always fits the 16-bit element.
inline void idct_row8(std::int16_t x[8]) {
    std::int32_t in[8];
    for (int i = 0; i < 8; ++i) in[i] = x[i];
    std::uint32_t s[8];
    butterfly(in, 32768u, s);
    for (int i = 0; i < 8; ++i)
        x[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(sra(s[i], 16)));
}

}  // namespace

// The row pass overwrites coef, so the block cannot be used again afterwards. The two shifts total
// 33 bits against 30 bits of constant scale, which leaves a division by 8: a lone DC of 8000
// becomes 4000 along row 0 and then 1000 in all 64 samples.
void braw_idct_8x8(std::int16_t coef[64], std::uint16_t *out, std::ptrdiff_t stride) {
    for (int r = 0; r < 8; ++r) idct_row8(coef + 8 * r);
    for (int c = 0; c < 8; ++c) {
        std::int32_t x[8];
        for (int r = 0; r < 8; ++r) x[r] = coef[8 * r + c];
        std::uint32_t s[8];
        butterfly(x, 65536u, s);
        for (int r = 0; r < 8; ++r) out[r * stride + c] = clamp12(sra(s[r], 17));
    }
}

// The rows go through the same 8-point pass as luma, then each column gets a 4-point transform.
// The output is packed, 8 samples to a row, and coef is overwritten.
void braw_idct_4x8(std::int16_t coef[32], std::uint16_t out[32]) {
    for (int r = 0; r < 4; ++r) idct_row8(coef + 8 * r);
    for (int j = 0; j < 8; ++j) {
        const std::int32_t x0 = coef[j], x1 = coef[8 + j], x2 = coef[16 + j], x3 = coef[24 + j];
        const std::uint32_t t =
            static_cast<std::uint32_t>(x1 * kC2) + static_cast<std::uint32_t>(x3 * kC6);
        const std::uint32_t u =
            static_cast<std::uint32_t>(x1 * kC6) - static_cast<std::uint32_t>(x3 * kC2);
        // The shift by 15 multiplies by exactly 32768, not by kA, and no rounding is added before
        // the final shift by 16. A lone DC of 8000 gives 4000 after the rows and 2000 here.
        const std::uint32_t sum = static_cast<std::uint32_t>(x0 + x2) << 15;
        const std::uint32_t dif = static_cast<std::uint32_t>(x0 - x2) << 15;
        out[j] = clamp12(sra(sum + t, 16));
        out[8 + j] = clamp12(sra(dif + u, 16));
        out[16 + j] = clamp12(sra(dif - u, 16));
        out[24 + j] = clamp12(sra(sum - t, 16));
    }
}

std::int32_t braw_decoder_init(BrawDecoder *dec) {
    if (!dec) return BRAW_ERR;
    std::memset(dec, 0, sizeof(*dec));
    try {
        // This builds the tables now, so that running out of memory is reported here and not met
        // inside a tile's worker.
        dec->dc_table = braw_code_tables().dc;
    } catch (const std::bad_alloc &) {
        return BRAW_ERR_ALLOC;
    }
    dec->ready = 1;
    return 0;
}

// The tables belong to the whole program, so only the pointer is dropped. The decoder has to be
// initialised again before it can decode.
void braw_decoder_release(BrawDecoder *dec) {
    if (!dec) return;
    dec->dc_table = nullptr;
    dec->ready = 0;
}

namespace {

// Each length is checked before the bytes it covers are read, so the order of the tests matters. A
// failed parse can leave h partly filled; callers must go by the return value.
std::int32_t parse_header(BrawHeader *h, const std::uint8_t *frame, std::size_t size) {
    std::memset(h, 0, sizeof(*h));
    if (!frame || size < 8) return BRAW_ERR;
    const std::uint64_t H = be_load_u32(frame);
    if (H < 8 || H > size) return BRAW_ERR;
    if (be_load_u32(frame + 4) != fourcc("bmdf")) return BRAW_ERR;
    if (size - H < 8) return BRAW_ERR;
    const std::uint8_t *c = frame + H;
    if (be_load_u32(c) != fourcc("braw")) return BRAW_ERR;
    const std::uint32_t chunk_size = be_load_u32(c + 4);
    if (chunk_size < BRAW_MIN_CHUNK_SIZE || chunk_size > size - H) return BRAW_ERR;
    // From here the chunk holds at least 4352 bytes, which covers every
    // header field below.
    h->version = c[8];
    if (h->version != 1 && h->version != 2) return BRAW_ERR;
    h->qscale = c[9];
    h->tile_columns = c[10];
    h->tile_rows = c[11];
    // The limit on the product keeps the per-tile arrays of braw_decode_frame in range.
    if (h->tile_columns == 0 || h->tile_rows == 0 ||
        h->tile_columns * h->tile_rows > BRAW_MAX_TILES)
        return BRAW_ERR;
    h->width = be_load_u16(c + 12);
    h->height = be_load_u16(c + 14);
    h->tile_height = be_load_u16(c + 16);
    // A tile row is decoded in bands of 8 rows, so any other height would leave a gap before the
    // next tile row.
    if (h->tile_height % 8 != 0) return BRAW_ERR;
    h->luma_dc_floor = be_load_u16(c + 32);
    h->chroma_dc_floor = be_load_u16(c + 34);
    std::uint32_t x = 0;
    // Column starts are a running sum with one extra entry for the right edge: widths 1024, 1024
    // and 512 give 0, 1024, 2048 and 2560. A sum beyond the frame width is refused, since tiles
    // would then write past the end of a row.
    for (std::uint32_t col = 0; col < h->tile_columns; ++col) {
        h->column_width[col] = be_load_u16(c + 64 + 2 * col);
        h->column_x[col] = x;
        x += h->column_width[col];
        if (x > h->width) return BRAW_ERR;
    }
    h->column_x[h->tile_columns] = x;
    // The quantiser tables are read at fixed places counted from the start of the frame, not of
    // the chunk, so the chunk check above does not cover them.
    if (size < BRAW_MIN_FRAME_SIZE) return BRAW_ERR;
    // Every tile row but the last is tile_height rows high; the last takes
    // what remains, so the others must fit in the frame.
    if (std::uint64_t{h->tile_height} * (h->tile_rows - 1) > h->height) {
        CG_LOG_ERROR("BRAW: %u tile rows of %u rows do not fit a frame %u rows high", h->tile_rows,
                     h->tile_height, h->height);
        return BRAW_ERR;
    }
    std::uint16_t lq[64], cq[32];
    for (int i = 0; i < 64; ++i) lq[i] = be_load_u16(frame + BRAW_LUMA_QUANT_POS + 2 * i);
    for (int i = 0; i < 32; ++i) cq[i] = be_load_u16(frame + BRAW_CHROMA_QUANT_POS + 2 * i);
    braw_quant_multipliers(lq, cq, h->qscale, h->luma_dc_floor, h->chroma_dc_floor, h->luma_mult,
                           h->chroma_mult);
    return 0;
}

// Each tile returns its outcome instead of logging it, so that workers share nothing; bits_left
// serves only the error message.
struct TileResult {
    int rc = 0;
    std::int64_t bits_left = 0;
};

// Decodes one tile's macroblocks into out.
// coded_bytes: where the tile's coded data ends (the frame data may end
// before the frame's last byte).
TileResult decode_tile(const BrawHeader &h, std::uint32_t col, std::uint32_t row,
                       const std::uint8_t *data, std::uint64_t bytes, std::uint64_t coded_bytes,
                       std::uint16_t *out, std::ptrdiff_t stride) {
    const BrawCodeTables &t = braw_code_tables();
    BitReader br(data, static_cast<std::size_t>(bytes));
    // One predictor for luma, shared by both luma blocks, and one for each chroma block. They
    // start at zero in each tile, which lets tiles be decoded in any order.
    std::uint32_t pred[3] = {0, 0, 0};
    const std::uint32_t tile_h =
        row + 1 < h.tile_rows ? h.tile_height : h.height - h.tile_height * (h.tile_rows - 1);
    const std::uint32_t bands = tile_h / 8;
    const std::uint32_t mbs = h.column_width[col] / 16;
    alignas(32) std::int16_t coef[4][64];
    alignas(32) std::uint16_t chroma[2][32];
    alignas(32) std::uint16_t mb[8][16];
    for (std::uint32_t band = 0; band < bands; ++band) {
        const std::uint32_t y0 = row * h.tile_height + 8 * band;
        for (std::uint32_t m = 0; m < mbs; ++m) {
            const std::uint32_t x0 = h.column_x[col] + 16 * m;
            // The four blocks lie one after another in the bitstream without lengths, so the start
            // of each is known only once the one before is decoded. After an error the rest of the
            // tile cannot be found.
            int rc = braw_decode_block(br, t, coef[0], h.luma_mult, pred[0], 64,
                                       BRAW_LUMA_DC_OFFSET, braw_zigzag_8x8);
            if (rc == 0)
                rc = braw_decode_block(br, t, coef[1], h.luma_mult, pred[0], 64,
                                       BRAW_LUMA_DC_OFFSET, braw_zigzag_8x8);
            if (rc == 0)
                rc = braw_decode_block(br, t, coef[2], h.chroma_mult, pred[1], 32,
                                       BRAW_CHROMA_DC_OFFSET, braw_zigzag_4x8);
            if (rc == 0)
                rc = braw_decode_block(br, t, coef[3], h.chroma_mult, pred[2], 32,
                                       BRAW_CHROMA_DC_OFFSET, braw_zigzag_4x8);
            if (rc < 0) return {rc, br.bits_to_end()};
            // The two luma blocks stand side by side, as columns 0 to 7 and 8 to 15 of the
            // macroblock.
            braw_idct_8x8(coef[0], &mb[0][0], 16);
            braw_idct_8x8(coef[1], &mb[0][8], 16);
            braw_idct_4x8(coef[2], chroma[0]);
            braw_idct_4x8(coef[3], chroma[1]);
            // Each chroma sample belongs to a 2x2 cell: chroma[1] is added at the even row and
            // column, chroma[0] at the odd ones, and the other two samples stay plain luma. 2048
            // stands for no difference, so luma 1000 with chroma 2148 gives 1100.
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 8; ++j) {
                    mb[2 * i][2 * j] = clamp12(mb[2 * i][2 * j] + chroma[1][8 * i + j] - 2048);
                    mb[2 * i + 1][2 * j + 1] =
                        clamp12(mb[2 * i + 1][2 * j + 1] + chroma[0][8 * i + j] - 2048);
                }
            }
            for (int i = 0; i < 8; ++i) {
                std::uint16_t *o = out + static_cast<std::ptrdiff_t>(y0 + i) * stride + x0;
                // Widens 12 bits to 16 by repeating the low four bits: 0xABC becomes 0xABCC, and
                // 4095 becomes 65535. Shifting right by 4 gives back the exact 12-bit value.
                for (int j = 0; j < 16; ++j)
                    o[j] = static_cast<std::uint16_t>(mb[i][j] << 4 | (mb[i][j] & 15));
            }
            // Eight bits follow every macroblock and are passed over unread; leaving them in would
            // put the next DC code out of step.
            br.skip(8);
            if (br.bits_to_end() < 0) return {-4, br.bits_to_end()};
        }
    }
    // Coded bytes after the last macroblock mean the blocks were read out of
    // step with how they were written.
    if (!br.rest_is_fill(static_cast<std::size_t>(coded_bytes)))
        return {BRAW_ERR_DATA, br.bits_to_end()};
    return {};
}

}  // namespace

// Replaces the header held in the decoder, even when parsing fails. It does not need the decoder
// to be ready.
std::int32_t braw_parse_frame_header(BrawDecoder *dec, const std::uint8_t *frame,
                                     std::size_t size) {
    if (!dec) return BRAW_ERR;
    return parse_header(&dec->header, frame, size);
}

// Uses a header of its own, so no decoder is needed. Either output pointer may be null, and both
// targets are left alone on failure.
std::int32_t braw_probe_frame_header(const std::uint8_t *frame, std::size_t size,
                                     std::uint32_t *width, std::uint32_t *height) {
    BrawHeader h;
    if (parse_header(&h, frame, size) != 0) return BRAW_ERR;
    if (width) *width = h.width;
    if (height) *height = h.height;
    return 0;
}

std::int32_t braw_decode_frame(BrawDecoder *dec, const std::uint8_t *frame, std::size_t size,
                               std::uint16_t *out, std::ptrdiff_t stride, std::uint32_t out_width,
                               std::uint32_t out_height, BrawHeader *header_copy) {
    if (!dec || dec->ready != 1 || !frame || !out || size < BRAW_CHROMA_QUANT_POS) return BRAW_ERR;
    // The stride counts samples, not bytes. One shorter than the width would make neighbouring
    // rows overlap.
    if (stride < 0 || static_cast<std::uint64_t>(stride) < out_width) return BRAW_ERR;
    if (braw_parse_frame_header(dec, frame, size) != 0) return BRAW_ERR;
    const BrawHeader &h = dec->header;
    // The copy is made before the remaining checks, so the caller may hold a filled header even
    // when this call fails.
    if (header_copy) *header_copy = h;
    // Tiles write at positions taken from the header, so a larger frame would run outside the
    // caller's buffer.
    if (h.width != out_width || h.height != out_height) {
        CG_LOG_ERROR("BRAW: frame is %ux%u, the output holds %ux%u", h.width, h.height, out_width,
                     out_height);
        return BRAW_ERR;
    }
    if (!braw_tiles_cover_frame(h)) {
        CG_LOG_ERROR("BRAW: the frame's tiles do not cover its %ux%u samples", h.width, h.height);
        return BRAW_ERR;
    }

    // Every tile's extent is checked before any is decoded.
    const std::uint32_t ntiles = h.tile_columns * h.tile_rows;
    const std::int64_t H = be_load_u32(frame);
    const std::int64_t fsize = static_cast<std::int64_t>(size);
    std::array<std::int64_t, BRAW_MAX_TILES> starts{}, ends{};
    // Tiles are numbered down each column first: with 4 tile rows, tile 6 is column 1, row 2. The
    // table holds only starts, so a tile ends where the next begins and the last one at the end of
    // the frame.
    for (std::uint32_t i = 0; i < ntiles; ++i) {
        const std::size_t at = BRAW_TILE_OFFSETS_POS + 4 * std::size_t{i};
        if (at + 4 > size) return BRAW_ERR;
        // Summed in 64 bits, as H plus a 32-bit offset could wrap in 32 and pass the range check.
        const std::int64_t start = H + be_load_u32(frame + at);
        std::int64_t end = fsize;
        if (i + 1 < ntiles) {
            if (at + 8 > size) return BRAW_ERR;
            end = H + be_load_u32(frame + at + 4);
        }
        // The offset and quantiser tables sit at fixed places in front of
        // every tile.
        if (start < static_cast<std::int64_t>(BRAW_MIN_FRAME_SIZE) || start > fsize ||
            end > fsize || end < start) {
            CG_LOG_ERROR("BRAW: tile (%u,%u) spans bytes %lld to %lld of a %zu-byte frame",
                         i / h.tile_rows, i % h.tile_rows, static_cast<long long>(start),
                         static_cast<long long>(end), size);
            return BRAW_ERR;
        }
        starts[i] = start;
        ends[i] = end;
    }

    // Tiles cover disjoint parts of the frame and keep their own predictors.
    // The chunk size says where the frame data ends; what follows it is not
    // the last tile's.
    const std::int64_t data_end = H + be_load_u32(frame + H + 4);
    std::array<TileResult, BRAW_MAX_TILES> results{};
    tbb::parallel_for(std::uint32_t{0}, ntiles, [&](std::uint32_t i) {
        const std::int64_t bytes = ends[i] - starts[i];
        // Only the final fill check uses this count; the reader itself is still given all bytes up
        // to the tile's end. The clamp covers a last tile that starts after the chunk's end, which
        // then has 0 coded bytes.
        const std::int64_t coded =
            i + 1 < ntiles ? bytes : std::clamp<std::int64_t>(data_end - starts[i], 0, bytes);
        results[i] = decode_tile(h, i / h.tile_rows, i % h.tile_rows, frame + starts[i],
                                 static_cast<std::uint64_t>(bytes),
                                 static_cast<std::uint64_t>(coded), out, stride);
    });
    // Runs after all tiles have finished, so the failure reported is the one with the lowest
    // index, whatever order the threads took. The output may by then hold samples from the tiles
    // that succeeded.
    for (std::uint32_t i = 0; i < ntiles; ++i) {
        if (results[i].rc < 0) {
            CG_LOG_ERROR("BRAW: decode_tile(%u,%u) failed: %d (bits_left=%lld)", i / h.tile_rows,
                         i % h.tile_rows, results[i].rc,
                         static_cast<long long>(results[i].bits_left));
            return results[i].rc;
        }
    }
    return 0;
}
