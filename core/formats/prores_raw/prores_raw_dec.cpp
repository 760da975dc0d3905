/*
 * Turns one "prrf" frame into a 16-bit Bayer mosaic. The header is checked first, and the table of
 * tile sizes becomes a list of offsets; the tiles are then decoded in parallel. Each tile holds
 * four entropy-coded components, one per Bayer site, whose coefficients are read, scaled, inverse
 * transformed and written to every second row and column of the tile's area. The tasks share one
 * context that is filled in before they start; after that only its two atomic flags change, and
 * each tile writes its own rectangle of the output. The first damaged tile makes the whole frame
 * fail.
 */
#include "core/formats/prores_raw/prores_raw_dec.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>

#include "core/formats/io/byte_io.h"
#include "core/formats/io/log_sink.h"

// A lower bound: each tile needs 2 bytes in the size table and at least an 8-byte header of its
// own. Columns are counted as if the last one could take any width, so the true count may be
// higher: 48 samples are 3 blocks, counted as one column here but split into 2 + 1 by
// prores_raw_tile_columns.
std::uint64_t prores_raw_least_frame_bytes(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t blocks = (std::uint64_t{width} + 15) / 16;
    const std::uint64_t tiles = (blocks + 15) / 16 * ((std::uint64_t{height} + 15) / 16);
    return kProresRawFlagsOffset + 2 + 10 * tiles;
}

// Full columns come first, then the remainder split into falling powers of two. Width 1000 with
// align 4 is 63 blocks: three columns of 16, then 8, 4, 2 and 1, the last starting at x = 992 and
// reaching past the frame to 1008. Every block count is a power of two, which the tile decoder
// relies on. A width or align out of range gives an empty list.
std::vector<ProresRawTileColumn> prores_raw_tile_columns(std::int32_t width, std::int32_t align) {
    std::vector<ProresRawTileColumn> cols;
    if (width <= 0 || align < 0 || align > 7) return cols;
    const std::int64_t units = (std::int64_t{width} + 15) / 16;
    std::int64_t x = 0;
    for (std::int64_t i = 0; i < (units >> align); ++i) {
        cols.push_back({static_cast<std::int32_t>(x), 1 << align});
        x += std::int64_t{16} << align;
    }
    const std::int64_t rest = units & ((std::int64_t{1} << align) - 1);
    for (int bit = align - 1; bit >= 0; --bit) {
        if (rest & (std::int64_t{1} << bit)) {
            cols.push_back({static_cast<std::int32_t>(x), 1 << bit});
            x += std::int64_t{16} << bit;
        }
    }
    return cols;
}

// ---- Bit reading ------------------------------------------------------------

void prores_raw_bit_reader_init(ProresRawBitReader *br, const std::uint8_t *data,
                                std::int32_t size) {
    *br = ProresRawBitReader(data, size < 0 ? 0 : static_cast<std::size_t>(size));
}

namespace {

// A count above 32 gives 0 and consumes nothing.
[[gnu::always_inline]] inline std::uint32_t read_bits(ProresRawBitReader *br, int n) {
    if (n > 32) return 0;
    return br->get(n);
}

// The codebook word packs k (bits 0-3), b (4-7) and t (8-15). A code is a run of zeros, a one, and
// a tail: up to t zeros the tail has k bits, beyond that it grows by one bit per extra zero. With
// k = 1, b = 2, t = 3, two zeros and tail 1 give 5, and the short form ends at 7; four zeros take
// 2 tail bits for 8..11, five take 3 for 12..19, so the ranges join without a gap.
[[gnu::always_inline]] inline std::uint32_t read_codeword(ProresRawBitReader *br,
                                                          std::uint32_t cb) {
    if (br->bits_left() == 0) return 0;
    const int k = static_cast<int>(cb & 15);
    const int b = static_cast<int>((cb >> 4) & 15);
    const int t = static_cast<int>((cb >> 8) & 255);
    const std::uint64_t acc = br->window();
    const int lz = acc ? std::countl_zero(acc) : 64;
    if (lz <= kProresRawMaxCodewordZeros) [[likely]] {
        // The whole code lies in the held bits: prefix, one, and the k (or
        // escape) bits, consumed at once.
        const bool escape = lz > t;
        const int n = escape ? lz + b - t - 1 : k;
        const int used = lz + 1 + n;
        // A code that is not wholly in the held bits has consumed nothing yet, so the loop below
        // can start again from its first bit.
        if (n <= 31 && used <= br->held()) [[likely]] {
            // The right shift by 64 - n is done in two parts because n may be 0, and a single
            // shift of a 64-bit value by 64 is undefined.
            const std::uint64_t tail = ((acc << (lz + 1)) >> 1) >> (63 - n);
            const std::uint64_t base = escape
                                           ? (std::uint64_t(t + 1) << k) - (std::uint64_t{1} << b) +
                                                 (std::uint64_t{1} << n)
                                           : std::uint64_t(lz) << k;
            br->skip(used);
            return static_cast<std::uint32_t>(base + tail);
        }
    }
    // Near the end of the data, or a prefix too long to be valid: bit by bit.
    int q = 0;
    // Running out of data or exceeding the zero limit yields 0, so the caller's loops have to stop
    // by position or by the bits left, not by the value.
    for (;;) {
        if (br->bits_left() == 0) return 0;
        if (read_bits(br, 1)) break;
        if (++q > kProresRawMaxCodewordZeros) return 0;
    }
    // The same two forms as above, so both routes give the same value for the same bits.
    if (q <= t) return (static_cast<std::uint32_t>(q) << k) | read_bits(br, k);
    const int e = q + b - t - 1;
    if (e > 31) return 0;
    const std::uint64_t v = (std::uint64_t(t + 1) << k) - (std::uint64_t{1} << b) +
                            (std::uint64_t{1} << e) + read_bits(br, e);
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// Exported wrappers around the inlined readers; the loops in this file call the inlined forms
// directly.
std::uint32_t prores_raw_read_bits(ProresRawBitReader *br, int n) {
    return read_bits(br, n);
}

std::uint32_t prores_raw_read_codeword(ProresRawBitReader *br, std::uint32_t cb) {
    return read_codeword(br, cb);
}

// ---- Inverse transform ------------------------------------------------------

void prores_raw_inverse_transform(std::int32_t block[64]) {
    prores_raw_idct_8x8<true, false>(block);
}

// ---- Frame decoding ---------------------------------------------------------

namespace {

// The widest tile the frame decoder lets through: 256 columns, or 16 blocks. The stack buffers of
// the tile decoder are sized by it.
constexpr int kMaxTileBlocks = 16;
constexpr int kMaxTileColumns = 16 * kMaxTileBlocks;

// Filled by prores_raw_decode_frame before the parallel loop and shared by reference with every
// task. The offsets and sizes are indexed by tile number, which runs row by row across the
// columns.
struct DecodeContext {
    const std::uint8_t *frame;
    std::uint16_t *out;
    std::int32_t width;
    std::int32_t height;
    std::int32_t tiles_x;
    std::uint8_t qtable[64];
    std::vector<ProresRawTileColumn> columns;
    std::vector<std::uint64_t> offsets;  // of each tile in the frame
    std::vector<std::uint32_t> sizes;
    std::atomic<bool> failed{false};
    // Separate from failed so that exactly one task wins the right to log, however many tiles are
    // damaged.
    std::atomic<bool> reported{false};
};

// Reads one component's coefficients into coef (n blocks of 64, row-major
// within a block; every one is written). Reads stay inside the component:
// past its end the codewords are 0 and the loops stop by position. Returns
// null, or what is wrong when the bits show damage: a run that reaches past
// the component's last position (a coder counts its runs in the positions
// that are left), a code cut by the component's end (a coder writes whole
// codes), or coded bytes left over once the last position is reached.
const char *decode_coefficients(const std::uint8_t *data, std::int32_t size, int n, int log2n,
                                std::int32_t (*coef)[64]) {
    static constexpr const char *kPastBlocks = "coefficient runs reach past the tile's blocks";
    // Built here rather than by the init function, so that its address never
    // leaves this function and its fields stay in registers.
    ProresRawBitReader br(data, size < 0 ? 0 : static_cast<std::size_t>(size));

    // DC values: the first coded on its own, each next one as a difference.
    std::uint32_t v = read_codeword(&br, kProresRawFirstDcCodebook);
    // The low bit is the sign: 0, 1, 2, 3 stand for 0, -1, 1, -2. The arithmetic stays unsigned so
    // that damaged data wraps instead of overflowing a signed value.
    std::uint32_t dc = (v >> 1) ^ (0u - (v & 1));
    coef[0][0] = static_cast<std::int32_t>(dc + 1);
    std::uint32_t prev_negative = 0;
    for (int b = 1; b < n; ++b) {
        // From the third block on, the codebook follows the size of the previous difference,
        // capped at entry 12. The sum is widened to 64 bits so that the largest v does not wrap to
        // 0.
        const std::uint32_t cb =
            b == 1 ? kProresRawSecondDcCodebook
                   : kProresRawDcCodebook[std::min<std::uint64_t>((std::uint64_t{v} + 1) >> 1, 12)];
        v = read_codeword(&br, cb);
        // The low bit says whether the sign differs from that of the previous difference. After a
        // negative one, v = 3 means +2 and v = 4 means -2. A zero difference resets the state to
        // positive.
        const std::uint32_t negative = (v & 1) ^ prev_negative;
        const auto magnitude = static_cast<std::uint32_t>((std::uint64_t{v} + 1) >> 1);
        dc += negative ? 0u - magnitude : magnitude;
        prev_negative = negative && magnitude != 0;
        coef[b][0] = static_cast<std::int32_t>(dc + 1);
    }

    // AC coefficients, interleaved across the blocks by scan position:
    // running position p holds scan position p / n of block p % n. They are
    // read into that order first and placed into the blocks afterwards,
    // which keeps the reading loop small.
    const std::uint64_t total = std::uint64_t{64} << log2n;
    // Sized for 16 blocks, but only the part this tile uses is cleared. Positions that no code
    // reaches stay zero, as do those inside zero runs.
    std::int32_t entry[64 * kMaxTileBlocks];
    std::memset(entry, 0, sizeof(std::int32_t) * static_cast<std::size_t>(total));
    // Zero coefficients are expressed by the runs, so a level is stored as the magnitude less one:
    // level 0 with the sign bit set is -1.
    auto put = [&entry](std::uint64_t p, std::uint32_t level, std::uint32_t negative) {
        const std::uint32_t value = level + 1u;
        entry[p] = static_cast<std::int32_t>(negative ? 0u - value : value);
    };
    std::uint32_t run_cb = kProresRawFirstRunCodebook;
    std::uint32_t level_cb = kProresRawFirstLevelCodebook;
    std::uint32_t zero_cb = kProresRawFirstZeroCodebook;
    // The first n positions are the DC values read above, so the AC codes begin right after them.
    std::uint64_t pos = static_cast<std::uint64_t>(n);
    // Set when the codes reach the last position rather than the data's end.
    bool filled = pos >= total;
    // Each round reads a run of nonzero coefficients, then a run of zeros, then the one nonzero
    // coefficient that ends it. Each value read picks the codebook for a later code, so the order
    // of the reads is part of the format.
    while (pos < total) {
        // Data that ends between two codes is accepted, and the remaining coefficients are zero. A
        // code cut in the middle is caught after the loop.
        if (prores_raw_bits_left(&br) <= 0) break;
        const std::uint32_t run = read_codeword(&br, run_cb);
        const std::uint64_t m = pos + run;
        if (m > total) return kPastBlocks;
        const std::uint64_t run_end = m;
        for (std::uint64_t p = pos; p < run_end; ++p) {
            // Read in a statement of its own because the level precedes the sign bit in the data,
            // and C++ leaves the order in which call arguments are evaluated open.
            const std::uint32_t level = read_codeword(&br, level_cb);
            put(p, level, read_bits(&br, 1));
            level_cb = kProresRawLevelCodebook[std::min<std::uint32_t>(level, 94)];
        }
        if (m >= total) {
            filled = true;
            break;
        }
        if (prores_raw_bits_left(&br) <= 0) break;
        const std::uint32_t zeros = read_codeword(&br, zero_cb);
        // At least one zero must follow a run that has ended, so the code holds the zero count
        // less one. With one block and pos = 1, a run of 2 fills positions 1 and 2; a zeros value
        // of 0 then skips position 3, and position 4 takes the next level.
        const std::uint64_t next = m + zeros + 1;
        if (next > total) return kPastBlocks;
        // The zeros reach the end of the tile, so no closing coefficient follows.
        if (next == total) {
            filled = true;
            break;
        }
        if (prores_raw_bits_left(&br) <= 0) break;
        zero_cb = kProresRawZeroRunCodebook[std::min<std::uint32_t>(zeros, 27)];
        const std::uint32_t level = read_codeword(&br, level_cb);
        put(next, level, read_bits(&br, 1));
        level_cb = kProresRawLevelCodebook[std::min<std::uint32_t>(level, 94)];
        run_cb = kProresRawRunLengthCodebook[std::min<std::uint32_t>(level, 14)];
        pos = next + 1;
        filled = pos >= total;
    }
    if (br.overread()) return "a coefficient code is cut by the component's end";
    if (filled && !br.rest_is_fill()) return "coded bytes are left over after the last coefficient";
    // Starts at 1 because scan position 0, the DC value, is already in place. With 16 blocks, scan
    // position 3 of block 5 comes from entry 3 * 16 + 5 = 53.
    for (int k = 1; k < 64; ++k) {
        const std::int32_t *from = entry + (k << log2n);
        const int at = kProresRawScan[k];
        for (int b = 0; b < n; ++b) coef[b][at] = from[b];
    }
    return nullptr;
}

void report_tile(DecodeContext *ctx, int tile, const char *what) {
    if (!ctx->reported.exchange(true))
        CG_LOG_ERROR("prores_raw_dec: tile %d: %s (%u bytes)", tile, what,
                     ctx->sizes[static_cast<std::size_t>(tile)]);
    // Relaxed order is enough: the flag carries no other data, and the frame decoder reads it only
    // after the parallel loop has finished.
    ctx->failed.store(true, std::memory_order_relaxed);
}

// One tile: four components (stored as sites 2, 1, 3, 0) of n blocks each.
// Tiles that reach past the frame (its right or bottom edge) decode into a
// scratch tile of which only the part inside the frame is kept.
void prores_raw_decode_tile(int tile, DecodeContext *ctx) {
    // Once one tile has failed the frame is lost, so tiles not yet started are skipped.
    if (ctx->failed.load(std::memory_order_relaxed)) return;
    const std::uint8_t *t = ctx->frame + ctx->offsets[static_cast<std::size_t>(tile)];
    const std::int64_t size = ctx->sizes[static_cast<std::size_t>(tile)];
    if (size < 8) return report_tile(ctx, tile, "shorter than its header");
    // The upper five bits of the first byte give the header length, the second byte the quantiser
    // scale, and the next six bytes three component sizes. The fourth size is what remains: a
    // 1000-byte tile with an 8-byte header and sizes 300, 250 and 200 leaves 242.
    const std::int64_t header = t[0] >> 3;
    if (header < 8 || header > size) return report_tile(ctx, tile, "bad header length");
    const std::int64_t stored[3] = {be_load_u16(t + 2), be_load_u16(t + 4), be_load_u16(t + 6)};
    const std::int64_t last = size - header - stored[0] - stored[1] - stored[2];
    if (last < 0) return report_tile(ctx, tile, "component sizes exceed the tile");
    // Components are stored in the order of sites 2, 1, 3, 0.
    std::int64_t comp_off[4], comp_size[4];
    comp_off[2] = header;
    comp_size[2] = stored[0];
    comp_off[1] = comp_off[2] + stored[0];
    comp_size[1] = stored[1];
    comp_off[3] = comp_off[1] + stored[1];
    comp_size[3] = stored[2];
    comp_off[0] = comp_off[3] + stored[2];
    comp_size[0] = last;

    std::int32_t qmat[64];
    const std::int32_t scale = t[1];
    // The scale counts in halves: with a table entry of 1, a scale of 14 gives a quantiser of 7.
    for (int k = 0; k < 64; ++k) qmat[k] = (scale * ctx->qtable[k]) >> 1;

    const ProresRawTileColumn &col = ctx->columns[static_cast<std::size_t>(tile % ctx->tiles_x)];
    const std::int32_t x0 = col.x0;
    const std::int32_t y0 = kProresRawTileRows * (tile / ctx->tiles_x);
    const int n = col.blocks;
    // Exact because prores_raw_tile_columns yields only powers of two.
    const int log2n = std::countr_zero(static_cast<unsigned>(n));
    const std::int32_t tile_w = 16 * n;
    const std::int32_t inside_w = std::min<std::int32_t>(tile_w, ctx->width - x0);
    const std::int32_t inside_h = std::min<std::int32_t>(kProresRawTileRows, ctx->height - y0);
    const bool whole = inside_w == tile_w && inside_h == kProresRawTileRows;

    std::uint16_t scratch[kProresRawTileRows * kMaxTileColumns];
    std::uint16_t *frame_at = ctx->out + static_cast<std::ptrdiff_t>(y0) * ctx->width + x0;
    std::uint16_t *dst = frame_at;
    std::ptrdiff_t stride = ctx->width;
    // The block loop writes full 16 x 16 areas. At the right edge these would run into the start
    // of the next row, and at the bottom past the end of the output.
    if (!whole) {
        // Sites that are not decoded keep what the frame held.
        for (int r = 0; r < inside_h; ++r)
            std::memcpy(scratch + r * kMaxTileColumns, frame_at + r * stride,
                        static_cast<std::size_t>(inside_w) * 2);
        dst = scratch;
        stride = kMaxTileColumns;
    }

    alignas(64) std::int32_t coef[kMaxTileBlocks][64];
    for (int site = 0; site < 4; ++site) {
        // An empty component leaves its site's samples in the output as they were.
        if (comp_size[site] == 0) continue;
        if (const char *why = decode_coefficients(
                t + comp_off[site], static_cast<std::int32_t>(comp_size[site]), n, log2n, coef))
            return report_tile(ctx, tile, why);
        const int dy = site >> 1, dx = site & 1;
        for (int b = 0; b < n; ++b) {
            std::int32_t *blk = coef[b];
            // Multiplied as unsigned so that extreme values from damaged data wrap instead of
            // causing signed overflow.
            for (int k = 0; k < 64; ++k)
                blk[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(blk[k]) *
                                                   static_cast<std::uint32_t>(qmat[k]));
            prores_raw_inverse_transform(blk);
            // A block's 8 x 8 samples lie two apart in both directions. For site 2 in block 3, the
            // sample at r = 1, c = 4 lands in row 1 + 2 = 3 and column 48 + 8 = 56 of the tile.
            std::uint16_t *o = dst + dy * stride + 16 * b + dx;
            for (int r = 0; r < 8; ++r) {
                std::uint16_t *row = o + 2 * r * stride;
                // Codes are held to 4..4091 and then widened by 16, so decoded samples run from 64
                // to 65456.
                for (int c = 0; c < 8; ++c)
                    row[2 * c] =
                        static_cast<std::uint16_t>(std::clamp(blk[8 * r + c], 4, 4091) * 16);
            }
        }
    }

    if (!whole) {
        for (int r = 0; r < inside_h; ++r)
            std::memcpy(frame_at + r * ctx->width, scratch + r * kMaxTileColumns,
                        static_cast<std::size_t>(inside_w) * 2);
    }
}

}  // namespace

// The output must hold width x height samples with no padding between rows. After an error found
// during tile decoding it may already be partly overwritten.
std::int32_t prores_raw_decode_frame(const std::uint8_t *frame, std::int32_t frame_size,
                                     std::uint16_t *out, std::int32_t width, std::int32_t height) {
    if (!frame || !out || frame_size < kProresRawMinFrameSize) return PRORES_RAW_ERR;
    if (std::memcmp(frame + 4, "prrf", 4) != 0) {
        CG_LOG_ERROR("prores_raw_dec: not a prrf frame");
        return PRORES_RAW_ERR;
    }
    if (width <= 0 || height <= 0) {
        CG_LOG_ERROR("prores_raw_dec: invalid frame size %dx%d", width, height);
        return PRORES_RAW_ERR;
    }
    const int version = frame[kProresRawVersionOffset];
    if (version > 1) {
        CG_LOG_ERROR("prores_raw_dec: unsupported frame version %d", version);
        return PRORES_RAW_ERR;
    }
    // The length at byte 8 counts from its own position, hence the added 8. Everything up to
    // data_start is header, and the tile size table begins there.
    const std::int64_t data_start = std::int64_t{be_load_u16(frame + 8)} + 8;
    // Read only when the header is long enough to contain the flags; otherwise they count as 0 and
    // the length check below rejects the frame.
    const unsigned flags =
        data_start >= kProresRawFlagsOffset + 2 ? be_load_u16(frame + kProresRawFlagsOffset) : 0;
    std::int64_t header_needed = kProresRawFlagsOffset + 2;
    if (flags & kProresRawFlagQuantMatrix) header_needed += 64;
    if (flags & kProresRawFlagExtension) header_needed += 16;
    if (data_start < header_needed || data_start > frame_size) {
        CG_LOG_ERROR(
            "prores_raw_dec: frame header of %lld bytes is too short (flags 0x%04x, "
            "frame=%d)",
            static_cast<long long>(data_start), flags, frame_size);
        return PRORES_RAW_ERR;
    }
    const int tile_columns = version == 0 ? 128 : 256;
    const int align = static_cast<int>(prores_raw_flags_align(flags));
    // Version 0 requires align 3 (16 << 3 = 128) and version 1 requires align 4 (256). This also
    // limits a tile to the 16 blocks its buffers can hold.
    if ((16 << align) != tile_columns) {
        CG_LOG_ERROR("prores_raw_dec: tile alignment %d does not fit %d-column tiles", align,
                     tile_columns);
        return PRORES_RAW_ERR;
    }

    DecodeContext ctx;
    ctx.frame = frame;
    ctx.out = out;
    ctx.width = width;
    ctx.height = height;
    // The matrix directly follows the flags, and the length check above has made sure its 64 bytes
    // are there. Without one, every entry is 1 and the tile's scale alone sets the quantiser.
    if (flags & kProresRawFlagQuantMatrix)
        std::memcpy(ctx.qtable, frame + kProresRawFlagsOffset + 2, 64);
    else
        std::memset(ctx.qtable, 1, 64);
    ctx.columns = prores_raw_tile_columns(width, align);
    ctx.tiles_x = static_cast<std::int32_t>(ctx.columns.size());
    const std::int64_t tiles_y =
        (std::int64_t{height} + kProresRawTileRows - 1) / kProresRawTileRows;
    const std::int64_t tiles = std::int64_t{ctx.tiles_x} * tiles_y;
    // Passing this check also bounds the tile count by half the frame size, so the later narrowing
    // to int loses nothing.
    if (data_start + 2 * tiles > frame_size) {
        CG_LOG_ERROR(
            "prores_raw_dec: frame too small for tile table (%lld tiles, data_start=%lld, "
            "frame_size=%d)",
            static_cast<long long>(tiles), static_cast<long long>(data_start), frame_size);
        return PRORES_RAW_ERR;
    }

    ctx.offsets.resize(static_cast<std::size_t>(tiles));
    ctx.sizes.resize(static_cast<std::size_t>(tiles));
    // Only sizes are stored; the tiles lie back to back after the table, so each offset is the sum
    // of the sizes before it. Each is checked against the frame's end before any tile is decoded,
    // and bytes after the last tile are ignored.
    std::int64_t offset = data_start + 2 * tiles;
    for (std::int64_t i = 0; i < tiles; ++i) {
        const std::uint32_t size = be_load_u16(frame + data_start + 2 * i);
        if (offset + size > frame_size) {
            CG_LOG_ERROR(
                "prores_raw_dec: tile %lld overflows frame (offset=%lld, size=%u, "
                "frame=%d)",
                static_cast<long long>(i), static_cast<long long>(offset), size, frame_size);
            return PRORES_RAW_ERR;
        }
        ctx.offsets[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(offset);
        ctx.sizes[static_cast<std::size_t>(i)] = size;
        offset += size;
    }

    // The tiles cover separate rectangles of the output, so the tasks need no lock and may finish
    // in any order.
    tbb::parallel_for(tbb::blocked_range<int>(0, static_cast<int>(tiles)),
                      [&ctx](const tbb::blocked_range<int> &r) {
                          for (int i = r.begin(); i != r.end(); ++i)
                              prores_raw_decode_tile(i, &ctx);
                      });
    if (ctx.failed.load()) {
        CG_LOG_ERROR("prores_raw_dec: parallel tile decode failed");
        return PRORES_RAW_ERR;
    }
    return 0;
}
