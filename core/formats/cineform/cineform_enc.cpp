/*
 * Encodes three 4:2:2 planes into one sample. Each channel passes through three stages: transform
 * filters its plane into ten bands held in one image buffer, code_band quantises a highpass band
 * in place and turns it into a bit stream, and write_channel lays out the raw lowpass and the
 * coded bands between tag/value pairs. A channel's transform must finish before any of its bands
 * is coded, and all the bands before the sample is written. The encoder object owns the working
 * buffers and they carry over from frame to frame, so one encoder can serve only one frame at a
 * time.
 */
#include "core/formats/cineform/cineform_enc.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "core/formats/io/bit_reader.h"
#include "core/formats/io/byte_io.h"

namespace {

// Quantisers of bands 1 to 9 by quality: luma, then the two chroma channels.
constexpr std::uint16_t kQuantLuma[13][9] = {
    {16, 16, 8, 4, 4, 2, 6, 6, 9},           {16, 16, 8, 4, 4, 2, 6, 6, 9},
    {16, 16, 8, 4, 4, 2, 7, 7, 10},          {16, 16, 8, 4, 4, 2, 8, 8, 12},
    {16, 16, 8, 4, 4, 2, 16, 16, 26},        {24, 24, 12, 6, 6, 3, 24, 24, 36},
    {24, 24, 12, 6, 6, 3, 24, 24, 36},       {32, 32, 24, 8, 8, 6, 32, 32, 48},
    {32, 32, 24, 8, 8, 6, 32, 32, 48},       {48, 48, 32, 12, 12, 8, 64, 64, 96},
    {48, 48, 32, 12, 12, 8, 64, 64, 96},     {64, 64, 48, 16, 16, 12, 96, 96, 144},
    {64, 64, 48, 16, 16, 12, 128, 128, 192},
};
constexpr std::uint16_t kQuantChroma[13][9] = {
    {16, 16, 8, 4, 4, 2, 6, 6, 9},           {16, 16, 8, 4, 4, 2, 6, 6, 12},
    {16, 16, 8, 4, 4, 2, 7, 7, 14},          {16, 16, 8, 4, 4, 2, 8, 8, 16},
    {16, 16, 8, 4, 4, 2, 16, 16, 26},        {24, 24, 12, 6, 6, 3, 24, 24, 36},
    {24, 24, 12, 6, 6, 3, 24, 24, 48},       {32, 32, 24, 8, 8, 6, 32, 32, 48},
    {48, 48, 32, 12, 12, 8, 32, 32, 64},     {48, 48, 32, 12, 12, 8, 64, 64, 96},
    {48, 48, 32, 12, 12, 8, 64, 64, 128},    {64, 64, 48, 16, 16, 12, 96, 96, 160},
    {64, 64, 48, 16, 16, 12, 128, 128, 192},
};

// The longest run that a single code covers; longer runs are split, and the run table has one
// entry for each length up to this.
constexpr int kMaxRun = 320;
// Samples of 10-bit planes: the level-1 lowpass is divided by 4, which the
// prescale word 0x2000 tells the decoder to undo.
constexpr int kShifts422[3] = {2, 0, 0};
constexpr std::uint16_t kPrescale422 = 0x2000;

// Lookups that replace searches in the band coder: a magnitude to its codebook index, and a count
// of pending zeros to the code to write next.
struct EncodeTables {
    std::array<std::uint8_t, 1024> inverse;  // companded magnitude of |v| < 1024
    std::array<CineformRunCode, kMaxRun + 1> runs;
};

// The first call builds the tables inside a function-local static, so the band tasks that call
// this in parallel share one initialised copy.
const EncodeTables &encode_tables() {
    static const EncodeTables tables = [] {
        EncodeTables t{};
        const std::uint16_t *expand = cineform_expand_table();
        // Both v and expand rise, so i only moves forward and ends as the largest index whose
        // expanded value does not exceed v. Magnitudes therefore round down: expand(27) is 27 and
        // expand(28) is 29, so 28 is coded as index 27. From expand(255) = 1014 upwards every
        // entry is 255.
        for (std::uint32_t v = 0, i = 0; v < 1024; ++v) {
            while (i < 255 && expand[i + 1] <= v) ++i;
            t.inverse[v] = static_cast<std::uint8_t>(i);
        }
        const CineformRunCode *codes = cineform_run_codes();
        // Entry 0 stays zeroed and must not be used: its run of 0 would keep the writing loop from
        // ever advancing.
        for (int r = 1; r <= kMaxRun; ++r) {
            // Runs below the shortest run code are written as single zeros.
            CineformRunCode e{0, static_cast<std::uint8_t>(std::min(r, 11)),
                              static_cast<std::uint16_t>(std::min(r, 11))};
            // The codes come shortest run first, so the last one that fits is the longest. For r =
            // 50 that is the code for 32; the remaining 18 then take the code for 12 and six
            // single zero bits, written as one 6-bit value of 0.
            for (int k = 0; k < CINEFORM_RUN_CODE_COUNT; ++k)
                if (codes[k].run <= r) e = codes[k];
            t.runs[r] = e;
        }
        return t;
    }();
    return tables;
}

inline std::int16_t sat16(std::int32_t v) {
    return static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
}

// The forward filter down the columns of a block (n rows of width values),
// written over the rows so that the inner loops vectorise.
void forward_columns(const std::int16_t *in, std::ptrdiff_t in_stride, std::size_t n,
                     std::size_t width, std::int16_t *low, std::ptrdiff_t low_stride,
                     std::int16_t *high, std::ptrdiff_t high_stride) {
    // n must be even and at least 6, because the first and last outputs each read six input rows.
    // Strides count values, not bytes.
    auto X = [&](std::size_t r) { return in + static_cast<std::ptrdiff_t>(r) * in_stride; };
    const std::size_t half = n / 2;
    for (std::size_t i = 0; i < half; ++i) {
        std::int16_t *lo = low + static_cast<std::ptrdiff_t>(i) * low_stride;
        std::int16_t *hi = high + static_cast<std::ptrdiff_t>(i) * high_stride;
        const std::int16_t *a = X(2 * i), *b = X(2 * i + 1);
        // The low output is a plain sum without halving, so each pass doubles the level of a flat
        // area, and rows plus columns multiply it by 4.
        for (std::size_t x = 0; x < width; ++x) lo[x] = sat16(a[x] + b[x]);
        if (i == 0) {
            const std::int16_t *x0 = X(0), *x1 = X(1), *x2 = X(2), *x3 = X(3), *x4 = X(4),
                               *x5 = X(5);
            // The first pair has no rows above it, so this one-sided form looks only ahead. Its
            // weights (5, -11, 4, 4, -1, -1) sum to 0, so a flat area gives (0 + 4) >> 3 = 0, and
            // so does an even ramp.
            for (std::size_t x = 0; x < width; ++x)
                hi[x] = sat16(
                    (5 * x0[x] - 11 * x1[x] + 4 * (x2[x] + x3[x]) - (x4[x] + x5[x]) + 4) >> 3);
        } else if (i + 1 == half) {
            const std::int16_t *a2 = X(n - 2), *a1 = X(n - 1), *a3 = X(n - 3), *a4 = X(n - 4),
                               *a5 = X(n - 5), *a6 = X(n - 6);
            // The last pair mirrors the first: the same weights in reverse order with their signs
            // flipped, reading only backwards.
            for (std::size_t x = 0; x < width; ++x)
                hi[x] =
                    sat16((11 * a2[x] - 5 * a1[x] - 4 * (a3[x] + a4[x]) + a5[x] + a6[x] + 4) >> 3);
        } else {
            const std::int16_t *p0 = X(2 * i - 2), *p1 = X(2 * i - 1), *n0 = X(2 * i + 2),
                               *n1 = X(2 * i + 3);
            // The pair's difference is corrected by the slope between its neighbours. On the ramp
            // 0, 1, 2, 3, 4, 5 the middle pair gives 2 - 3 + ((4 + 5 - 0 - 1 + 4) >> 3) = 0, so
            // smooth gradients leave nothing to code.
            for (std::size_t x = 0; x < width; ++x)
                hi[x] = sat16(a[x] - b[x] + ((n0[x] + n1[x] - p0[x] - p1[x] + 4) >> 3));
        }
    }
}

// Filters every row of a region into a low and a high region (w/2 wide each).
void cineform_enc_rows(const std::int16_t *in, std::size_t stride, std::size_t w, std::size_t h,
                       std::int16_t *low, std::int16_t *high, std::size_t out_stride) {
    for (std::size_t r = 0; r < h; ++r)
        cineform_forward_2_6(in + r * stride, 1, w, low + r * out_stride, 1, high + r * out_stride,
                             1);
}

// Filters every column of a region (w wide, h high) into a low and a high region.
void cineform_enc_columns(const std::int16_t *in, std::size_t stride, std::size_t w, std::size_t h,
                          std::int16_t *low, std::int16_t *high, std::size_t out_stride) {
    forward_columns(in, static_cast<std::ptrdiff_t>(stride), h, w, low,
                    static_cast<std::ptrdiff_t>(out_stride), high,
                    static_cast<std::ptrdiff_t>(out_stride));
}

// Lays out the ten bands of a channel of plane width pw and coded height h.
void layout_bands(CineformEncChannel &ch, std::uint32_t pw, std::uint32_t h) {
    // Bands are packed end to end, each with a stride equal to its width. Both sizes must be
    // multiples of 8. A 1920 x 1080 plane gets bands 0 to 3 of 240 x 135, 4 to 6 of 480 x 270 and
    // 7 to 9 of 960 x 540, which together hold exactly 1920 x 1080 values.
    ch.width = pw;
    std::size_t off = 0;
    const std::uint32_t bw = pw / 8, bh = h / 8;
    auto put = [&](int b, std::uint32_t w, std::uint32_t hh) {
        ch.bands[b] = {off, w, hh, w};
        off += std::size_t{w} * hh;
    };
    put(0, bw, bh);
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j) put(3 * k + 1 + j, bw << k, bh << k);
}

// Band 9 is laid out last, so its end is the size of the whole image in values.
std::size_t image_size(const CineformEncChannel &ch) {
    const CineformEncBand &b = ch.bands[9];
    return b.offset + std::size_t{b.width} * b.height;
}

// Three levels of the forward wavelet of a plane into the channel's bands.
void transform(CineformEncChannel &ch, const std::uint16_t *plane, std::size_t stride,
               std::uint32_t rows, std::uint32_t coded_rows) {
    const std::size_t pw = ch.width;
    // work: the input, then per level the row-filtered halves and the lowpass.
    const std::size_t in_size = pw * coded_rows;
    // Three times the input: the input itself, the two row halves filling a second part, and the
    // lowpass in the third, where it needs a quarter at most. The pointers below are taken after
    // this resize because it may move the buffer.
    ch.work.resize(in_size * 3);
    ch.image.resize(image_size(ch));
    std::int16_t *in = ch.work.data();
    std::int16_t *rl = in + in_size;      // row lows
    std::int16_t *rh = rl + in_size / 2;  // row highs
    std::int16_t *lp = rh + in_size / 2;  // lowpass of the level
    for (std::size_t r = 0; r < coded_rows; ++r) {
        // Rows past the frame repeat its last row.
        const std::uint16_t *src = plane + std::min<std::size_t>(r, rows - 1) * stride;
        std::int16_t *dst = in + r * pw;
        // The filters work on signed 16-bit values, so larger samples are clamped rather than
        // allowed to wrap to negative.
        for (std::size_t x = 0; x < pw; ++x)
            dst[x] = static_cast<std::int16_t>(std::min<std::uint16_t>(src[x], 32767));
    }
    std::int16_t *img = ch.image.data();
    const std::int16_t *cur = in;
    std::size_t w = pw, h = coded_rows;
    for (int level = 1; level <= 3; ++level) {
        const std::size_t hw = w / 2, hh = h / 2;
        cineform_enc_rows(cur, w, w, h, rl, rh, hw);
        // Levels run from fine to coarse while band numbers run from coarse to fine: level 1 fills
        // bands 7 to 9, level 2 bands 4 to 6 and level 3 bands 1 to 3. Within a level the order is
        // high across and low down, low across and high down, then high both ways.
        const int first = 3 * (3 - level) + 1;  // band numbers of this level
        cineform_enc_columns(rh, hw, hw, h, img + ch.bands[first].offset,
                             img + ch.bands[first + 2].offset, hw);
        // The last lowpass goes straight to its place as band 0; the earlier ones are only input
        // for the next level.
        std::int16_t *low = level == 3 ? img + ch.bands[0].offset : lp;
        cineform_enc_columns(rl, hw, hw, h, low, img + ch.bands[first + 1].offset, hw);
        // Keeps the lowpass within 16 bits. A flat 10-bit plane of 1023 becomes 4092 after level 1
        // and 1023 again after the shift of 2, then 4092 and 16368. Unshifted, level 3 would reach
        // 65472 and saturate.
        const int shift = ch.lowpass_shift[level - 1];
        if (shift > 0) {
            const std::int32_t d = 1 << shift;
            for (std::size_t i = 0; i < hw * hh; ++i)
                low[i] = static_cast<std::int16_t>(low[i] / d);
        }
        if (level < 3) {
            // The next level reads this lowpass while writing its own halves.
            std::copy(lp, lp + hw * hh, in);
            cur = in;
        }
        w = hw;
        h = hh;
    }
}

// Divides by q through a 15-bit reciprocal, rounding to nearest with the sign respected. With q =
// 16, m is 2048, so 24 becomes 2, 23 becomes 1 and -24 becomes -2. The reciprocal is truncated, so
// an exact half can fall short: with q = 6, 9 becomes 1. A q of 0 clears the band.
void quantise(std::int16_t *v, std::size_t n, std::uint16_t q) {
    const std::int32_t m = q ? 32768 / q : 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t x = v[i];
        const std::int32_t r = (x * m + (x < 0 ? -16384 : 16384)) / 32768;
        v[i] = static_cast<std::int16_t>(std::min(r, 32767));
    }
}

// Writes a run of zeros with the longest run codes that fit.
void cineform_enc_zero_run(BitWriter &bits, std::uint64_t run) {
    const EncodeTables &t = encode_tables();
    // A run of 700 is written as 320, 320 and 60. A run of 0 writes nothing, so callers need not
    // test for it.
    while (run > 0) {
        const CineformRunCode &e = t.runs[std::min<std::uint64_t>(run, kMaxRun)];
        bits.put(e.code, e.length);
        run -= e.run;
    }
}

// Overwrites the band with its quantised values, so it may run only once after each transform. It
// touches just this band's slice of the image and its own coded buffer, which lets the bands of
// one channel be coded in parallel.
void code_band(CineformEncChannel &ch, int b) {
    const CineformEncBand &band = ch.bands[b];
    std::int16_t *v = ch.image.data() + band.offset;
    quantise(v, std::size_t{band.width} * band.height, ch.quant[b]);
    cineform_enc_band(v, band.width, band.height, band.stride, &ch.coded[b]);
}

// The part of a sample that belongs to one channel; false when fewer than
// 1024 bytes of capacity remain before one of its coded bands.
bool write_channel(ByteWriter &w, const CineformEncChannel &ch, std::uint32_t c,
                   std::uint32_t coded_rows, std::uint64_t capacity) {
    auto pair = [&](std::uint16_t tag, std::uint16_t v) {
        w.be16(tag);
        w.be16(v);
    };
    const std::uint32_t bw = ch.width / 8, bh = coded_rows / 8;
    if (c > 0) {
        pair(1, 3);
        pair(62, static_cast<std::uint16_t>(c));
    }
    pair(4, 0x1A4A);
    pair(25, 0);
    pair(26, 3);
    pair(27, static_cast<std::uint16_t>(bw));
    pair(28, static_cast<std::uint16_t>(bh));
    pair(33, 0);
    pair(34, 1);
    pair(35, 16);
    pair(4, 0x0F0F);
    // The lowpass is stored as plain 16-bit values: it is neither quantised nor run-length coded,
    // and code_band is not called for band 0.
    const std::int16_t *lp = ch.image.data() + ch.bands[0].offset;
    for (std::size_t i = 0; i < std::size_t{bw} * bh; ++i)
        w.be16(static_cast<std::uint16_t>(lp[i]));
    // Pads to a multiple of four so that the next pair starts aligned. An odd count such as 3 x 5
    // values takes 30 bytes and gets 2 more.
    w.zeros((4 - (w.pos() & 3)) & 3);
    pair(4, 0x1B4B);
    // Goes from the coarsest level to the finest, with the sizes and band numbers that
    // layout_bands assigned; 3 - k is the level as transform counts it.
    for (std::uint32_t k = 0; k < 3; ++k) {
        const std::uint16_t lw = static_cast<std::uint16_t>(bw << k);
        const std::uint16_t lh = static_cast<std::uint16_t>(bh << k);
        pair(4, 0x0D0D);
        pair(37, k < 2 ? 3 : 5);
        pair(38, static_cast<std::uint16_t>(3 - k));
        pair(39, static_cast<std::uint16_t>(3 - k));
        pair(40, 4);
        pair(41, lw);
        pair(42, lh);
        pair(43, 0);
        pair(44, 0);
        pair(45, 1);
        pair(46, 1);
        for (std::uint32_t j = 0; j < 3; ++j) {
            const std::uint32_t b = 3 * k + 1 + j;
            pair(4, 0x0E0E);
            pair(48, static_cast<std::uint16_t>(j + 1));
            pair(72, 1);
            pair(49, lw);
            pair(50, lh);
            pair(51, static_cast<std::uint16_t>(b));
            pair(52, 3);
            // This must be the quantiser that code_band divided by, since the decoder has only
            // this value to scale the band back with.
            pair(53, ch.quant[b]);
            pair(54, 1);
            pair(55, 0);
            // Tests only the room before the band, not the band's own length. The writer fills a
            // growing vector, so the caller still has to compare the finished size with the
            // capacity.
            if (w.pos() + 1024 > capacity) return false;
            w.bytes(ch.coded[b].data(), ch.coded[b].size());
            w.zeros((4 - (w.pos() & 3)) & 3);
            pair(56, 0);
        }
        pair(4, 0x0C0C);
    }
    return true;
}

// An upper bound that allows 27 bits for every value of the padded width, then the end code,
// rounding up to bytes and 8 bytes of slack. A 3 x 4 band counts as 8 x 4 = 32 values: (864 + 26 +
// 7) / 8 + 8 = 120 bytes.
std::uint64_t max_band_bytes(const CineformEncBand &b) {
    const std::uint64_t values = std::uint64_t{(b.width + 7u) & ~7u} * b.height;
    return (values * 27 + CINEFORM_BAND_END.length + 7) / 8 + 8;
}

}  // namespace

void cineform_forward_2_6(const std::int16_t *x, std::ptrdiff_t stride, std::size_t n,
                          std::int16_t *low, std::ptrdiff_t low_stride, std::int16_t *high,
                          std::ptrdiff_t high_stride) {
    // A block one value wide turns the column filter into a filter of one line, with the stride
    // stepping from sample to sample.
    forward_columns(x, stride, n, 1, low, low_stride, high, high_stride);
}

void cineform_enc_band(const std::int16_t *values, std::uint32_t width, std::uint32_t height,
                       std::size_t stride, std::vector<std::uint8_t> *out) {
    const EncodeTables &t = encode_tables();
    const CineformCode *codes = cineform_magnitude_codes();
    // The vector is moved into the writer and handed back by take() at the end, so *out must not
    // be used in between.
    BitWriter bits(std::move(*out));
    std::uint64_t run = 0;
    // Rows are coded as if their width were a multiple of 8: a band 3 wide gets 5 extra zeros per
    // row, and one 240 wide gets none.
    const std::uint32_t pad = ((width + 7u) & ~7u) - width;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::int16_t *row = values + y * stride;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::int32_t v = row[x];
            if (v == 0) {
                ++run;
                continue;
            }
            if (run) {
                cineform_enc_zero_run(bits, run);
                run = 0;
            }
            const std::int32_t a = v < 0 ? -v : v;
            // A nonzero value has a magnitude of at least 1 and so an index of at least 1, which
            // keeps it apart from the zero code at entry 0. Magnitudes beyond the table share the
            // top index 255.
            const CineformCode &c = codes[a < 1024 ? t.inverse[a] : 255];
            bits.put((c.code << 1) | (v < 0 ? 1u : 0u), c.length + 1);
        }
        // The run is not flushed at the end of a row, so trailing zeros, padding and the next
        // row's leading zeros merge into one run.
        run += pad;
    }
    cineform_enc_zero_run(bits, run);
    bits.put(CINEFORM_BAND_END.code, CINEFORM_BAND_END.length);
    *out = bits.take();
}

// Returns nullptr for a usable size, otherwise the text of the requirement. Chroma is half as wide
// and is halved twice before level 3: 48 gives 24, 12, then 6, the filter's minimum. The multiple
// of 16 keeps each chroma halving exact, and the upper limits keep the width and the padded height
// within 16-bit tags.
const char *cineform_size_requirement(std::uint32_t width, std::uint32_t height) {
    // The filter needs six samples in every row of the coarsest chroma level.
    if (width % 16 != 0 || width < 48 || width > 65535 || height < 32 || height > 65535 - 7)
        return "a width that is a multiple of 16 from 48 to 65520 and a height from 32 to 65528";
    return nullptr;
}

// On success the caller owns the encoder and releases it with cineform_enc_free. *out is cleared
// first, so it is null after any later failure.
std::int32_t cineform_enc_init(CineformEncoder **out, const CineformEncParams *params) {
    if (!out) return CINEFORM_WRITE_ERR;
    *out = nullptr;
    if (!params) return CINEFORM_WRITE_ERR;
    if (cineform_size_requirement(params->width, params->height) || params->quality > 12)
        return CINEFORM_WRITE_ERR;
    encode_tables();
    auto *enc = new (std::nothrow) CineformEncoder();
    if (!enc) return CINEFORM_WRITE_ERR_ALLOC;
    enc->width = params->width;
    enc->frame_height = params->height;
    // Three halvings need a multiple of 8, so 1081 rows are coded as 1088.
    enc->height = (params->height + 7u) & ~7u;
    enc->quality = params->quality;
    enc->channels = 3;
    try {
        for (std::uint32_t c = 0; c < 3; ++c) {
            CineformEncChannel &ch = enc->ch[c];
            // 4:2:2 chroma has half the width but the full height.
            layout_bands(ch, c == 0 ? enc->width : enc->width / 2, enc->height);
            const std::uint16_t *q = c == 0 ? kQuantLuma[enc->quality] : kQuantChroma[enc->quality];
            ch.quant[0] = 1;
            std::copy(q, q + 9, ch.quant + 1);
            std::copy(kShifts422, kShifts422 + 3, ch.lowpass_shift);
            ch.image.resize(image_size(ch));
            ch.work.resize(std::size_t{ch.width} * enc->height * 3);
        }
        // Has to follow the layout above, since the bound is summed from the band sizes.
        enc->sample.reserve(static_cast<std::size_t>(cineform_enc_max_sample_size(enc)));
    } catch (const std::bad_alloc &) {
        delete enc;
        return CINEFORM_WRITE_ERR_ALLOC;
    }
    *out = enc;
    return 0;
}

void cineform_enc_free(CineformEncoder *enc) {
    delete enc;
}

// The capacity to offer for a frame, or 0 for a null encoder. The fixed amounts cover the pairs: a
// band has eleven of them, 44 bytes, plus up to 3 bytes of padding, within the 48 allowed.
std::int64_t cineform_enc_max_sample_size(const CineformEncoder *enc) {
    if (!enc) return 0;
    std::uint64_t total = 256;
    for (const CineformEncChannel &ch : enc->ch) {
        total += 512 + 2ull * ch.bands[0].width * ch.bands[0].height;
        for (int b = 1; b <= 9; ++b) total += 48 + max_band_bytes(ch.bands[b]);
    }
    // Every coded band wants 1024 bytes of room before it.
    return static_cast<std::int64_t>(total + 1024);
}

// Returns the sample's length in bytes or a negative-capacity, argument or space error code.
// Strides count samples and must be at least the plane's width. The sample is built in the
// encoder's own vector, so out stays untouched unless the whole sample fits.
std::int32_t cineform_enc_encode_frame(CineformEncoder *enc, const std::uint16_t *const planes[3],
                                       const std::int32_t strides[3], std::uint8_t *out,
                                       std::int32_t capacity) {
    if (!enc || !planes || !strides || !out || !planes[0] || !planes[1] || !planes[2])
        return CINEFORM_WRITE_ERR;
    if (capacity < 0) return CINEFORM_WRITE_ERR_FULL;
    // Channel 1 of a CineForm sample is Cr and channel 2 is Cb.
    const std::uint16_t *src[3] = {planes[0], planes[2], planes[1]};
    const std::int32_t stride[3] = {strides[0], strides[2], strides[1]};
    for (std::uint32_t c = 0; c < 3; ++c)
        if (stride[c] < static_cast<std::int32_t>(enc->ch[c].width)) return CINEFORM_WRITE_ERR;
    try {
        tbb::parallel_for(0, 3, [&](int c) {
            transform(enc->ch[c], src[c], static_cast<std::size_t>(stride[c]), enc->frame_height,
                      enc->height);
        });
        // Starts only once all three transforms have returned. Index i names channel i / 9 and
        // band i % 9 + 1, so 13 is channel 1, band 5, and no two tasks share a band.
        tbb::parallel_for(0, 27, [&](int i) { code_band(enc->ch[i / 9], i % 9 + 1); });

        std::vector<std::uint8_t> &s = enc->sample;
        s.clear();
        ByteWriter w(s);
        auto pair = [&](std::uint16_t tag, std::uint16_t v) {
            w.be16(tag);
            w.be16(v);
        };
        pair(1, 9);
        pair(2, 3);
        // Room for three 32-bit channel lengths, which are not known until the channels have been
        // written.
        w.zeros(12);
        pair(10, 0);
        pair(11, 1);
        pair(12, 3);
        pair(84, CINEFORM_FORMAT_YUV422);
        pair(13, 3);
        pair(14, 10);
        pair(15, 2);
        pair(16, 3);
        pair(20, static_cast<std::uint16_t>(enc->width));
        // The frame's own height: the rows below it are padding, which a
        // decoder crops.
        pair(21, static_cast<std::uint16_t>(enc->frame_height));
        pair(0xFFAB, static_cast<std::uint16_t>(enc->frame_height));
        pair(70, 10);
        pair(83, kPrescale422);
        pair(68, 1);
        for (std::uint32_t c = 0; c < 3; ++c) {
            const std::size_t start = w.pos();
            if (!write_channel(w, enc->ch[c], c, enc->height, static_cast<std::uint64_t>(capacity)))
                return CINEFORM_WRITE_ERR_FULL;
            // The two pairs before the placeholders take 8 bytes, so the lengths sit at offsets 8,
            // 12 and 16.
            w.patch_be32(8 + 4 * c, static_cast<std::uint32_t>(w.pos() - start));
        }
        pair(18, 0);
        if (s.size() > static_cast<std::size_t>(capacity)) return CINEFORM_WRITE_ERR_FULL;
        std::memcpy(out, s.data(), s.size());
        return static_cast<std::int32_t>(s.size());
    } catch (const std::bad_alloc &) {
        return CINEFORM_WRITE_ERR_FULL;
    }
}

// Codes one plane serially with a temporary channel, without an encoder object. The width and
// coded_rows must be multiples of 8 and at least 24 for the filter, and rows at least 1. Nothing
// here records the channel's length, and an allocation failure reaches the caller as an exception.
void cineform_enc_append_channel(std::vector<std::uint8_t> *out, std::uint32_t channel,
                                 const std::uint16_t *plane, std::size_t stride,
                                 std::uint32_t width, std::uint32_t rows, std::uint32_t coded_rows,
                                 const std::uint16_t quant[9], const int lowpass_shift[3]) {
    CineformEncChannel ch{};
    layout_bands(ch, width, coded_rows);
    ch.quant[0] = 1;
    std::copy(quant, quant + 9, ch.quant + 1);
    std::copy(lowpass_shift, lowpass_shift + 3, ch.lowpass_shift);
    transform(ch, plane, stride, rows, coded_rows);
    for (int b = 1; b <= 9; ++b) code_band(ch, b);
    ByteWriter w(*out);
    // With this capacity the room test cannot fail, so the result is not checked.
    write_channel(w, ch, channel, coded_rows, UINT64_MAX);
}
