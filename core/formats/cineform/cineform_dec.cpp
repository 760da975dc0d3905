/*
 * Decodes CineForm samples into 16-bit output: a Bayer mosaic, planar Y, Cb, Cr or grey, or planar
 * RGB converted from those planes. decode_sample drives the work: parse_sample walks the tag/value
 * pairs and entropy-decodes the bands into a ParsedSample, check_channel compares their sizes, and
 * reconstruct runs the inverse wavelet for the channels in parallel. The order matters, because
 * reconstruct does no size checks of its own. The decode entry points work in a CineformScratch
 * that holds the bands and work buffers, so two decodes must not use one scratch at the same time.
 * The CineformInfo and its info_set flag carry the clip's kind from the first parsed sample to the
 * later ones.
 */
#include "core/formats/cineform/cineform_dec.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/formats/io/bit_reader.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/log_sink.h"

namespace {

// Magnitude codes 1..255 (entry 0: the one-bit code of a single zero).
constexpr CineformCode kMagnitudeCodes[256] = {
    {0x0, 1},        {0x2, 2},        {0x7, 3},        {0x19, 5},       {0x30, 6},
    {0x36, 6},       {0x63, 7},       {0x6B, 7},       {0x6F, 7},       {0xD4, 8},
    {0xDC, 8},       {0x189, 9},      {0x1A0, 9},      {0x1AB, 9},      {0x310, 10},
    {0x316, 10},     {0x354, 10},     {0x375, 10},     {0x377, 10},     {0x623, 11},
    {0x684, 11},     {0x6AB, 11},     {0x6EC, 11},     {0xC44, 12},     {0xC5C, 12},
    {0xC5E, 12},     {0xD55, 12},     {0xDD1, 12},     {0xDD3, 12},     {0xDDB, 12},
    {0x188B, 13},    {0x18BB, 13},    {0x1AA8, 13},    {0x1BA0, 13},    {0x1BA4, 13},
    {0x1BB5, 13},    {0x3115, 14},    {0x3175, 14},    {0x317D, 14},    {0x3553, 14},
    {0x3768, 14},    {0x6228, 15},    {0x62E8, 15},    {0x62F8, 15},    {0x6AA4, 15},
    {0x6E85, 15},    {0x6E87, 15},    {0x6ED3, 15},    {0xC453, 16},    {0xC5D3, 16},
    {0xC5F3, 16},    {0xDD08, 16},    {0xDD0C, 16},    {0xDDA4, 16},    {0x188A4, 17},
    {0x18BA5, 17},   {0x18BE5, 17},   {0x1AA95, 17},   {0x1AA97, 17},   {0x1BA13, 17},
    {0x1BB4A, 17},   {0x1BB4B, 17},   {0x31748, 18},   {0x317C8, 18},   {0x35528, 18},
    {0x3552C, 18},   {0x37424, 18},   {0x37434, 18},   {0x37436, 18},   {0x62294, 19},
    {0x62E92, 19},   {0x62F92, 19},   {0x6AA52, 19},   {0x6AA5A, 19},   {0x6E84A, 19},
    {0x6E86A, 19},   {0x6E86E, 19},   {0xC452A, 20},   {0xC5D27, 20},   {0xC5F26, 20},
    {0xD54A6, 20},   {0xD54B6, 20},   {0xDD096, 20},   {0xDD0D6, 20},   {0xDD0DE, 20},
    {0x188A56, 21},  {0x18BA4D, 21},  {0x18BE4E, 21},  {0x18BE4F, 21},  {0x1AA96E, 21},
    {0x1BA12E, 21},  {0x1BA12F, 21},  {0x1BA1AF, 21},  {0x1BA1BF, 21},  {0x317498, 22},
    {0x35529C, 22},  {0x35529D, 22},  {0x3552DE, 22},  {0x3552DF, 22},  {0x37435D, 22},
    {0x37437D, 22},  {0x62295D, 23},  {0x62E933, 23},  {0x6AA53D, 23},  {0x6AA53E, 23},
    {0x6AA53F, 23},  {0x6E86B9, 23},  {0x6E86F8, 23},  {0xC452B8, 24},  {0xC5D265, 24},
    {0xD54A78, 24},  {0xD54A79, 24},  {0xDD0D70, 24},  {0xDD0D71, 24},  {0xDD0DF2, 24},
    {0xDD0DF3, 24},  {0x3114BA2, 26}, {0x188A5B1, 25}, {0x188A58B, 25}, {0x188A595, 25},
    {0x188A5D6, 25}, {0x188A5D7, 25}, {0x188A5A8, 25}, {0x188A5AE, 25}, {0x188A5AF, 25},
    {0x188A5C4, 25}, {0x188A5C5, 25}, {0x188A587, 25}, {0x188A584, 25}, {0x188A585, 25},
    {0x188A5C6, 25}, {0x188A5C7, 25}, {0x188A5CC, 25}, {0x188A5CD, 25}, {0x188A581, 25},
    {0x188A582, 25}, {0x188A583, 25}, {0x188A5CE, 25}, {0x188A5CF, 25}, {0x188A5C2, 25},
    {0x188A5C3, 25}, {0x188A5C1, 25}, {0x188A5B4, 25}, {0x188A5B5, 25}, {0x188A5E6, 25},
    {0x188A5E7, 25}, {0x188A5E4, 25}, {0x188A5E5, 25}, {0x188A5AB, 25}, {0x188A5E0, 25},
    {0x188A5E1, 25}, {0x188A5E2, 25}, {0x188A5E3, 25}, {0x188A5B6, 25}, {0x188A5B7, 25},
    {0x188A5FD, 25}, {0x188A57E, 25}, {0x188A57F, 25}, {0x188A5EC, 25}, {0x188A5ED, 25},
    {0x188A5FE, 25}, {0x188A5FF, 25}, {0x188A57D, 25}, {0x188A59C, 25}, {0x188A59D, 25},
    {0x188A5E8, 25}, {0x188A5E9, 25}, {0x188A5EA, 25}, {0x188A5EB, 25}, {0x188A5EF, 25},
    {0x188A57A, 25}, {0x188A57B, 25}, {0x188A578, 25}, {0x188A579, 25}, {0x188A5BA, 25},
    {0x188A5BB, 25}, {0x188A5B8, 25}, {0x188A5B9, 25}, {0x188A588, 25}, {0x188A589, 25},
    {0x18BA4C8, 25}, {0x18BA4C9, 25}, {0x188A5FA, 25}, {0x188A5FB, 25}, {0x188A5BC, 25},
    {0x188A5BD, 25}, {0x188A598, 25}, {0x188A599, 25}, {0x188A5F4, 25}, {0x188A5F5, 25},
    {0x188A59B, 25}, {0x188A5DE, 25}, {0x188A5DF, 25}, {0x188A596, 25}, {0x188A597, 25},
    {0x188A5F8, 25}, {0x188A5F9, 25}, {0x188A5F1, 25}, {0x188A58E, 25}, {0x188A58F, 25},
    {0x188A5DC, 25}, {0x188A5DD, 25}, {0x188A5F2, 25}, {0x188A5F3, 25}, {0x188A58C, 25},
    {0x188A58D, 25}, {0x188A5A4, 25}, {0x188A5F0, 25}, {0x188A5A5, 25}, {0x188A5A6, 25},
    {0x188A5A7, 25}, {0x188A59A, 25}, {0x188A5A2, 25}, {0x188A5A3, 25}, {0x188A58A, 25},
    {0x188A5B0, 25}, {0x188A5A0, 25}, {0x188A5A1, 25}, {0x188A5DA, 25}, {0x188A5DB, 25},
    {0x188A59E, 25}, {0x188A59F, 25}, {0x188A5D8, 25}, {0x188A5EE, 25}, {0x188A5D9, 25},
    {0x188A5F6, 25}, {0x188A5F7, 25}, {0x188A57C, 25}, {0x188A5C8, 25}, {0x188A5C9, 25},
    {0x188A594, 25}, {0x188A5FC, 25}, {0x188A5CA, 25}, {0x188A5CB, 25}, {0x188A5B2, 25},
    {0x188A5AA, 25}, {0x188A5B3, 25}, {0x188A572, 25}, {0x188A573, 25}, {0x188A5C0, 25},
    {0x188A5BE, 25}, {0x188A5BF, 25}, {0x188A592, 25}, {0x188A580, 25}, {0x188A593, 25},
    {0x188A590, 25}, {0x188A591, 25}, {0x188A586, 25}, {0x188A5A9, 25}, {0x188A5D2, 25},
    {0x188A5D3, 25}, {0x188A5D4, 25}, {0x188A5D5, 25}, {0x188A5AC, 25}, {0x188A5AD, 25},
    {0x188A5D0, 25},
};

// Runs of zeros as code, length in bits, run: the seven bits 0x69 stand for 12 zeros. The two
// 13-bit codes do not fit the short table and go to long_codes.
constexpr CineformRunCode kRunCodes[CINEFORM_RUN_CODE_COUNT] = {
    {0x69, 7, 12},    {0xD1, 8, 20},     {0x18A, 9, 32},    {0x343, 10, 60},
    {0x685, 11, 100}, {0x18BF, 13, 180}, {0x1BA5, 13, 320},
};

// Codes up to this length are found with one lookup in a table of 4096 entries; longer ones need a
// search.
constexpr int kShortBits = 12;
// The longest magnitude code has 26 bits and the sign adds one. This also sizes long_codes, which
// is indexed by length.
constexpr int kMaxCodeBits = 27;

// One decoded code: a value (signed magnitude before companding) written run
// times; run 0 is the band end.
struct CodeEntry {
    // From -255 to 255; the expand table and the band's quantiser turn it into a coefficient.
    std::int16_t value = 0;
    std::uint16_t run = 0;
    std::uint8_t length = 0;  // 0: no code of at most 12 bits starts here
};

// A code too long for the short table, kept right-aligned so that it compares directly with the
// same number of peeked bits.
struct LongCode {
    std::uint32_t code;
    CodeEntry entry;
};

// Lookup tables for the entropy decoder, built once by decode_tables and then only read, so
// parallel decodes can share them.
struct DecodeTables {
    // Indexed by the next 12 bits of the stream, whatever follows the code itself within them.
    std::array<CodeEntry, 1u << kShortBits> short_codes;
    // Codes longer than 12 bits, by length, sorted by code. The codes form a
    // prefix code, so the first length that matches is the only match.
    std::array<std::vector<LongCode>, kMaxCodeBits + 1> long_codes;
    // Companded magnitude for a coded magnitude of 0 to 255.
    std::array<std::uint16_t, 256> expand;
};

// Registers one code. A short code fills the table slots that begin with its bits: 0x69 of 7 bits
// leaves 5 free bits, so it takes the 32 slots from 0xD20 to 0xD3F. In a prefix code these ranges
// cannot overlap, so the order of the calls does not matter.
void add_code(DecodeTables &t, std::uint32_t code, int length, std::int16_t value,
              std::uint16_t run) {
    CodeEntry e{value, run, static_cast<std::uint8_t>(length)};
    if (length <= kShortBits) {
        const int free_bits = kShortBits - length;
        const std::uint32_t first = code << free_bits;
        for (std::uint32_t i = 0; i < (1u << free_bits); ++i) t.short_codes[first + i] = e;
    } else {
        t.long_codes[length].push_back({code, e});
    }
}

// Builds the tables on the first call. The initialisation of a function-local static is
// thread-safe, and the reference stays valid until the program ends.
const DecodeTables &decode_tables() {
    static const DecodeTables tables = [] {
        DecodeTables t{};
        // A single 0 bit is one zero coefficient, which fills the lower half of the short table.
        // The loop below therefore starts at magnitude 1.
        add_code(t, 0, 1, 0, 1);
        for (int m = 1; m < 256; ++m) {
            const CineformCode c = kMagnitudeCodes[m];
            // The sign follows the magnitude as one more bit, 0 for plus and 1 for minus.
            // Magnitude 1 is binary 10, so 100 decodes to +1 and 101 to -1.
            add_code(t, c.code << 1, c.length + 1, static_cast<std::int16_t>(m), 1);
            add_code(t, (c.code << 1) | 1u, c.length + 1, static_cast<std::int16_t>(-m), 1);
        }
        for (const CineformRunCode &r : kRunCodes) add_code(t, r.code, r.length, 0, r.run);
        // Run 0 marks the band end; decode_band_bits tests for it before it uses the value.
        add_code(t, CINEFORM_BAND_END.code, CINEFORM_BAND_END.length, 0, 0);
        // decode_band_bits searches these lists with lower_bound, which needs them in ascending
        // order of code.
        for (auto &v : t.long_codes)
            std::sort(v.begin(), v.end(),
                      [](const LongCode &a, const LongCode &b) { return a.code < b.code; });
        // The cubic curve leaves magnitudes up to 27 unchanged and stretches larger ones: 64
        // becomes 64 + 12 = 76 and 255 becomes 255 + 759 = 1014. The product needs 64 bits, since
        // 768 * 255^3 is about 12.7 billion.
        for (std::uint32_t m = 0; m < 256; ++m)
            t.expand[m] = static_cast<std::uint16_t>(m + (768ull * m * m * m) / (1ull << 24));
        return t;
    }();
    return tables;
}

// Keeps the low 16 bits, so a value out of range wraps instead of saturating: 32768 becomes
// -32768.
inline std::int16_t to16(std::int32_t v) {
    return static_cast<std::int16_t>(v);
}
// Rounds up to a multiple of 8, so 61 gives 64 and 64 stays 64.
inline std::uint32_t align8(std::uint32_t v) {
    return (v + 7u) & ~7u;
}

// The inverse of one level step for a whole block: n low rows and n high rows
// (each `width` wide) give 2n rows. Written over the rows so that the inner
// loops run along a row and vectorise.
void vertical_inverse(const std::int16_t *low, std::ptrdiff_t low_stride, const std::int16_t *high,
                      std::ptrdiff_t high_stride, std::size_t n, std::size_t width,
                      std::int16_t *out, std::ptrdiff_t out_stride) {
    // Row accessors. The index is cast to a signed type so that a negative stride would also work.
    // The caller must pass n of at least 1, as the edge rows are read without a test.
    auto L = [&](std::size_t i) { return low + static_cast<std::ptrdiff_t>(i) * low_stride; };
    // A null high block stands for rows of zeros: H passes the null on and hv reads it as 0.
    auto H = [&](std::size_t i) {
        return high ? high + static_cast<std::ptrdiff_t>(i) * high_stride : nullptr;
    };
    auto O = [&](std::size_t i) { return out + static_cast<std::ptrdiff_t>(i) * out_stride; };
    auto hv = [](const std::int16_t *h, std::size_t x) -> std::int32_t { return h ? h[x] : 0; };
    // A single low row has no neighbours to predict from, so the pair is just half the sum and
    // half the difference: low 10 and high 4 give 7 and 3.
    if (n == 1) {
        const std::int16_t *l0 = L(0), *h0 = H(0);
        std::int16_t *o0 = O(0), *o1 = O(1);
        for (std::size_t x = 0; x < width; ++x) {
            o0[x] = to16((l0[x] + hv(h0, x)) >> 1);
            o1[x] = to16((l0[x] - hv(h0, x)) >> 1);
        }
        return;
    }
    {
        // With two rows the third low row of the edge formula stands in as the second.
        const std::int16_t *l0 = L(0), *l1 = L(1), *l2 = L(n > 2 ? 2 : 1), *h0 = H(0);
        std::int16_t *o0 = O(0), *o1 = O(1);
        for (std::size_t x = 0; x < width; ++x) {
            const std::int32_t a = l0[x], b = l1[x], c = l2[x], h = hv(h0, x);
            // The first row has no row above, so the slope is extrapolated from the rows below.
            // The weights 11, -4 and 1 add up to 8, as do 5, 4 and -1, so a flat area stays flat:
            // three low rows of 100 with high 0 give 50 and 50. The added 4 rounds the division by
            // 8.
            o0[x] = to16((h + ((11 * a - 4 * b + c + 4) >> 3)) >> 1);
            o1[x] = to16((((5 * a + 4 * b - c + 4) >> 3) - h) >> 1);
        }
    }
    // Inner rows take the slope from the low rows on both sides. With 80, 100, 120 and high 0 the
    // slope terms are -36 >> 3 = -5 and 44 >> 3 = 5, so the pair is 95 >> 1 = 47 and 105 >> 1 =
    // 52. With two rows this loop does not run.
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const std::int16_t *lp = L(i - 1), *lc = L(i), *ln = L(i + 1), *hc = H(i);
        std::int16_t *o0 = O(2 * i), *o1 = O(2 * i + 1);
        // Tested once per row rather than per sample, which keeps the inner loops free of
        // branches.
        if (hc) {
            for (std::size_t x = 0; x < width; ++x) {
                const std::int32_t p = lp[x], c = lc[x], q = ln[x], h = hc[x];
                o0[x] = to16((c + h + ((p - q + 4) >> 3)) >> 1);
                o1[x] = to16((c - h + ((q - p + 4) >> 3)) >> 1);
            }
        } else {
            for (std::size_t x = 0; x < width; ++x) {
                const std::int32_t p = lp[x], c = lc[x], q = ln[x];
                o0[x] = to16((c + ((p - q + 4) >> 3)) >> 1);
                o1[x] = to16((c + ((q - p + 4) >> 3)) >> 1);
            }
        }
    }
    {
        // The last row mirrors the first: the same weights with the two outputs exchanged and the
        // neighbours taken from above. With two rows, row 0 serves as both neighbours.
        const std::size_t i = n - 1;
        const std::int16_t *lc = L(i), *lp = L(i - 1), *la = L(n > 2 ? n - 3 : 0), *hc = H(i);
        std::int16_t *o0 = O(2 * i), *o1 = O(2 * i + 1);
        for (std::size_t x = 0; x < width; ++x) {
            const std::int32_t c = lc[x], p = lp[x], a = la[x], h = hv(hc, x);
            o0[x] = to16((h + ((5 * c + 4 * p - a + 4) >> 3)) >> 1);
            o1[x] = to16((((11 * c - 4 * p + a + 4) >> 3) - h) >> 1);
        }
    }
}

// Shifts of the reconstructed image after each level, from the prescale word.
struct Prescale {
    // Left shifts of 0 to 3 bits. Index 0 belongs to the last, largest level; reconstruct reads
    // the array backwards.
    int shift[3] = {0, 0, 0};
};

// One band of one channel as parsed from a sample.
struct Band {
    // Row after row, stride samples apart. After a reset it may still hold an earlier frame's
    // values, so it counts only while present is set.
    std::vector<std::int16_t> coef;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The width itself for the lowpass band 0, the width rounded up to a multiple of 8 for the
    // coded bands.
    std::uint32_t stride = 0;
    // Cleared by ParsedSample::reset and set by parse_sample, which rejects a sample that brings
    // the same band twice.
    bool present = false;
};

// Band 0 is the lowpass image. Bands 3k+1 to 3k+3 are the highpass bands of level k, where k = 0
// is the smallest level and the first to be rebuilt.
struct Channel {
    Band band[10];
    // Wavelet levels as coded; 0 is read as 3 by check_channel and reconstruct alike.
    std::uint32_t levels = 3;
};

struct ParsedSample {
    // Starts a new sample; the band buffers keep their memory.
    void reset() {
        // Clearing the flags is enough to drop the old bands, and it must happen before each
        // parse, or the next frame's bands would look like duplicates.
        for (Channel &c : ch) {
            for (Band &b : c.band) b.present = false;
            c.levels = 3;
        }
        // These defaults hold for a sample that leaves out the matching tags.
        channels = 1;
        format = 0;
        has_format = false;
        precision = 10;
        prescale = Prescale{};
    }
    Channel ch[4];
    std::uint32_t channels = 1;
    std::uint32_t format = 0;  // tag 84, 0 when absent
    // Tells a missing tag 84 from one whose value is 0; the two take different paths in
    // decode_sample.
    bool has_format = false;
    std::uint32_t precision = 10;
    Prescale prescale;
};

// Decodes the coded bits of one band into coef (count values, zero at first).
// Returns the number of bits up to and including the band-end code, or -1
// when the band ended without one (corrupt or cut short).
std::int64_t decode_band_bits(const std::uint8_t *data, std::size_t size, std::int16_t *coef,
                              std::size_t count, std::int32_t quant) {
    const DecodeTables &t = decode_tables();
    BitReader br(data, size);
    std::size_t pos = 0;
    // Each code before the band end fills at least one coefficient, so a valid band needs at most
    // count + 1 codes and stays below this limit.
    const std::uint64_t max_codes = 4ull * count;
    for (std::uint64_t codes = 0; codes < max_codes; ++codes) {
        const std::uint64_t left = br.bits_left();
        if (left == 0) break;
        // Near the end this may look at more bits than are left; the length test below rejects a
        // match that needed them.
        CodeEntry e = t.short_codes[br.peek(kShortBits)];
        if (e.length == 0) {
            bool found = false;
            // A zero length rules out codes up to 12 bits, so the search starts at 13 and tries
            // each length that still fits in the remaining bits.
            for (int len = kShortBits + 1; len <= kMaxCodeBits && std::uint64_t(len) <= left;
                 ++len) {
                const auto &list = t.long_codes[len];
                if (list.empty()) continue;
                const std::uint32_t bits = br.peek(len);
                auto it =
                    std::lower_bound(list.begin(), list.end(), bits,
                                     [](const LongCode &c, std::uint32_t v) { return c.code < v; });
                if (it != list.end() && it->code == bits) {
                    e = it->entry;
                    found = true;
                    break;
                }
            }
            if (!found) return CINEFORM_READ_ERR;
        } else if (e.length > left) {
            return CINEFORM_READ_ERR;
        }
        br.skip(e.length);
        // The end code has already been skipped, so the count includes it, as the caller needs to
        // find the next pair.
        if (e.run == 0) return static_cast<std::int64_t>(br.bits_consumed());
        // A run past the band's last coefficient was not coded for this
        // band: the bits are out of step.
        if (e.run > count - pos) return CINEFORM_READ_ERR;
        // Zeros are not written, only stepped over. This is why coef must be zeroed by the caller.
        if (e.value == 0) {
            pos += e.run;
            continue;
        }
        // The table holds magnitudes, so the sign is taken off here and put back after scaling.
        // For example, -28 with quantiser 4 expands to 29 and is stored as -116. The product is at
        // most 1014 * 65535, which fits in 32 bits.
        const std::int32_t m = e.value < 0 ? -e.value : e.value;
        const std::int32_t v = std::int32_t{t.expand[m]} * quant;
        coef[pos++] = to16(e.value < 0 ? -v : v);
    }
    // Reached when the bits or the allowed number of codes ran out before a band end.
    return CINEFORM_READ_ERR;
}

// Tag 56 or its negative, 0xFFC8 as an unsigned 16-bit value, with the value 0.
bool is_band_end_pair(const std::uint8_t *p) {
    const std::uint16_t tag = be_load_u16(p);
    return (tag == 56 || tag == 0xFFC8) && be_load_u16(p + 2) == 0;
}

// Parses the pairs of a sample, decoding its bands. Returns 0, -1 with a
// message for a sample whose bands cannot belong to the image, -3 when a
// buffer cannot be made. max_band bounds the samples of any one band.
std::int32_t parse_sample(const std::uint8_t *s, std::size_t size, std::uint64_t max_band,
                          ParsedSample *out) {
    // Running state set by the pairs. A band uses the latest values seen before it, and they stay
    // in force across bands and channels until another pair replaces them.
    std::uint32_t channel = 0, band_no = 0, levels = 3;
    std::uint32_t lw = 0, lh = 0, lquant = 1, bw = 0, bh = 0;
    std::int32_t bquant = 1;
    std::size_t p = 0;
    // The size is tested first because size - 4 would wrap for a shorter sample.
    while (size >= 4 && p <= size - 4) {
        const std::int16_t tag = static_cast<std::int16_t>(be_load_u16(s + p));
        const std::uint16_t val = be_load_u16(s + p + 2);
        p += 4;
        // A tag and its negative are handled alike. Widening to int first keeps abs defined for
        // -32768.
        switch (std::abs(static_cast<int>(tag))) {
            case 12:
                out->channels = val;
                break;
            case 26:
                // Stored in the channel only when its lowpass band is read, so this pair has to
                // come before that band.
                levels = val;
                break;
            case 27:
                lw = val;
                break;
            case 28:
                lh = val;
                break;
            case 34:
                lquant = val;
                break;
            case 49:
                bw = val;
                break;
            case 50:
                bh = val;
                break;
            case 51:
                band_no = val;
                break;
            case 53:
                bquant = val;
                break;
            case 62:
                channel = val;
                break;
            case 70:
                out->precision = val;
                break;
            case 83:
                // Three 2-bit fields from the top of the word: 0x2800 gives the shifts 0, 2 and 2.
                out->prescale.shift[0] = val >> 14;
                out->prescale.shift[1] = (val >> 12) & 3;
                out->prescale.shift[2] = (val >> 10) & 3;
                break;
            case 84:
                out->format = val;
                out->has_format = true;
                break;
            case 4: {
                if (val != 0x0F0F || channel > 3 || lw < 1 || lh < 1) break;
                Band &b = out->ch[channel].band[0];
                // Computed in 64 bits, as two 16-bit sizes can multiply to nearly 2^32 and the
                // byte count below doubles that.
                const std::uint64_t n = std::uint64_t{lw} * lh;
                if (b.present) {
                    CG_LOG_ERROR("cineform_dec: ch%u has a second lowpass band", channel);
                    return CINEFORM_READ_ERR;
                }
                // Tested before the buffer is made, so a damaged size cannot ask for a huge
                // allocation. p is at most size here, so the subtraction cannot wrap.
                if (n > max_band || 2 * n > size - p) {
                    CG_LOG_ERROR(
                        "cineform_dec: ch%u lowpass band of %ux%u does not fit the "
                        "sample or the image",
                        channel, lw, lh);
                    return CINEFORM_READ_ERR;
                }
                try {
                    b.coef.resize(static_cast<std::size_t>(n));
                } catch (const std::bad_alloc &) {
                    return CINEFORM_READ_ERR_ALLOC;
                }
                // Quantisers 0 and 1 both leave the samples unscaled.
                const std::int32_t q = lquant >= 2 ? static_cast<std::int32_t>(lquant) : 1;
                for (std::size_t i = 0; i < n; ++i)
                    b.coef[i] = to16(static_cast<std::int16_t>(be_load_u16(s + p + 2 * i)) * q);
                b.width = b.stride = lw;
                b.height = lh;
                b.present = true;
                out->ch[channel].levels = levels;
                // The raw samples are padded to 4 bytes: a 3x3 band has 18 bytes and takes 20. The
                // padding may be cut off at the end of the sample, hence the clamp.
                p += static_cast<std::size_t>((2 * n + 3) & ~std::uint64_t{3});
                if (p > size) p = size;
                break;
            }
            // Both tags start a coded highpass band. Index 0 is not accepted here, as it belongs
            // to the lowpass band.
            case 55:
            case 82: {
                if (channel > 3 || band_no < 1 || band_no > 9 || bw < 1 || bh < 1) break;
                Band &b = out->ch[channel].band[band_no];
                // The coded rows include the padding up to a multiple of 8, and zero runs pass
                // through it. A band 61 wide is therefore decoded as rows of 64.
                const std::uint32_t stride = align8(bw);
                const std::uint64_t n = std::uint64_t{stride} * bh;
                if (b.present) {
                    CG_LOG_ERROR("cineform_dec: ch%u band %u appears twice", channel, band_no);
                    return CINEFORM_READ_ERR;
                }
                if (n > max_band) {
                    CG_LOG_ERROR("cineform_dec: ch%u band %u of %ux%u does not fit the image",
                                 channel, band_no, bw, bh);
                    return CINEFORM_READ_ERR;
                }
                try {
                    // assign rather than resize: decode_band_bits skips zeros, so values left from
                    // an earlier frame would otherwise show through.
                    b.coef.assign(static_cast<std::size_t>(n), 0);
                } catch (const std::bad_alloc &) {
                    return CINEFORM_READ_ERR_ALLOC;
                }
                b.width = bw;
                b.height = bh;
                b.stride = stride;
                b.present = true;
                // The coded length is not known in advance. The decoder gets the rest of the
                // sample and reports how much it used.
                const std::size_t start = p;
                const std::int64_t bits =
                    decode_band_bits(s + start, size - start, b.coef.data(), b.coef.size(), bquant);
                if (bits < 0) {
                    CG_LOG_ERROR(
                        "cineform_dec: ch%u band %u is damaged: its codes run past "
                        "the band or the sample",
                        channel, band_no);
                    return CINEFORM_READ_ERR;
                }
                // The band-end pair follows the coded bits, padded to a multiple of 4 bytes.
                const std::uint64_t bytes = ((static_cast<std::uint64_t>(bits) + 31) / 32) * 4;
                // With 33 bits used the codes take two 4-byte words, so p moves on by 8. The clamp
                // keeps p inside the sample for the test that follows.
                p = bytes > size - start ? size : start + static_cast<std::size_t>(bytes);
                // Finding the pair exactly here confirms that the codes were read in step. p stays
                // on it, and the main loop then passes over it as an unhandled tag.
                if (size < 4 || p > size - 4 || !is_band_end_pair(s + p)) {
                    CG_LOG_ERROR(
                        "cineform_dec: ch%u band %u is damaged: no band end after its "
                        "codes",
                        channel, band_no);
                    return CINEFORM_READ_ERR;
                }
                break;
            }
            // Other tags are skipped with their value, and the walk goes on at the next pair.
            default:
                break;
        }
    }
    return 0;
}

// The shape of the output, which also fixes how many channels are needed: 4, 3 or 1.
enum class Layout { Bayer, Yuv422, Grey };

// The size each channel must cover for the output.
void channel_extent(Layout layout, std::uint32_t c, std::uint32_t w, std::uint32_t h,
                    std::uint32_t *cw, std::uint32_t *ch) {
    // Halves round down, so a Bayer image 4097 wide asks for channels of at least 2048 columns.
    switch (layout) {
        case Layout::Bayer:
            *cw = w / 2, *ch = h / 2;
            break;
        case Layout::Yuv422:
            *cw = c == 0 ? w : w / 2, *ch = h;
            break;
        case Layout::Grey:
            *cw = w, *ch = h;
            break;
    }
}

// Checks the band sizes of a channel against each other and against the
// extent it must cover (ew x eh); 0 or -1 with a message.
std::int32_t check_channel(const Channel &ch, std::uint32_t c, std::uint32_t ew, std::uint32_t eh) {
    const Band &b0 = ch.band[0];
    if (!b0.present) {
        CG_LOG_ERROR("cineform_dec: ch%u missing lowpass data", c);
        return CINEFORM_READ_ERR;
    }
    // Three levels are the limit because a channel has bands 1 to 9, three for each level.
    const std::uint32_t levels = ch.levels < 1 ? 3 : ch.levels;
    if (levels > 3) {
        CG_LOG_ERROR("cineform_dec: ch%u has %u wavelet levels", c, levels);
        return CINEFORM_READ_ERR;
    }
    for (std::uint32_t k = 0; k < levels; ++k) {
        // Each level doubles the size, so with a lowpass of 120x68 the bands of level index 2 must
        // be 480x272.
        const std::uint32_t w = b0.width << k, h = b0.height << k;
        const std::uint32_t b = 3 * k + 1;
        // The first two highpass bands of a level are required. The third may be absent, and
        // reconstruct then treats it as zeros.
        if (!ch.band[b].present || !ch.band[b + 1].present) {
            CG_LOG_ERROR("cineform_dec: ch%u lacks bands of wavelet level %u", c, k + 1);
            return CINEFORM_READ_ERR;
        }
        for (std::uint32_t j = b; j < b + 3; ++j) {
            const Band &band = ch.band[j];
            if (band.present && (band.width != w || band.height != h)) {
                CG_LOG_ERROR("cineform_dec: ch%u band %u is %ux%u, expected %ux%u", c, j,
                             band.width, band.height, w, h);
                return CINEFORM_READ_ERR;
            }
        }
    }
    const std::uint64_t fw = std::uint64_t{b0.width} << levels;
    const std::uint64_t fh = std::uint64_t{b0.height} << levels;
    // The rebuilt image must cover the extent and may exceed it by at most 32 samples each way.
    // For an extent of 960, a lowpass width of 120 gives 960 and passes, while 125 gives 1000 and
    // fails. This also bounds the work buffers.
    if (fw < ew || fh < eh || fw > std::uint64_t{ew} + 32 || fh > std::uint64_t{eh} + 32) {
        CG_LOG_ERROR("cineform_dec: ch%u is %llux%llu, which does not fit %ux%u", c,
                     static_cast<unsigned long long>(fw), static_cast<unsigned long long>(fh), ew,
                     eh);
        return CINEFORM_READ_ERR;
    }
    return 0;
}

// The buffers of one channel's reconstruction.
struct ChannelWork {
    // cur holds the lowpass input of a level and finally the image, v1 and v2 the vertically
    // rebuilt halves, and next the level's output.
    std::vector<std::int16_t> cur, v1, v2, next;
};

// Rebuilds a channel's image from its bands (checked by check_channel) into
// work.cur.
void reconstruct(const Channel &ch, const Prescale &pre, ChannelWork &work, std::uint32_t *out_w,
                 std::uint32_t *out_h) {
    const std::uint32_t levels = ch.levels < 1 ? 3 : ch.levels;
    std::uint32_t w = ch.band[0].width, h = ch.band[0].height;
    std::vector<std::int16_t> &cur = work.cur, &v1 = work.v1, &v2 = work.v2, &next = work.next;
    // The bands stay as parsed and the work goes on in a copy. Band 0 has a stride equal to its
    // width, so the copy has no gaps.
    cur.assign(ch.band[0].coef.begin(), ch.band[0].coef.end());
    for (std::uint32_t k = 0; k < levels; ++k) {
        const std::uint32_t b = 3 * k + 1;
        const Band &hl = ch.band[b], &lh = ch.band[b + 1], &hh = ch.band[b + 2];
        v1.resize(std::size_t{2} * h * w);
        v2.resize(std::size_t{2} * h * w);
        // Columns first: the lowpass with the second band gives the horizontal low half, the first
        // band with the third gives the high half. Both are 2h rows of w samples.
        vertical_inverse(cur.data(), w, lh.coef.data(), lh.stride, h, w, v1.data(), w);
        vertical_inverse(hl.coef.data(), hl.stride, hh.present ? hh.coef.data() : nullptr,
                         hh.stride, h, w, v2.data(), w);
        next.resize(std::size_t{4} * h * w);
        const std::size_t ow = std::size_t{2} * w;
        // Then each row of the two halves is merged into a row of 2w samples. A lowpass of 120x68
        // grows to 240x136, 480x272 and 960x544 over three levels.
        for (std::size_t r = 0; r < std::size_t{2} * h; ++r)
            cineform_inverse_2_6(v1.data() + r * w, 1, v2.data() + r * w, 1, w,
                                 next.data() + r * ow, 1);
        // The last level uses shift[0]; with three levels the first uses shift[2]. Multiplying
        // instead of shifting keeps negative samples well defined in older C++ standards too.
        const int shift = pre.shift[levels - k - 1];
        if (shift >= 1)
            for (std::int16_t &v : next) v = to16(static_cast<std::int32_t>(v) * (1 << shift));
        // The output becomes the next level's lowpass without a copy, and the old buffer is
        // reused.
        std::swap(cur, next);
        w *= 2;
        h *= 2;
    }
    *out_w = w;
    *out_h = h;
}

inline std::uint16_t clamp16(std::int32_t v) {
    return static_cast<std::uint16_t>(std::clamp(v, 0, 65535));
}

}  // namespace

// Buffers kept from one decode to the next, so that a clip's frames reuse
// their memory instead of faulting in fresh pages every frame.
struct CineformScratch {
    ParsedSample parsed;
    // One set per channel, so that the parallel reconstructions do not share buffers.
    ChannelWork work[4];
    // The Y, Cb and Cr planes that cineform_dec_decode_rgb decodes into before it converts them.
    std::vector<std::uint16_t> yuv;
};

// Returns null when memory runs out. The caller owns the result and releases it with
// cineform_scratch_free.
CineformScratch *cineform_scratch_new() {
    return new (std::nothrow) CineformScratch();
}

// Null is accepted, as delete ignores it.
void cineform_scratch_free(CineformScratch *s) {
    delete s;
}

namespace {

// Decodes one sample into out as a mosaic or as packed planes. The caller sets the width and
// height in info beforehand; the other fields are filled from the first sample. layout_out may be
// null and is set once the channels are rebuilt.
std::int32_t decode_sample(CineformInfo *info, std::int32_t *info_set, const std::uint8_t *bytes,
                           std::size_t size, std::uint16_t *out, Layout *layout_out,
                           CineformScratch &scratch) {
    const std::uint32_t W = info->width, H = info->height;
    if (W == 0 || H == 0) return CINEFORM_READ_ERR;
    ParsedSample *parsed = &scratch.parsed;
    parsed->reset();
    // No band of a sample that fits the image holds more samples than this.
    const std::uint64_t max_band = (std::uint64_t{W} + 32) * (std::uint64_t{H} + 32);
    std::int32_t rc = parse_sample(bytes, size, max_band, parsed);
    if (rc != 0) return rc;
    const ParsedSample &ps = *parsed;

    // While the flag is 0 the sample describes the clip. Later samples leave these fields alone
    // and are compared with info->bayer below.
    if (!*info_set) {
        info->channels = ps.channels;
        info->encoded_format = ps.format;
        info->bayer = ps.format == CINEFORM_FORMAT_BAYER ? 1 : 0;
        // 0 for Bayer or a sample without tag 84, 1 for 4:2:2, 2 for another tagged format.
        info->chroma_format = ps.format == CINEFORM_FORMAT_BAYER    ? 0
                              : ps.format == CINEFORM_FORMAT_YUV422 ? 1
                              : ps.has_format                       ? 2
                                                                    : 0;
        if (ps.format == CINEFORM_FORMAT_BAYER) info->channels = 4;
        *info_set = 1;
    }

    Layout layout;
    std::uint32_t needed;
    // A sample without tag 84 passes this test; its layout then follows from the number of
    // channels, three or more being taken as 4:2:2 and fewer as grey.
    if (ps.has_format && ps.format != CINEFORM_FORMAT_BAYER &&
        ps.format != CINEFORM_FORMAT_YUV422) {
        CG_LOG_ERROR(
            "cineform_dec: encoded format %u is not supported (only 4:2:2 YCbCr and "
            "Bayer are)",
            ps.format);
        return CINEFORM_READ_ERR;
    }
    if (info->bayer) {
        if (ps.format != CINEFORM_FORMAT_BAYER) {
            CG_LOG_ERROR("cineform_dec: a frame of a Bayer clip is not coded as Bayer");
            return CINEFORM_READ_ERR;
        }
        layout = Layout::Bayer;
        needed = 4;
    } else if (ps.format == CINEFORM_FORMAT_BAYER) {
        CG_LOG_ERROR("cineform_dec: a Bayer frame in a clip that is not Bayer");
        return CINEFORM_READ_ERR;
    } else if (ps.format == CINEFORM_FORMAT_YUV422 || ps.channels >= 3) {
        layout = Layout::Yuv422;
        needed = 3;
    } else {
        layout = Layout::Grey;
        needed = 1;
    }
    // The count comes from the sample's own tag, so a format that promises more channels than the
    // sample declares is stopped here.
    if (ps.channels < needed) {
        CG_LOG_ERROR("cineform_dec: the sample has %u channels, its format needs %u", ps.channels,
                     needed);
        return CINEFORM_READ_ERR;
    }
    // reconstruct relies on these checks for the presence and sizes of the bands it reads, so they
    // come first for all needed channels.
    for (std::uint32_t c = 0; c < needed; ++c) {
        std::uint32_t ew = 0, eh = 0;
        channel_extent(layout, c, W, H, &ew, &eh);
        if (check_channel(ps.ch[c], c, ew, eh) != 0) return CINEFORM_READ_ERR;
    }

    std::uint32_t iw[4] = {}, ih[4] = {};
    bool oom = false;
    // Task c reads channel c and writes its own work buffers and its own entries of iw and ih, so
    // the channels can run side by side.
    tbb::parallel_for(std::uint32_t{0}, needed, [&](std::uint32_t c) {
        try {
            reconstruct(parsed->ch[c], ps.prescale, scratch.work[c], &iw[c], &ih[c]);
        } catch (const std::bad_alloc &) {
            oom = true;
        }
    });
    if (oom) return CINEFORM_READ_ERR_ALLOC;
    if (layout_out) *layout_out = layout;
    const std::vector<std::int16_t> *img[4] = {&scratch.work[0].cur, &scratch.work[1].cur,
                                               &scratch.work[2].cur, &scratch.work[3].cur};

    if (layout == Layout::Bayer) {
        // The channels are G, R - G, B - G and G1 - G2, the differences
        // halved and centred on half the coded range.
        const std::uint32_t bits = ps.precision >= 1 && ps.precision <= 16 ? ps.precision : 12;
        info->sample_bits = bits;
        // For 12 bits the centre is 2048 and the largest value 4095.
        const std::int32_t mid = 1 << (bits - 1), top = (1 << bits) - 1;
        auto clip = [top](std::int32_t v) {
            return static_cast<std::uint16_t>(std::clamp(v, 0, top));
        };
        // Each channel value is one 2x2 cell; on an odd size the last cell
        // holds only its first column or row, which the mosaic keeps. A
        // channel coded no wider than the even part lends the cell before.
        const std::size_t cells_h = (H + 1) / 2, half_w = W / 2;
        tbb::parallel_for(std::size_t{0}, cells_h, [&](std::size_t i) {
            // The second row of a last cell past the image goes to a spare.
            std::vector<std::uint16_t> spare;
            // Task i writes rows 2i and 2i + 1, so no two tasks touch the same output row.
            std::uint16_t *r0 = out + 2 * i * W, *r1 = r0 + W;
            if (2 * i + 1 == H) {
                spare.resize(W);
                r1 = spare.data();
            }
            const std::int16_t *c[4];
            for (std::size_t k = 0; k < 4; ++k)
                c[k] = img[k]->data() + std::min<std::size_t>(i, ih[k] - 1) * iw[k];
            const std::int16_t *c0 = c[0], *c1 = c[1], *c2 = c[2], *c3 = c[3];
            for (std::size_t j = 0; j < half_w; ++j) {
                // With 12 bits and g = 1000, a c3 of 2058 gives gd = 10 and the two greens 1010
                // and 990. A c1 of 2148 gives red 100 * 2 + 1000 = 1200, and a c2 of 1998 gives
                // blue 900. The cell is laid out as red, green above green, blue.
                const std::int32_t g = c0[j], gd = c3[j] - mid;
                r0[2 * j] = clip((c1[j] - mid) * 2 + g);
                r0[2 * j + 1] = clip(g + gd);
                r1[2 * j] = clip(g - gd);
                r1[2 * j + 1] = clip((c2[j] - mid) * 2 + g);
            }
            // An odd width ends in half a cell, which has only red in the upper row and the second
            // green in the lower.
            if (W & 1) {
                // At width 5 the half cell is column 2; if a channel has just two columns, column
                // 1 is used instead.
                const auto at = [&](std::size_t k) {
                    return std::int32_t{c[k][std::min<std::size_t>(half_w, iw[k] - 1)]};
                };
                const std::int32_t g = at(0);
                r0[W - 1] = clip((at(1) - mid) * 2 + g);
                r1[W - 1] = clip(g - (at(3) - mid));
            }
        });
        return 0;
    }
    // Left-justifies the samples in 16 bits: a precision of 10 gives a shift of 6, so 1023 becomes
    // 65472. A precision of 0 or of 16 and more leaves them as they are.
    const int shift =
        ps.precision > 0 && ps.precision < 16 ? 16 - static_cast<int>(ps.precision) : 0;
    std::uint16_t *plane = out;
    for (std::uint32_t k = 0; k < needed; ++k) {
        // Channel 1 of a CineForm 4:2:2 sample is Cr and channel 2 is Cb;
        // the planes leave in the order Y, Cb, Cr.
        const std::uint32_t c = k == 0 ? 0 : 3 - k;
        std::uint32_t pw, ph;
        channel_extent(layout, c, W, H, &pw, &ph);
        const std::int16_t *src = img[c]->data();
        const std::size_t stride = iw[c];
        // The rebuilt channel can be wider and taller than the plane. The source steps by its own
        // stride, and the surplus columns and rows are left out.
        tbb::parallel_for(std::size_t{0}, std::size_t{ph}, [&](std::size_t y) {
            const std::int16_t *s = src + y * stride;
            std::uint16_t *d = plane + y * pw;
            for (std::size_t x = 0; x < pw; ++x)
                d[x] = clamp16(static_cast<std::int32_t>(s[x]) * (1 << shift));
        });
        // The planes follow each other without gaps, so 4:2:2 output takes W * H + 2 * (W / 2) * H
        // samples.
        plane += std::size_t{pw} * ph;
    }
    return 0;
}

}  // namespace

// 256 entries indexed by magnitude. The codes come without the sign bit that the stream adds after
// them.
const CineformCode *cineform_magnitude_codes() {
    return kMagnitudeCodes;
}
// CINEFORM_RUN_CODE_COUNT entries in static storage, in ascending order of run.
const CineformRunCode *cineform_run_codes() {
    return kRunCodes;
}
// 256 entries; the first call may build the decode tables.
const std::uint16_t *cineform_expand_table() {
    return decode_tables().expand.data();
}

// The block filter with a width of 1. A "row" is then a single sample, so with strides of 1 the
// same code filters along a line, which is how reconstruct uses it. It writes 2n samples; a null
// high counts as zeros.
void cineform_inverse_2_6(const std::int16_t *low, std::ptrdiff_t low_stride,
                          const std::int16_t *high, std::ptrdiff_t high_stride, std::size_t n,
                          std::int16_t *out, std::ptrdiff_t out_stride) {
    vertical_inverse(low, low_stride, high, high_stride, n, 1, out, out_stride);
}

// For a single sample: makes a scratch and drops it again on return. A caller with many frames
// keeps its own scratch and calls cineform_dec_decode.
std::int32_t cineform_dec_decode_sample(CineformInfo *info, std::int32_t *info_set,
                                        const std::uint8_t *bytes, std::size_t size,
                                        std::uint16_t *out) {
    std::unique_ptr<CineformScratch> scratch(cineform_scratch_new());
    if (!scratch) return CINEFORM_READ_ERR_ALLOC;
    return cineform_dec_decode(info, info_set, bytes, size, out, scratch.get());
}

std::int32_t cineform_dec_decode(CineformInfo *info, std::int32_t *info_set,
                                 const std::uint8_t *bytes, std::size_t size, std::uint16_t *out,
                                 CineformScratch *scratch) {
    // Null bytes are accepted with size 0; such a sample has no bands and fails in check_channel.
    if (!info || !info_set || (!bytes && size) || !out || !scratch) return CINEFORM_READ_ERR;
    try {
        return decode_sample(info, info_set, bytes, size, out, nullptr, *scratch);
    } catch (const std::bad_alloc &) {
        // Turns an allocation failure into a return code, so it does not leave this function as an
        // exception.
        return CINEFORM_READ_ERR_ALLOC;
    }
}

// Decodes into the scratch planes and converts them to full-range R, G and B planes, so out must
// hold 3 * W * H samples. full_range says that the coded samples already use the whole 16-bit
// range.
std::int32_t cineform_dec_decode_rgb(CineformInfo *info, std::int32_t *info_set,
                                     const std::uint8_t *bytes, std::size_t size,
                                     std::uint16_t *out, CineformScratch *scratch,
                                     bool full_range) {
    if (!info || !info_set || (!bytes && size) || !out || !scratch) return CINEFORM_READ_ERR;
    // Refuses at once when an earlier sample marked the clip as Bayer. For the first sample that
    // is known only after decoding, hence the second test on the layout.
    if (info->bayer) {
        CG_LOG_ERROR("cineform_dec: a Bayer clip has no RGB frames");
        return CINEFORM_READ_ERR;
    }
    const std::size_t W = info->width, H = info->height, cw = W / 2;
    try {
        std::vector<std::uint16_t> &yuv = scratch->yuv;
        // Sized for 4:2:2, the largest layout; a mosaic or grey image needs just W * H of it.
        yuv.resize(W * H + 2 * cw * H);
        Layout layout = Layout::Grey;
        const std::int32_t rc =
            decode_sample(info, info_set, bytes, size, yuv.data(), &layout, *scratch);
        if (rc != 0) return rc;
        if (layout == Layout::Bayer) {
            CG_LOG_ERROR("cineform_dec: a Bayer clip has no RGB frames");
            return CINEFORM_READ_ERR;
        }
        // Without chroma, for grey or an image one column wide, the colour differences are 0 and
        // R, G and B all equal the scaled luma.
        const bool chroma = layout == Layout::Yuv422 && cw > 0;
        const std::uint16_t *Y = yuv.data(), *Cb = Y + W * H, *Cr = Cb + cw * H;
        std::uint16_t *R = out, *G = out + W * H, *B = G + W * H;
        // Samples are 16-bit left-justified: video range black is 64 << 6 and
        // white 940 << 6; its colour differences span 448 << 6 either side.
        const float y_black = full_range ? 0.0f : 4096.0f;
        // 56064 is (940 - 64) << 6, so video white at 60160 maps to 65535.
        const float y_gain = full_range ? 1.0f : 65535.0f / 56064.0f;
        const float c_gain = full_range ? 1.0f : 65536.0f / 57344.0f;
        tbb::parallel_for(std::size_t{0}, H, [&](std::size_t y) {
            for (std::size_t x = 0; x < W; ++x) {
                // Two neighbouring columns share one chroma sample, without interpolation. The
                // clamp serves the last column of an odd width: at width 5, x = 4 would ask for
                // sample 2 and takes sample 1.
                const std::size_t cx = std::min(x / 2, cw ? cw - 1 : 0);
                const float yv = (static_cast<float>(Y[y * W + x]) - y_black) * y_gain;
                const float cb =
                    chroma ? (static_cast<float>(Cb[y * cw + cx]) - 32768.0f) * c_gain : 0.0f;
                const float cr =
                    chroma ? (static_cast<float>(Cr[y * cw + cx]) - 32768.0f) * c_gain : 0.0f;
                // The factors are those of the BT.709 matrix. Rounding comes before the clamp,
                // which catches colours outside the RGB range.
                R[y * W + x] = clamp16(static_cast<std::int32_t>(std::lround(yv + 1.5748f * cr)));
                G[y * W + x] = clamp16(
                    static_cast<std::int32_t>(std::lround(yv - 0.1873f * cb - 0.4681f * cr)));
                B[y * W + x] = clamp16(static_cast<std::int32_t>(std::lround(yv + 1.8556f * cb)));
            }
        });
    } catch (const std::bad_alloc &) {
        return CINEFORM_READ_ERR_ALLOC;
    }
    return 0;
}

// Finds the format without decoding: steps through the 4-byte pairs and takes the first one tagged
// 84 or its negative, 0xFFAC. It does not jump over band data as parse_sample does. With null
// bytes or no match it returns false and leaves *format untouched.
bool cineform_dec_sniff_format(const std::uint8_t *bytes, std::size_t size, std::uint32_t *format) {
    for (std::size_t p = 0; bytes && p + 4 <= size; p += 4) {
        const std::uint16_t tag = be_load_u16(bytes + p);
        if (tag != 84 && tag != 0xFFAC) continue;
        *format = be_load_u16(bytes + p + 2);
        return true;
    }
    return false;
}
