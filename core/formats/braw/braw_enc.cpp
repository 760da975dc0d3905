/*
 * Turns frames of 16-bit Bayer samples into Blackmagic RAW frames, reusing the header, tile layout
 * and quantiser tables of an existing frame. braw_enc_make_template reads these from a source
 * frame, braw_enc_init derives matrices, column positions and multipliers from them, and
 * braw_enc_encode_frame refuses to run until that has succeeded. Tiles are coded in parallel into
 * their own buffers, sharing the encoder state read-only, and are then joined behind the fixed
 * head. Within a tile, each 16x8 macroblock codes two base-image blocks first, because the two 4x8
 * blocks after them hold residuals against the reconstructed base image.
 */
#include "core/formats/braw/braw_enc.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/formats/braw/braw_dec.h"
#include "core/formats/io/bit_reader.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/log_sink.h"

namespace {

struct AcCode {
    std::uint32_t bits = 0;
    int length = 0;  // 0: no code
};

// The code of every run (0..15) and size (0..12): the reverse of the decoder's
// AC table.
struct AcReverse {
    // Indexed by run, then size. Entries the table does not fill keep length 0, which
    // braw_enc_put_ac tests before using a code.
    AcCode code[16][13];
    AcCode eob, zrl;
};

const AcReverse &ac_reverse() {
    static const AcReverse table = [] {
        AcReverse t;
        std::size_t n = 0;
        const BrawCodeDef *codes = braw_ac_codes(&n);
        for (std::size_t i = 0; i < n; ++i) {
            const int run = codes[i].symbol >> 4, size = codes[i].symbol & 15;
            // A size above 12 would index past the end of code[run].
            if (size > 12) continue;
            AcCode &c = t.code[run][size];
            // The first code listed for a symbol wins; a later duplicate is ignored.
            if (c.length == 0) c = {codes[i].bits, codes[i].length};
        }
        // EOB (0x00) and ZRL (0xF0) have size 0, so the loop has filed them under runs 0 and 15.
        t.eob = t.code[0][0];
        t.zrl = t.code[15][0];
        return t;
    }();
    return table;
}

struct DcCodes {
    // Indexed by category, the bit length of the difference. The clamp to 32767 in braw_enc_put_dc
    // keeps that at 15 or less.
    AcCode code[16];
};

const DcCodes &dc_codes() {
    static const DcCodes table = [] {
        DcCodes t;
        std::size_t n = 0;
        const BrawCodeDef *codes = braw_dc_codes(&n);
        for (std::size_t i = 0; i < n; ++i)
            t.code[codes[i].symbol] = {codes[i].bits, codes[i].length};
        return t;
    }();
    return table;
}

// Appends bits most significant first to a tile's buffer.
inline int bit_length(std::uint32_t v) {
    // Counts shifts until v is zero, which gives the position of the highest set bit: 0 gives 0, 5
    // gives 3, 32767 gives 15.
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Keeps the low 16 bits, so an out-of-range value wraps instead of saturating: 32768 becomes
// -32768.
inline std::int16_t keep16(std::int64_t v) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint64_t>(v)));
}

// Writes a DC value against the block's predictor. A difference no category
// can express is clamped; the returned value is the one a decoder will see.
std::int32_t braw_enc_put_dc(BitWriter &bs, std::int32_t &predictor, std::int32_t value) {
    const std::int32_t previous = predictor;
    std::int64_t diff = std::int64_t{value} - previous;
    // The limit keeps the magnitude within 15 bits. From a predictor of -20000, a value of 20000
    // differs by 40000, is held at 32767 and is coded as 12767.
    diff = std::clamp<std::int64_t>(diff, -32767, 32767);
    const auto coded = static_cast<std::int32_t>(previous + diff);
    // The predictor takes the clamped value, not the requested one; otherwise every later DC in
    // the tile would drift from the decoder's.
    predictor = coded;
    const DcCodes &dc = dc_codes();
    // Category 0 says it all, so no extra bits follow.
    if (diff == 0) {
        bs.put(dc.code[0].bits, dc.code[0].length);
        return coded;
    }
    const auto mag = static_cast<std::uint32_t>(diff < 0 ? -diff : diff);
    const int s = bit_length(mag);
    bs.put(dc.code[s].bits, dc.code[s].length);
    // Negative differences are shifted up so that their top bit is 0. With s = 3, 5 is written as
    // 101 and -5 as -5 + 8 - 1 = 2, or 010; the leading bit thus gives the sign.
    const std::int64_t extra = diff > 0 ? diff : diff + (std::int64_t{1} << s) - 1;
    bs.put(static_cast<std::uint32_t>(extra), s);
    return coded;
}

// Writes the AC values q[1..n-1] (zigzag order) and EOB. Returns the last
// zigzag position actually written; a value that has no code ends the block
// there.
int braw_enc_put_ac(BitWriter &bs, const std::int16_t *q, int n) {
    const AcReverse &t = ac_reverse();
    int last = 0;
    // Finds the last non-zero value, so that the zeros after it are covered by EOB alone and never
    // cost a ZRL.
    for (int k = n - 1; k >= 1; --k) {
        if (q[k] != 0) {
            last = k;
            break;
        }
    }
    int run = 0;
    int written = 0;
    for (int k = 1; k <= last; ++k) {
        const int v = q[k];
        if (v == 0) {
            ++run;
            continue;
        }
        // A code holds a run of at most 15, and each ZRL stands for 16 zeros. A run of 35 becomes
        // two ZRLs and a run of 3.
        while (run >= 16) {
            bs.put(t.zrl.bits, t.zrl.length);
            run -= 16;
        }
        const int size = bit_length(static_cast<std::uint32_t>(v < 0 ? -v : v));
        // The size test must come first, since it guards the table index. Magnitudes of 4096 and
        // up need more than 12 bits and end the block here.
        if (size > 12 || t.code[run][size].length == 0) {
            CG_LOG_ERROR("braw_enc: AC (run=%d, lbits=%d) not in table", run, size);
            break;
        }
        bs.put(t.code[run][size].bits, t.code[run][size].length);
        // Same sign rule as for DC: with size 2, 3 is written as 11 and -3 as 00.
        bs.put(static_cast<std::uint32_t>(v >= 0 ? v : v + (1 << size) - 1), size);
        run = 0;
        // Advances only once code and extra bits are both out, so the caller can rebuild exactly
        // the coefficients in the stream.
        written = k;
    }
    // EOB is written in every case: after an early stop, for a block without AC values, and after
    // a value in the last position.
    bs.put(t.eob.bits, t.eob.length);
    return written;
}

// A block of R rows of 8: each column by the R-point matrix col, then each
// row by the 8-point one, rounded (ties to even) and kept to 16 bits.
template <int R>
void fdct_rows_of_8(const double (&col)[R][R], const double (&row8)[8][8], const double in[R * 8],
                    std::int16_t coef[R * 8]) {
    // Holds the column pass: t[8 * k + j] is vertical frequency k of column j. Keeping it in
    // double leaves a single rounding, at the end of the row pass.
    double t[R * 8];
    for (int j = 0; j < 8; ++j)
        for (int k = 0; k < R; ++k) {
            double s = 0;
            for (int i = 0; i < R; ++i) s += col[k][i] * in[8 * i + j];
            t[8 * k + j] = s;
        }
    for (int k = 0; k < R; ++k)
        for (int l = 0; l < 8; ++l) {
            double s = 0;
            for (int j = 0; j < 8; ++j) s += row8[l][j] * t[8 * k + j];
            coef[8 * k + l] = keep16(std::llrint(s));
        }
}

void braw_enc_fdct_8x8(const BrawEncoder &e, const double in[64], std::int16_t coef[64]) {
    fdct_rows_of_8<8>(e.col8, e.row8, in, coef);
}

void braw_enc_fdct_4x8(const BrawEncoder &e, const double in[32], std::int16_t coef[32]) {
    fdct_rows_of_8<4>(e.col4, e.row8, in, coef);
}

// Quantises a coefficient (truncating toward zero); a zero multiplier keeps it.
inline std::int64_t quantise(std::int64_t c, std::uint32_t mult) {
    // Inverse of the decoder's multiply and 16-bit shift. With mult = 131072, 100 becomes 50 and
    // dequantises to 100, while -7 becomes -3 and comes back as -6.
    return mult == 0 ? c : c * 65536 / std::int64_t{mult};
}

// Codes one 8x8 base-image block and reconstructs it, from what was written,
// exactly as the decoder will.
void braw_enc_block_8x8(BitWriter &bs, const std::int16_t coef[64], const std::uint32_t mult[64],
                        std::int32_t &predictor, std::uint16_t *recon, std::ptrdiff_t stride) {
    // braw_dequant_dc adds this offset back after scaling, so prediction and quantisation work on
    // values centred near zero.
    const std::int16_t d = keep16(std::int32_t{coef[0]} - BRAW_LUMA_DC_OFFSET);
    const auto q = static_cast<std::int32_t>(quantise(d, mult[0]));
    std::int16_t ac[64] = {};
    for (int k = 1; k < 64; ++k) {
        const int p = braw_zigzag_8x8[k];
        // ac is in zigzag order, while coef and mult are indexed by position in the block, so k
        // and p must not be swapped.
        if (coef[p] != 0) ac[k] = keep16(quantise(coef[p], mult[p]));
    }
    const std::int32_t dc = braw_enc_put_dc(bs, predictor, q);
    const int written = braw_enc_put_ac(bs, ac, 64);

    // Rebuilt from dc and written, not from the values asked for. A clamped DC or a block cut
    // short then shows up in recon, and the residual blocks can make up for it.
    std::int16_t r[64] = {};
    r[0] = braw_dequant_dc(dc, mult[0], BRAW_LUMA_DC_OFFSET);
    for (int k = 1; k <= written; ++k) {
        const int p = braw_zigzag_8x8[k];
        if (ac[k] != 0) r[p] = braw_dequant_ac(ac[k], mult[p]);
    }
    braw_idct_8x8(r, recon, stride);
}

void braw_enc_block_4x8(BitWriter &bs, const std::int16_t coef[32], const std::uint32_t mult[32],
                        std::int32_t &predictor) {
    // No reconstruction follows, unlike the 8x8 case, because nothing coded later depends on these
    // blocks; the results of the two writers are therefore not needed.
    const std::int16_t d = keep16(std::int32_t{coef[0]} - BRAW_CHROMA_DC_OFFSET);
    const std::int16_t q = keep16(quantise(d, mult[0]));
    std::int16_t ac[32] = {};
    for (int k = 1; k < 32; ++k) {
        const int p = braw_zigzag_4x8[k];
        if (coef[p] != 0) ac[k] = keep16(quantise(coef[p], mult[p]));
    }
    braw_enc_put_dc(bs, predictor, q);
    braw_enc_put_ac(bs, ac, 32);
}

// The base image's input: at the two non-green sites of each 2x2 cell the
// sample is the truncated mean of its in-frame neighbours.
void braw_enc_luma_block(const BrawEncoder &e, const std::uint16_t *frame, std::ptrdiff_t stride,
                         std::uint32_t y0, std::uint32_t x0, double out[64]) {
    // Signed 64-bit, so that the neighbour tests at x - 1 and y + 1 compare correctly at the frame
    // edges.
    const std::int64_t w = e.tmpl.width, h = e.tmpl.height;
    for (int i = 0; i < 8; ++i) {
        const std::int64_t y = y0 + i;
        const std::uint16_t *row = frame + y * stride;
        for (int j = 0; j < 8; ++j) {
            const std::int64_t x = x0 + j;
            std::uint32_t v = row[x];
            // Parity is taken within the block. It matches the parity of frame coordinates as long
            // as x0 + y0 is even.
            if (((i + j) & 1) == 0) {
                // Neighbours come from the source frame, even across block and tile borders, so
                // the result does not depend on the order in which tiles are coded. In the top
                // left corner only the right and lower ones count: 100 and 103 give 203 / 2 = 101.
                std::uint32_t sum = 0, n = 0;
                if (x > 0) sum += row[x - 1], ++n;
                if (x + 1 < w) sum += row[x + 1], ++n;
                if (y > 0) sum += row[x - stride], ++n;
                if (y + 1 < h) sum += row[x + stride], ++n;
                // n is zero only in a 1x1 frame, where the sample itself is kept.
                if (n) v = sum / n;
            }
            out[8 * i + j] = v;
        }
    }
}

void encode_tile(const BrawEncoder &e, const std::uint16_t *frame, std::ptrdiff_t stride,
                 std::uint32_t col, std::uint32_t row, std::vector<std::uint8_t> &buf) {
    BitWriter bs(std::move(buf));
    // One predictor for both base-image halves and one for each residual plane. Starting at zero
    // in every tile is what lets tiles be coded in parallel.
    std::int32_t pred[3] = {0, 0, 0};
    // The last tile row takes what is left: a height of 1080 with 3 rows of 400 gives 400, 400 and
    // 280. template_fits makes sure the subtraction cannot go below zero.
    const std::uint32_t tile_h =
        row + 1 < e.tile_rows ? e.tile_height : e.tmpl.height - e.tile_height * row;
    // Only whole bands of 8 rows and whole macroblocks of 16 columns are coded; the divisions drop
    // any remainder.
    const std::uint32_t bands = tile_h / 8;
    const std::uint32_t mbs = e.column_width[col] / 16;
    double in[64];
    std::int16_t coef[64];
    // The two 8x8 reconstructions side by side, hence the row stride of 16. Both must be finished
    // before the residuals below are taken.
    std::uint16_t recon[8][16];
    for (std::uint32_t band = 0; band < bands; ++band) {
        const std::uint32_t y0 = row * e.tile_height + 8 * band;
        for (std::uint32_t m = 0; m < mbs; ++m) {
            const std::uint32_t x0 = e.column_x[col] + 16 * m;
            for (int half = 0; half < 2; ++half) {
                braw_enc_luma_block(e, frame, stride, y0, x0 + 8 * half, in);
                braw_enc_fdct_8x8(e, in, coef);
                braw_enc_block_8x8(bs, coef, e.luma_mult, pred[0], &recon[0][8 * half], 16);
            }
            double c0[32], c1[32];
            for (int i = 0; i < 4; ++i) {
                const std::uint16_t *r0 =
                    frame + static_cast<std::ptrdiff_t>(y0 + 2 * i) * stride + x0;
                const std::uint16_t *r1 = r0 + stride;
                // Each 2x2 cell gives one residual to each plane: c0 from the even row and column,
                // c1 from the odd ones. The clamp and the bias of 2048 map them to 0..4095, so a
                // sample of 900 over a reconstruction of 1000 is stored as 1948.
                for (int j = 0; j < 8; ++j) {
                    c0[8 * i + j] =
                        std::clamp(int{r0[2 * j]} - int{recon[2 * i][2 * j]}, -2048, 2047) + 2048;
                    c1[8 * i + j] =
                        std::clamp(int{r1[2 * j + 1]} - int{recon[2 * i + 1][2 * j + 1]}, -2048,
                                   2047) +
                        2048;
                }
            }
            // The odd-row plane goes first and owns pred[1]. Nothing in the stream labels the
            // blocks, so this order and pairing must match what the decoder reads.
            braw_enc_fdct_4x8(e, c1, coef);
            braw_enc_block_4x8(bs, coef, e.chroma_mult, pred[1]);
            braw_enc_fdct_4x8(e, c0, coef);
            braw_enc_block_4x8(bs, coef, e.chroma_mult, pred[2]);
            bs.put(0xFF, 8);
        }
    }
    // A tile ends on one bits up to its byte, then 0xFF bytes up to a
    // multiple of 8 bytes.
    bs.align(true);
    buf = bs.take();
    while (buf.size() % 8 != 0) buf.push_back(0xFF);
}

// The integer basis of the decoder's 8-point inverse transform.
void basis8(double b[8][8]) {
    // Rows are sample positions and columns frequencies. Only the first four positions are stored:
    // even frequencies are symmetric about the middle and odd ones change sign, which fills rows 7
    // - i.
    static const int even[4][3] = {{42813, 32767, 17734},
                                   {17734, -32767, -42813},
                                   {-17734, -32767, 42813},
                                   {-42813, 32767, -17734}};
    static const int odd[4][4] = {{45451, 38531, 25746, 9041},
                                  {38531, -9041, -45451, -25746},
                                  {25746, -45451, 9041, 38531},
                                  {9041, -25746, 38531, -45451}};
    for (int i = 0; i < 4; ++i) {
        b[i][0] = 32767;
        b[7 - i][0] = 32767;
        for (int k = 0; k < 3; ++k) {
            b[i][2 + 2 * k] = even[i][k];
            b[7 - i][2 + 2 * k] = even[i][k];
        }
        for (int k = 0; k < 4; ++k) {
            b[i][1 + 2 * k] = odd[i][k];
            b[7 - i][1 + 2 * k] = -odd[i][k];
        }
    }
}

bool template_fits(const BrawFrameTemplate &t) {
    // Column widths sit in the copied chunk from offset 320, in front of the
    // tile offset table at 384: at most 32 columns fit.
    if (t.tile_columns > 32 || std::uint64_t{t.tile_columns} * t.tile_rows > BRAW_MAX_TILES)
        return false;
    // Width and height are stored as 16-bit fields, and tiles are coded in bands of 8 rows.
    if (t.width > 65535 || t.height > 65535 || t.tile_height % 8 != 0) return false;
    // Summed in 64 bits so that large widths cannot wrap and pass the test. Columns may cover less
    // than the frame width, but not more, which keeps sample reads inside the rows.
    std::uint64_t sum = 0;
    for (std::uint32_t c = 0; c < t.tile_columns; ++c) sum += t.column_width[c];
    if (sum > t.width) return false;
    // The rows before the last must fit, because encode_tile subtracts their height from the
    // frame's.
    if (t.tile_rows > 0 && std::uint64_t{t.tile_height} * (t.tile_rows - 1) > t.height)
        return false;
    return true;
}

}  // namespace

std::int32_t braw_enc_make_template(BrawFrameTemplate *tmpl, const std::uint8_t *frame,
                                    std::size_t size, std::uint32_t width, std::uint32_t height) {
    if (!tmpl) return BRAW_ERR;
    // Cleared before the frame is checked, and a size mismatch is found only after the fields are
    // filled, so callers must go by the return value and not by the contents.
    std::memset(tmpl, 0, sizeof(*tmpl));
    if (!frame || size < BRAW_MIN_FRAME_SIZE) return BRAW_ERR;
    // The header size, which is also where the braw chunk starts. The limit of 512 keeps the chunk
    // reads below inside BRAW_MIN_FRAME_SIZE.
    const std::uint32_t H = be_load_u32(frame);
    if (H < 8 || H > 512) return BRAW_ERR;
    tmpl->width = width;
    tmpl->height = height;
    // At most 256 bytes are kept, the size of the header that the encoder writes.
    tmpl->header_len = static_cast<std::int32_t>(std::min<std::uint32_t>(H, 256));
    std::memcpy(tmpl->header, frame, static_cast<std::size_t>(tmpl->header_len));
    const std::uint8_t *c = frame + H;
    if (be_load_u32(c) != fourcc("braw")) return BRAW_ERR;
    tmpl->version = c[8];
    tmpl->qscale = c[9];
    tmpl->tile_columns = c[10];
    tmpl->tile_rows = c[11];
    tmpl->tile_height = be_load_u16(c + 16);
    tmpl->luma_dc_floor = be_load_u16(c + 32);
    tmpl->chroma_dc_floor = be_load_u16(c + 34);
    // The count is one byte, so at most 255 widths are read, ending by offset 512 + 64 + 510 =
    // 1086. More than 32 columns are refused later by template_fits.
    for (std::uint32_t i = 0; i < tmpl->tile_columns; ++i)
        tmpl->column_width[i] = be_load_u16(c + 64 + 2 * i);
    // Skips the chunk's tag and size, which are written anew for every frame.
    std::memcpy(tmpl->chunk, c + 8, 120);
    tmpl->chunk_len = 120;
    for (int i = 0; i < 64; ++i)
        tmpl->luma_quant[i] = be_load_u16(frame + BRAW_LUMA_QUANT_POS + 2 * i);
    for (int i = 0; i < 32; ++i)
        tmpl->chroma_quant[i] = be_load_u16(frame + BRAW_CHROMA_QUANT_POS + 2 * i);
    // The copied header declares the source's frame size; frames of another
    // size would contradict it.
    const std::uint32_t hw = be_load_u16(c + 12), hh = be_load_u16(c + 14);
    if (hw != width || hh != height) {
        CG_LOG_ERROR("braw_enc: source frame is %ux%u, not %ux%u", hw, hh, width, height);
        return BRAW_ERR;
    }
    return 0;
}

std::int32_t braw_enc_init(BrawEncoder *enc, const BrawFrameTemplate *tmpl) {
    if (!enc || !tmpl) return BRAW_ERR;
    // Also clears ready, so a failed init leaves an encoder that refuses to encode. tmpl must not
    // point into *enc, as it would be wiped here before it is read.
    std::memset(enc, 0, sizeof(*enc));
    if (!template_fits(*tmpl)) {
        CG_LOG_ERROR("braw_enc: tile layout of the template does not fit a %ux%u frame",
                     tmpl->width, tmpl->height);
        return BRAW_ERR;
    }
    enc->tmpl = *tmpl;

    double b[8][8];
    basis8(b);
    // Dividing each basis column by its squared length inverts the decoder's transform, to within
    // the rounding of its integers. The scales make the DC about 8 times the mean sample: 2048
    // gives 16385, next to BRAW_LUMA_DC_OFFSET, and 4095 gives 32762, still within 16 bits.
    for (int k = 0; k < 8; ++k) {
        double n = 0;
        for (int i = 0; i < 8; ++i) n += b[i][k] * b[i][k];
        for (int i = 0; i < 8; ++i) {
            enc->col8[k][i] = b[i][k] / n * 131072.0;
            enc->row8[k][i] = b[i][k] / n * 65536.0;
        }
    }
    static const double t4[4][4] = {{32768, 42813, 32768, 17734},
                                    {32768, 17734, -32768, -42813},
                                    {32768, -17734, -32768, 42813},
                                    {32768, -42813, 32768, -17734}};
    // The 4-point columns use half the scale of col8, so the DC is about 4 times the mean: a block
    // of zero residuals, all 2048 after the bias, gives 8192, which is BRAW_CHROMA_DC_OFFSET.
    for (int k = 0; k < 4; ++k) {
        double m = 0;
        for (int i = 0; i < 4; ++i) m += t4[i][k] * t4[i][k];
        for (int i = 0; i < 4; ++i) enc->col4[k][i] = t4[i][k] / m * 65536.0;
    }
    // Builds the code tables now, so that the tile tasks later only read them.
    ac_reverse();
    dc_codes();

    enc->tile_columns = tmpl->tile_columns;
    enc->tile_rows = tmpl->tile_rows;
    enc->tile_height = tmpl->tile_height;
    // Running left edge of the columns: widths 512, 512 and 256 give 0, 512, 1024 and a closing
    // entry of 1280.
    std::uint32_t x = 0;
    for (std::uint32_t c = 0; c < tmpl->tile_columns; ++c) {
        enc->column_width[c] = tmpl->column_width[c];
        enc->column_x[c] = x;
        x += tmpl->column_width[c];
    }
    enc->column_x[tmpl->tile_columns] = x;
    braw_quant_multipliers(tmpl->luma_quant, tmpl->chroma_quant, tmpl->qscale, tmpl->luma_dc_floor,
                           tmpl->chroma_dc_floor, enc->luma_mult, enc->chroma_mult);
    // Set last, once everything that encoding reads is in place.
    enc->ready = 1;
    return 0;
}

void braw_enc_reset(BrawEncoder *enc) {
    // Only the flag is cleared; encoding is refused until braw_enc_init runs again.
    if (enc) enc->ready = 0;
}

std::int32_t braw_enc_encode_frame(BrawEncoder *enc, const std::uint16_t *frame, int stride,
                                   std::uint8_t *out, int capacity) {
    if (!enc || enc->ready != 1) return BRAW_ERR;
    if (capacity < BRAW_ENC_MIN_CAPACITY) return BRAW_ERR_CAPACITY;
    const BrawFrameTemplate &t = enc->tmpl;
    // stride counts samples, not bytes, and its sign is tested before the cast to unsigned. The
    // product cannot wrap, since template_fits holds both sides to 65535.
    if (!out || (!frame && t.width * t.height != 0) || stride < 0 ||
        static_cast<std::uint32_t>(stride) < t.width)
        return BRAW_ERR;

    // Zeroes the whole head, so bytes that nothing below fills, such as unused tile offsets, are
    // the same in every frame.
    std::memset(out, 0, BRAW_ENC_HEAD_BYTES);
    if (t.header_len >= 8) {
        std::memcpy(out, t.header, static_cast<std::size_t>(std::min(t.header_len, 256)));
    } else {
        std::memcpy(out + 4, "bmdf", 4);
    }
    // The braw chunk always follows a 256-byte header here, whatever the
    // source's header size was.
    be_store_u32(out, BRAW_ENC_HEADER_SIZE);
    std::uint8_t *c = out + BRAW_ENC_HEADER_SIZE;
    std::memcpy(c, "braw", 4);
    // A copied chunk is written as it stands. Editing a template field such as qscale then changes
    // how the tiles are coded, but not what the header declares, unless chunk_len is 0 and the
    // fields are written out.
    if (t.chunk_len > 0) {
        std::memcpy(c + 8, t.chunk, static_cast<std::size_t>(std::min(t.chunk_len, 120)));
    } else {
        c[8] = static_cast<std::uint8_t>(t.version);
        c[9] = static_cast<std::uint8_t>(t.qscale);
        c[10] = static_cast<std::uint8_t>(t.tile_columns);
        c[11] = static_cast<std::uint8_t>(t.tile_rows);
        be_store_u16(c + 12, static_cast<std::uint16_t>(t.width));
        be_store_u16(c + 14, static_cast<std::uint16_t>(t.height));
        be_store_u16(c + 16, static_cast<std::uint16_t>(t.tile_height));
        be_store_u16(c + 32, static_cast<std::uint16_t>(t.luma_dc_floor));
        be_store_u16(c + 34, static_cast<std::uint16_t>(t.chroma_dc_floor));
        for (std::uint32_t i = 0; i < t.tile_columns; ++i)
            be_store_u16(c + 64 + 2 * i, static_cast<std::uint16_t>(t.column_width[i]));
    }
    for (int i = 0; i < 64; ++i) be_store_u16(out + BRAW_LUMA_QUANT_POS + 2 * i, t.luma_quant[i]);
    for (int i = 0; i < 32; ++i)
        be_store_u16(out + BRAW_CHROMA_QUANT_POS + 2 * i, t.chroma_quant[i]);

    // Tiles are coded independently (each restarts its predictors), then laid
    // out in column-major order.
    const std::uint32_t ntiles = enc->tile_columns * enc->tile_rows;
    std::vector<std::vector<std::uint8_t>> tiles(ntiles);
    const BrawEncoder &e = *enc;
    // With 3 tile rows, tile 4 is column 1, row 1. Each task writes only its own buffer, and with
    // no tile rows there are no tasks, so the division by zero cannot happen.
    tbb::parallel_for(std::uint32_t{0}, ntiles, [&](std::uint32_t i) {
        encode_tile(e, frame, stride, i / e.tile_rows, i % e.tile_rows, tiles[i]);
    });
    std::uint64_t total = 0;
    for (const auto &tile : tiles) total += tile.size();
    // The coded size is known only now, so on this error the head of out has already been
    // overwritten.
    if (BRAW_ENC_HEAD_BYTES + total > static_cast<std::uint64_t>(capacity)) {
        CG_LOG_ERROR("braw_enc: frame needs %llu bytes, the buffer holds %d",
                     static_cast<unsigned long long>(BRAW_ENC_HEAD_BYTES + total), capacity);
        return BRAW_ERR_CAPACITY;
    }
    // Tile offsets and the chunk size count from the braw chunk.
    constexpr std::uint64_t kTilesFromChunk = BRAW_ENC_HEAD_BYTES - BRAW_ENC_HEADER_SIZE;
    std::uint64_t pos = 0;
    for (std::uint32_t i = 0; i < ntiles; ++i) {
        // The offset table has room for exactly BRAW_MAX_TILES entries: 384 + 4 * 1024 = 4480,
        // where the luma quantiser table begins.
        be_store_u32(out + BRAW_TILE_OFFSETS_POS + 4 * std::size_t{i},
                     static_cast<std::uint32_t>(kTilesFromChunk + pos));
        // An empty vector may have a null data pointer, which memcpy must not be given. Such a
        // tile shares its offset with the next one.
        if (!tiles[i].empty())
            std::memcpy(out + BRAW_ENC_HEAD_BYTES + pos, tiles[i].data(), tiles[i].size());
        pos += tiles[i].size();
    }
    be_store_u32(out + BRAW_ENC_HEADER_SIZE + 4,
                 static_cast<std::uint32_t>(kTilesFromChunk + total));
    // The whole frame, including the 256 bytes in front of the chunk. It fits the return type
    // because it was checked against capacity, an int.
    return static_cast<std::int32_t>(BRAW_ENC_HEAD_BYTES + total);
}
