/*
 * Turns the bytes of one frame into left-justified 16-bit samples. zraw_decode_frame checks its
 * arguments, steps over a header of 64 or 256 bytes and hands a BitReader to GroupDecoder, which
 * fills a row buffer 64 samples at a time. Both work on the same bit position, so groups must be
 * decoded in stream order and each row followed by the skip to its 128-bit boundary. Where the
 * position stands after the last row decides whether the bytes are accepted.
 * zraw_least_frame_bytes does the same row arithmetic without data, as a lower bound for a claimed
 * frame size.
 */
#include "core/formats/zraw/zraw_dec.h"

#include <algorithm>
#include <bit>
#include <new>
#include <vector>

#include "core/formats/io/bit_reader.h"
#include "core/formats/io/byte_io.h"

namespace {

constexpr std::uint32_t kEncryptedMagic = 0x45A32DEF;
constexpr int kGroupSamples = 64;
constexpr int kMaxPrefix = 12;
constexpr std::uint64_t kRowAlignBits = 128;

class GroupDecoder {
  public:
    GroupDecoder(BitReader &br, int bit_depth) : br_(br), b_(bit_depth) {}

    void decode(std::uint16_t *dst) {
        // A set flag marks a group stored plainly: 64 values of b_ bits, with no prefix codes and
        // no mapping.
        if (br_.get_bit()) {
            for (int i = 0; i < kGroupSamples; ++i)
                dst[i] = static_cast<std::uint16_t>(br_.get(b_));
            return;
        }
        // The running mean starts afresh in each group, so no group depends on the values of the
        // one before.
        std::uint32_t count = 0, sum = 0;
        const std::uint32_t vmax = (std::uint32_t{1} << b_) - 1;
        for (int i = 0; i < kGroupSamples; ++i) {
            std::uint32_t v = 0;
            const int k = prefix_k();
            if (k < 0 || k >= b_) {
                // An escape carries the value itself, less one, in b_ bits. The largest would
                // reach 1 << b_, which the cap at vmax below brings back into range.
                v = br_.get(b_) + 1;
            } else {
                // The mean of the values so far sets how many low bits follow: after 4 and 8, n is
                // 12 / 2 = 6, and k = 1 with low bits 6 gives 64 + 6 = 70, stored as 35.
                const std::uint32_t n =
                    count == 0
                        ? 0
                        : std::min<std::uint32_t>(sum / count, static_cast<std::uint32_t>(b_));
                v = (static_cast<std::uint32_t>(k) << n) + br_.get(static_cast<int>(n));
            }
            v = std::min(v, vmax);
            dst[i] = static_cast<std::uint16_t>((v & 1) ? 0 : v >> 1);
            // At 15 values both are halved, so older values fade and the mean holds: count 15, sum
            // 150 and v 10 become 8 and 80. The sum takes v as coded, not the stored sample.
            if (count > 14) {
                count = (count + 1) >> 1;
                sum = (sum + v) >> 1;
            } else {
                ++count;
                sum += v;
            }
        }
    }

  private:
    // The prefix code: q zero bits before a one (at most 12, then no one is
    // consumed), mapped to k; -1 for an escape.
    int prefix_k() {
        // The 12 peeked bits are the low ones of a 32-bit word, hence the 20 taken off:
        // 000100000000 has 23 leading zeros, so q = 3 and 4 bits are skipped. One more bit then
        // picks k = 3 or 4.
        const std::uint32_t look = br_.peek(kMaxPrefix);
        int q = kMaxPrefix;
        if (look != 0) q = std::countl_zero(look) - (32 - kMaxPrefix);
        br_.skip(q == kMaxPrefix ? q : q + 1);
        if (q <= 2) return q;
        if (q <= 4) return 2 * q - 3 + static_cast<int>(br_.get(1));
        if (q <= 6) return 4 * q - 15 + static_cast<int>(br_.get(2));
        return ZRAW_ERR;
    }

    BitReader &br_;
    int b_;
};

void skip_bits(BitReader &br, std::uint64_t n) {
    while (n > 0) {
        const int step = static_cast<int>(std::min<std::uint64_t>(n, 32));
        br.skip(step);
        n -= static_cast<std::uint64_t>(step);
    }
}

}  // namespace

std::uint64_t zraw_least_frame_bytes(std::uint32_t width, std::uint32_t height) {
    // A width of 1920 needs (960 + 31) / 32 = 30 groups, or 1950 bits, rounded up to 2048 bits
    // (256 bytes) a row; 1080 rows and the header make 276736 bytes.
    const std::uint64_t groups = width <= 1 ? 0 : ((width / 2) + 31) / 32;
    // A coded group: its flag and a one-bit code per sample.
    const std::uint64_t row_bits = groups * (1 + kGroupSamples);
    const std::uint64_t rows = std::uint64_t{height} * ((row_bits + kRowAlignBits - 1) /
                                                        kRowAlignBits * (kRowAlignBits / 8));
    // Picks the header by the total size, matching the choice in zraw_decode_frame.
    return rows + (rows + 64 <= 256 ? 64 : 256);
}

std::int32_t zraw_decode_frame(const std::uint8_t *frame, std::uint64_t size, std::uint32_t width,
                               std::uint32_t height, std::uint32_t bit_depth, std::uint16_t *out) {
    if (!frame || !out || width == 0 || height == 0 || bit_depth < 1 || bit_depth > 16)
        return ZRAW_ERR;
    // Guarantees the smaller header is there, so size - header below cannot wrap.
    if (size < 64) return ZRAW_ERR_FORMAT;
    if (be_load_u32(frame) == kEncryptedMagic) return ZRAW_ERR_ENCRYPTED;
    const std::uint64_t header = size <= 256 ? 64 : 256;
    BitReader br(frame + header, static_cast<std::size_t>(size - header));

    // The row buffer holds whole groups, which may pass the frame's edge: width 100 gives 2
    // groups, 128 samples, of which 100 are copied out.
    const std::uint32_t groups = ((width / 2) + 31) / 32;
    const std::uint32_t stored =
        std::min<std::uint64_t>(width, std::uint64_t{groups} * kGroupSamples);
    std::vector<std::uint16_t> row;
    try {
        row.resize(std::size_t{groups} * kGroupSamples);
    } catch (const std::bad_alloc &) {
        return ZRAW_ERR_ALLOC;
    }
    GroupDecoder gd(br, static_cast<int>(bit_depth));
    // For 12 bits the shift is 4, so a stored 4095 becomes 65520.
    const int shift = 16 - static_cast<int>(bit_depth);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint16_t *dst = out + std::size_t{y} * width;
        if (width <= 1) {
            std::fill_n(dst, width, std::uint16_t{0});
        } else {
            for (std::uint32_t g = 0; g < groups; ++g)
                gd.decode(row.data() + std::size_t{g} * kGroupSamples);
            for (std::uint32_t x = 0; x < stored; ++x)
                dst[x] = static_cast<std::uint16_t>(row[x] << shift);
        }
        // Rows start on 128-bit boundaries of the data.
        const std::uint64_t used = br.bits_consumed() % kRowAlignBits;
        // A row of 1950 bits is 30 past a boundary, so 98 more are skipped.
        if (used != 0) skip_bits(br, kRowAlignBits - used);
    }
    // A frame is its header and its rows: a decode of bytes from the wrong
    // place (a shifted offset) or of a frame cut short does not end at its
    // end. Less than one row alignment of zeros may follow the last row.
    const std::uint64_t data = size - header;
    // The reader started after the header, so this counts row bytes only; the alignment makes the
    // division exact.
    const std::uint64_t coded = br.bits_consumed() / 8;
    // coded > data must be tested first: it keeps the unsigned difference, and the range scanned
    // next, from wrapping.
    if (coded > data || data - coded >= kRowAlignBits / 8) return ZRAW_ERR_DATA;
    if (std::any_of(frame + header + coded, frame + size, [](std::uint8_t b) { return b != 0; }))
        return ZRAW_ERR_DATA;
    return 0;
}
