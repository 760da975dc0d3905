/*
 * Decodes CRM frames into a 16-bit mosaic and offers a clip as a frame source. For each frame the
 * layout is set up, the headers are parsed and their extents checked, and the quantiser maps are
 * read. The planes of the tiles then decode in parallel, each through its own wavelet levels, into
 * separate samples of the output. Frames of encoding 3 go through an intermediate store instead
 * and get a last colour step once all planes are done. No picture state passes from one frame to
 * the next.
 */
#include "core/formats/crm/crm_dec.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/formats/io/bayer_phase.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/reader_source.h"

namespace {

// The second marker of the tile and band pairs announces a form with quantiser map fields; both
// plane markers take the same 8-byte body.
constexpr std::uint16_t kTileMarker = 0xff01, kTileMarkerQmap = 0xff11;
constexpr std::uint16_t kPlaneMarker = 0xff02, kPlaneMarkerAlt = 0xff12;
constexpr std::uint16_t kBandMarker = 0xff03, kBandMarkerQmap = 0xff13;
constexpr std::uint16_t kQmapFlag = 0x4000;
constexpr std::uint32_t kQmapVersion = 0x200;
constexpr int kRing = 5;

// Lifting arithmetic wraps modulo 2^32; the halvings are floor divisions.
inline std::int32_t half(std::int32_t a, std::int32_t b) {
    return crm_wadd(a, b) >> 1;
}
inline std::int32_t quarter(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b) +
                                     2u) >>
           2;
}
// Equals quarter(a, a), the case where an edge has one high coefficient and mirrors it: for 5 both
// give 3.
inline std::int32_t half_up(std::int32_t a) {
    return crm_wadd(a, 1) >> 1;
}

void report(const char *text) {
    CG_LOG_ERROR("crm_dec: %s", text);
}

// Code 0 means success, so a default Failure is the good result. The text must be a string
// literal, since only its pointer is kept.
struct Failure {
    std::int32_t code = 0;
    const char *why = nullptr;
};

// ---- header area ----

Failure bad(const char *why) {
    return {CRM_CORRUPT, why};
}

// Walks the header area in the fixed order tile, its planes, their bands, and fills in sizes and
// running offsets. A tile's offset counts from the end of the header area, a plane's from the end
// of its tile's map area, a band's from its plane. Nothing here shows that the ranges fit;
// check_extents does that next.
Failure parse_headers(CrmFrameState &s) {
    ByteReader r(s.data, static_cast<std::size_t>(s.frame_header_size));
    std::uint64_t tile_offset = 0;
    for (CrmTile &t : s.tiles) {
        if (r.remaining() < 4) return bad("tile header missing");
        const std::uint16_t marker = r.be16(), n = r.be16();
        if (!(marker == kTileMarker && n == 8) &&
            !(marker == kTileMarkerQmap && (n == 8 || n == 16)))
            return bad("bad tile header");
        const std::uint8_t *p = r.take(n);
        if (!p) return bad("tile header cut short");
        if (be_load_u16(p + 4) != t.index) return bad("tile out of order");
        // The flag must agree with the length: absent in the 8-byte form, set alone in the 16-byte
        // one.
        if (be_load_u16(p + 6) != (n == 8 ? 0 : kQmapFlag)) return bad("bad tile header");
        t.size = be_load_u32(p);
        t.offset = tile_offset;
        tile_offset += t.size;
        if (n == 16) {
            if (be_load_u16(p + 14) != 0) return bad("bad tile header");
            t.has_qmap = 1;
            t.qmap_size = be_load_u32(p + 8);
            t.qmap_skip = be_load_u16(p + 12);
        }
        std::uint64_t plane_offset = 0;
        for (CrmPlane &pl : t.planes) {
            // Twelve bytes cover the marker, the length and the 8-byte body, so the take below
            // cannot come back null.
            if (r.remaining() < 12) return bad("plane header missing");
            const std::uint16_t pm = r.be16(), pn = r.be16();
            if ((pm != kPlaneMarker && pm != kPlaneMarkerAlt) || pn != 8)
                return bad("bad plane header");
            p = r.take(8);
            if ((p[4] >> 4) != pl.index) return bad("plane out of order");
            pl.size = be_load_u32(p);
            pl.offset = plane_offset;
            plane_offset += pl.size;
            pl.sample_mode = (p[4] >> 3) & 1;
            // Codes 1, 2 and 3 become roundings of 1, 2 and 4. They are accepted only for raw
            // samples in a frame without wavelet levels.
            const std::uint32_t code = (p[4] >> 1) & 3;
            if (code) {
                if (!pl.sample_mode || s.levels != 0) return bad("rounding without raw samples");
                pl.rounding = 1u << (code - 1);
            }
            std::uint64_t band_offset = 0;
            for (std::uint32_t b = 0; b < s.band_count; ++b) {
                CrmBand &band = pl.bands[b];
                if (r.remaining() < 4) return bad("band header missing");
                const std::uint16_t bm = r.be16(), bn = r.be16();
                if (!(bm == kBandMarker && bn == 8) && !(bm == kBandMarkerQmap && bn == 16))
                    return bad("bad band header");
                p = r.take(bn);
                if (!p) return bad("band header cut short");
                // The upper four bits number the band, so the headers must come in band order.
                if ((p[4] >> 4) != b) return bad("band out of order");
                band.size = be_load_u32(p);
                if (bm == kBandMarker) {
                    band.q_adaptive = (p[4] >> 3) & 1;
                    // The quantiser is 8 bits split over two bytes: p[4] = 0x0A and p[5] = 0x28
                    // give the adaptive bit 1 and q = 2 * 32 + 5 = 69. The three bits left over
                    // are the top of a 19-bit padding count.
                    band.q = static_cast<std::int32_t>(((p[4] & 7u) << 5) | (p[5] >> 3));
                    band.trailing = ((p[5] & 7u) << 16) | be_load_u16(p + 6);
                    band.qmap_offset = band.qmap_scale = 0;
                } else {
                    if ((p[4] & 15) || p[5] || be_load_u16(p + 14)) return bad("bad band header");
                    // This form has no single quantiser; the scale and offset stand in for it, and
                    // the fields it does not use must be zero.
                    band.q = 0;
                    band.q_adaptive = 0;
                    band.qmap_scale = be_load_u16(p + 6);
                    band.qmap_offset = be_load_u32(p + 8);
                    band.trailing = be_load_u16(p + 12);
                }
                if (band.q > static_cast<std::int32_t>(kCrmMaxQ))
                    return {CRM_INVALID, "quantiser out of range"};
                // Also keeps the subtraction below from wrapping to a huge data size.
                if (band.trailing > band.size) return bad("band shorter than its padding");
                band.data_offset = band_offset;
                band_offset += band.size;
                band.data_size = band.size - band.trailing;
            }
        }
    }
    return {};
}

// Every byte a tile, plane or band claims must lie inside the frame.
Failure check_extents(CrmFrameState &s) {
    const std::uint64_t size = s.data_size;
    for (CrmTile &t : s.tiles) {
        const std::uint64_t start = s.frame_header_size + t.offset;
        if (start > size || t.size > size - start) return bad("tile runs past the frame");
        if (t.qmap_size > size - start) return bad("q-map runs past the frame");
        const std::uint64_t area = start + t.qmap_size + t.qmap_skip;
        for (CrmPlane &pl : t.planes) {
            const std::uint64_t ps = area + pl.offset;
            if (ps > size || pl.size > size - ps) return bad("plane runs past the frame");
            // A plane lies inside its tile, a band inside its plane.
            if (t.qmap_size + t.qmap_skip + pl.offset + pl.size > t.size)
                return bad("plane runs past its tile");
            for (std::uint32_t b = 0; b < s.band_count; ++b) {
                CrmBand &band = pl.bands[b];
                if (band.data_offset + band.size > pl.size) return bad("band runs past its plane");
                const std::uint64_t bs = ps + band.data_offset;
                if (bs > size || band.data_size > size - bs) return bad("band runs past the frame");
                band.data = bs;
            }
        }
    }
    return {};
}

// ---- output ----

// Stores count values of row `row` of plane k from plane column col.
void write_bayer(CrmFrameState &s, std::uint32_t row, std::uint32_t col, std::uint32_t k,
                 const std::int32_t *line, std::uint32_t count) {
    // Encoding 3 needs all four planes to make one sample, so the values are only parked here,
    // still centred on zero, for color_row.
    if (s.encoding == 3) {
        const std::size_t plane_size = std::size_t{s.plane_width} * s.plane_height;
        std::int16_t *dst = &s.color_store[k * plane_size + std::size_t{row} * s.plane_width + col];
        for (std::uint32_t i = 0; i < count; ++i) dst[i] = static_cast<std::int16_t>(line[i]);
        return;
    }
    // Centred values to unsigned samples of `bits`, then up to 16 bits.
    const std::int64_t bias = std::int64_t{1} << (s.bits - 1);
    // With 12 bits the bias is 2048 and the shift 4: a value of 0 becomes 32768, -3000 is held at
    // 0, and the largest result is 65520.
    const std::int64_t top = (std::int64_t{1} << s.bits) - 1;
    const std::uint32_t up = 16 - s.bits;
    // A single plane already is the whole mosaic and is stored without gaps; one of four planes
    // fills every second column of every second row.
    if (s.planes == 1) {
        std::uint16_t *dst = s.plane_out[0] + std::int64_t{row} * s.out_pitch + col;
        for (std::uint32_t i = 0; i < count; ++i)
            dst[i] =
                static_cast<std::uint16_t>(std::clamp<std::int64_t>(line[i] + bias, 0, top) << up);
        return;
    }
    std::uint16_t *dst =
        s.plane_out[k] + std::int64_t{row} * 2 * s.out_pitch + 2 * std::int64_t{col};
    for (std::uint32_t i = 0; i < count; ++i)
        dst[2 * i] =
            static_cast<std::uint16_t>(std::clamp<std::int64_t>(line[i] + bias, 0, top) << up);
}

// Luma and colour differences (BT.2020 weights in 10-bit fixed point) back to
// the four Bayer sites of one plane row.
void color_row(CrmFrameState &s, std::uint32_t row) {
    const std::size_t plane_size = std::size_t{s.plane_width} * s.plane_height;
    const std::int16_t *p0 = &s.color_store[std::size_t{row} * s.plane_width];
    const std::int16_t *p1 = p0 + plane_size, *p2 = p1 + plane_size, *p3 = p2 + plane_size;
    const std::uint32_t c = s.color_bits;
    // The mid level carries the 1024 of the fixed point along; adding 512 before a shift by 10
    // rounds to nearest.
    const std::int64_t mid = (std::int64_t{1} << (c - 1)) * 1024;
    const std::int64_t top = (std::int64_t{1} << c) - 1;
    const std::uint32_t up = 16 - c;
    const std::int64_t stride = 2 * s.out_pitch;
    std::uint16_t *site[4];
    for (int k = 0; k < 4; ++k) site[k] = s.plane_out[k] + std::int64_t{row} * stride;
    auto put = [&](int k, std::uint32_t x, std::int64_t v) {
        site[k][2 * x] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, top) << up);
    };
    for (std::uint32_t x = 0; x < s.plane_width; ++x) {
        const std::int64_t y = p0[x], cb = p1[x], dg = p2[x], cr = p3[x];
        const std::int64_t base = mid + 1024 * y;
        const std::int64_t t = base - 168 * cb - 585 * cr;
        // Holds twice the green, rounded alike on both sides of zero, because the next lines split
        // it into two greens with dg. For 12 bits and all-zero input g is 4096 and both greens are
        // 2048; a dg of 10 makes them 2053 and 2043.
        const std::int64_t g = t >= 0 ? 2 * ((t + 512) >> 10) : -2 * ((512 - t) >> 10);
        put(0, x, (base + 1510 * cr + 512) >> 10);
        put(1, x, (g + dg + 1) >> 1);
        put(2, x, (g - dg + 1) >> 1);
        put(3, x, (base + 1927 * cb + 512) >> 10);
    }
}

// ---- one plane of one tile ----

class PlaneDecoder {
  public:
    PlaneDecoder(CrmFrameState &s, CrmTile &t, std::uint32_t k)
        : s_(s), t_(t), pl_(t.planes[k]), k_(k) {}

    Failure run() {
        set_up();
        if (s_.levels == 0) return run_unleveled();
        // Priming goes from coarse to fine, because each level takes its first low row from the
        // one before.
        for (std::uint32_t l = 0; l < s_.levels; ++l)
            if (Failure f = prime(l); f.code) return f;
        const std::uint32_t finest = s_.levels - 1;
        for (std::uint32_t r = 0; r < t_.height; ++r) {
            // Both calls return at once while the finest level still has finished rows, so most
            // band lines are read only on every second row or so.
            if (Failure f = decode_level(finest); f.code) return f;
            if (Failure f = inverse_level(finest); f.code) return f;
            const std::int32_t *row = take_row(finest);
            if (!row) return bad("band data ends early");
            write_bayer(s_, t_.row + r, t_.col, k_, row, t_.width);
        }
        return {};
    }

  private:
    // Every line of the band store has one length, enough for any band or
    // level of the tile, so that no lifting step can read past a line.
    void set_up() {
        std::uint32_t longest = t_.width;
        for (std::uint32_t b = 0; b < s_.band_count; ++b)
            longest = std::max(longest, pl_.bands[b].width);
        len_ = std::size_t{longest} + 8;
        const std::size_t per_band = 4 * len_;  // its line, two decoder lines, column k
        // Eight lines per level are three working lines and the five of the ring.
        store_.assign(per_band * s_.band_count + 8 * len_ * s_.levels, 0);
        std::int32_t *p = store_.data();
        for (std::uint32_t b = 0; b < s_.band_count; ++b) {
            CrmBand &band = pl_.bands[b];
            band.line = p;
            band.lines_done = 0;
            band.q_k = 0;
            // An empty band has no bytes to start a decoder on.
            if (band.data_size) {
                // Only band 0 can hold raw samples; the other bands always use the coefficient
                // form with no rounding.
                const bool raw = b == 0 && pl_.sample_mode;
                crm_line_decoder_init(&band.line_decoder, s_.data + band.data, band.data_size,
                                      band.width, band.height, raw ? 1 : 0, raw ? pl_.rounding : 0,
                                      p + len_, p + 3 * len_);
            }
            p += per_band;
        }
        for (std::uint32_t l = 0; l < s_.levels; ++l) {
            CrmLevel &lv = pl_.levels[l];
            for (auto &line : lv.lines) {
                line = p;
                p += len_;
            }
            lv.low = pl_.bands[0].line;
            lv.band1 = pl_.bands[3 * l + 1].line;
            lv.band2 = pl_.bands[3 * l + 2].line;
            lv.band3 = pl_.bands[3 * l + 3].line;
            lv.produced = lv.available = lv.ring_index = 0;
        }
    }

    // Null when the tile has no decoded map, also when its header announced one but the frame
    // version does not use maps.
    const CrmQmapTable *table(std::uint32_t l) const {
        return t_.qmap_ready ? &t_.qmap[l] : nullptr;
    }

    // Decodes the band's next line over its last one. Whoever needs the old line must have used it
    // before calling.
    Failure band_line(std::uint32_t b, std::uint32_t l) {
        const std::int32_t rc = crm_decode_subband(&pl_.bands[b], table(l));
        if (rc == CRM_INVALID) return {CRM_INVALID, "quantiser out of range"};
        if (rc) return bad("corrupt band data");
        return {};
    }

    // Without levels band 0 holds the samples themselves, unquantised.
    Failure run_unleveled() {
        CrmBand &band = pl_.bands[0];
        for (std::uint32_t r = 0; r < t_.height; ++r) {
            // An empty band stands for zeros, which write_bayer turns into mid level.
            if (band.data_size == 0)
                std::fill_n(band.line, band.width, 0);
            else if (crm_decode_subband_line(&band.line_decoder, band.line) != 0)
                return bad("corrupt band data");
            write_bayer(s_, t_.row + r, t_.col, k_, band.line, t_.width);
        }
        return {};
    }

    // The first three lines are work space; the ring follows them.
    std::int32_t *ring(const CrmLevel &lv, std::int32_t slot) const {
        return lv.lines[3 + slot % kRing];
    }

    // The next finished row of level l, or null when it has none.
    std::int32_t *take_row(std::uint32_t l) {
        CrmLevel &lv = pl_.levels[l];
        if (lv.available <= 0) return nullptr;
        // The oldest unread row lies available slots behind ring_index. Adding the ring length
        // keeps the slot from going negative: index 1 with 2 rows left gives -1 + 5, slot 4. The
        // row is lent, not copied, and later steps overwrite it.
        std::int32_t *row = ring(lv, lv.ring_index - lv.available + kRing);
        --lv.available;
        return row;
    }

    // The low-pass input row of level l: band 0's line, or the next row of
    // the coarser level (which runs a step first when it has none).
    Failure low_input(std::uint32_t l, const std::int32_t **row) {
        if (l == 0) {
            *row = pl_.bands[0].line;
            return {};
        }
        if (pl_.levels[l - 1].available == 0)
            if (Failure f = inverse_level(l - 1); f.code) return f;
        *row = take_row(l - 1);
        return *row ? Failure{} : bad("band data ends early");
    }

    // True when the next step reaches the bottom of the level and no tile below supplies more
    // lines. For a height of 5 that is after 2 rows, for a height of 4 also after 2.
    bool closing(const CrmLevel &lv) const {
        return lv.produced >= static_cast<std::int32_t>(lv.height) - 3 &&
               !(pl_.flags & CRM_TILE_BELOW);
    }

    void horizontal(std::int32_t *out, const std::int32_t *low, const std::int32_t *high,
                    const CrmLevel &lv) const {
        crm_inverse_horizontal(out, low, high, lv.width, pl_.flags);
    }

    // Decodes the band lines the next step of level l needs.
    Failure decode_level(std::uint32_t l) {
        const CrmLevel &lv = pl_.levels[l];
        if (lv.available) return {};
        const bool close = closing(lv);
        // An even level ends with a row made from lines it already has, so its bands have nothing
        // left to read.
        if (close && lv.height % 2 == 0) return {};
        if (Failure f = l == 0 ? band_line(0, 0) : decode_level(l - 1); f.code) return f;
        if (Failure f = band_line(3 * l + 1, l); f.code) return f;
        // The last step of an odd level adds one low row and no high row, so bands 2 and 3 stay
        // where they are.
        if (close) return {};
        if (Failure f = band_line(3 * l + 2, l); f.code) return f;
        return band_line(3 * l + 3, l);
    }

    // The level's first even row, from its first lines (and, with a tile
    // above, the high row just above the tile).
    Failure prime(std::uint32_t l) {
        CrmLevel &lv = pl_.levels[l];
        const std::int32_t *low = nullptr;
        if (l == 0) {
            if (Failure f = band_line(0, 0); f.code) return f;
        }
        if (Failure f = low_input(l, &low); f.code) return f;
        if (Failure f = band_line(3 * l + 1, l); f.code) return f;
        const std::uint32_t w = lv.width;
        std::int32_t *w0 = lv.lines[0], *w1 = lv.lines[1], *w2 = lv.lines[2];
        std::int32_t *r0 = ring(lv, 0);
        // A single row has no vertical transform; the low line is the finished row.
        if (lv.height < 2) {
            horizontal(r0, low, lv.band1, lv);
            lv.produced = lv.available = lv.ring_index = 1;
            return {};
        }
        if (Failure f = band_line(3 * l + 2, l); f.code) return f;
        if (Failure f = band_line(3 * l + 3, l); f.code) return f;
        horizontal(w0, low, lv.band1, lv);
        // Without a tile above, the one high row is mirrored over the edge, so half_up takes the
        // place of quarter.
        if (!(pl_.flags & CRM_TILE_ABOVE)) {
            horizontal(w2, lv.band2, lv.band3, lv);
            for (std::uint32_t x = 0; x < w; ++x) r0[x] = crm_wsub(w0[x], half_up(w2[x]));
        } else {
            // With a tile above, the first high row belongs above the edge and the second below.
            // It must go into w1 before the bands are read again, as each band has only one line.
            horizontal(w1, lv.band2, lv.band3, lv);
            if (Failure f = band_line(3 * l + 3, l); f.code) return f;
            if (Failure f = band_line(3 * l + 2, l); f.code) return f;
            horizontal(w2, lv.band2, lv.band3, lv);
            for (std::uint32_t x = 0; x < w; ++x) r0[x] = crm_wsub(w0[x], quarter(w1[x], w2[x]));
        }
        if (Failure f = decode_level(l); f.code) return f;
        return inverse_level(l);
    }

    // Makes the next two (or, at the end of an odd level, three) rows of
    // level l from the band lines decode_level prepared.
    Failure inverse_level(std::uint32_t l) {
        CrmLevel &lv = pl_.levels[l];
        if (lv.available) return {};
        const std::int32_t h = static_cast<std::int32_t>(lv.height);
        const std::uint32_t w = lv.width;
        const std::int32_t s = lv.ring_index;
        // ring_index marks an even row that is already computed but not yet handed out; it is both
        // the upper neighbour now and the first row of this step's output.
        std::int32_t *prev = ring(lv, s), *odd = ring(lv, s + 1), *even = ring(lv, s + 2);
        std::int32_t advance;
        if (closing(lv) && h % 2 == 0) {
            // The last row mirrors the row above it.
            const std::int32_t *w2 = lv.lines[2];
            // With the row above on both sides the mean is that row itself. The last high row is
            // still in lines[2], as no swap has happened.
            for (std::uint32_t x = 0; x < w; ++x) odd[x] = crm_wadd(w2[x], prev[x]);
            advance = 2;
        } else {
            const std::int32_t *low = nullptr;
            if (Failure f = low_input(l, &low); f.code) return f;
            // The high row below the last even row is the one above the next. Swapping pointers
            // keeps it while lines[2] is free for the new one.
            std::swap(lv.lines[1], lv.lines[2]);
            std::int32_t *w0 = lv.lines[0], *w1 = lv.lines[1], *w2 = lv.lines[2];
            horizontal(w0, low, lv.band1, lv);
            if (closing(lv)) {
                for (std::uint32_t x = 0; x < w; ++x) {
                    // No high row follows the last even row, so the one above it is mirrored.
                    const std::int32_t e = crm_wsub(w0[x], half_up(w1[x]));
                    odd[x] = crm_wadd(w1[x], half(prev[x], e));
                    even[x] = e;
                }
                // The last even row has no later step to hand it out, so it is counted now. A
                // height of 5 gives rows 0 and 1 first, then 2, 3 and 4 together.
                advance = 3;
            } else {
                horizontal(w2, lv.band2, lv.band3, lv);
                for (std::uint32_t x = 0; x < w; ++x) {
                    const std::int32_t e = crm_wsub(w0[x], quarter(w1[x], w2[x]));
                    odd[x] = crm_wadd(w1[x], half(e, prev[x]));
                    even[x] = e;
                }
                // With a tile below, the lines past the edge were used, but an odd height still
                // has to release its last even row here.
                advance = h % 2 && lv.produced >= h - 3 ? 3 : 2;
            }
        }
        lv.available = advance;
        // produced counts rows released, not rows computed, which is what closing compares with
        // the height.
        lv.produced += advance;
        lv.ring_index = (s + advance) % kRing;
        return {};
    }

    CrmFrameState &s_;
    CrmTile &t_;
    CrmPlane &pl_;
    std::uint32_t k_;
    std::size_t len_ = 0;
    std::vector<std::int32_t> store_;
};

// Gives each plane the address of its first sample, so that the later steps need not know the
// layout. The pitch counts samples, not bytes.
void set_outputs(CrmFrameState &s, std::uint16_t *out, std::int64_t pitch) {
    s.out_pitch = pitch;
    if (s.planes == 1) {
        s.plane_out[0] = out;
        return;
    }
    // The planes are R, G1, G2, B; the layout says where each sits in the 2 x 2 cell.
    static constexpr std::uint8_t kCell[4][4] = {
        {0, 1, 2, 3}, {1, 0, 3, 2}, {2, 3, 0, 1}, {3, 2, 1, 0}};
    for (int k = 0; k < 4; ++k) {
        // Bit 1 of the cell is the row and bit 0 the column. Layout 1 puts R in cell 1, the top
        // right, and B in cell 2, the bottom left. The layout must be 0 to 3.
        const std::uint8_t c = kCell[s.cfa_layout][k];
        s.plane_out[k] = out + (c >> 1) * pitch + (c & 1);
    }
}

// Each stage relies on the ones before it, so their order matters; the first failure is reported
// and ends the frame. After a failure the output may be partly written.
std::int32_t decode(CrmDecoder *d, const std::uint8_t *data, std::int64_t size, std::uint16_t *out,
                    std::int32_t pitch) {
    CrmFrameState &s = d->frame;
    // The header reader is later given this length without another look at the frame size. The
    // sign is tested first because the cast would turn a negative size into a huge one.
    if (size < 0 || std::uint64_t{d->header.frame_header_size} > static_cast<std::uint64_t>(size)) {
        report("header area larger than the frame");
        return CRM_INVALID;
    }
    const char *why = nullptr;
    if (const std::int32_t rc = crm_layout_frame(d->header, &s, &why)) {
        report(why);
        return rc;
    }
    // Four planes each hold every second column, so the mosaic is twice as wide as a plane.
    const std::uint32_t frame_w = s.planes == 4 ? 2 * s.plane_width : s.plane_width;
    if (!data || !out || pitch < 0 || static_cast<std::uint32_t>(pitch) < frame_w) {
        report("no frame bytes, or an output narrower than the frame");
        return CRM_INVALID;
    }
    s.data = data;
    s.data_size = static_cast<std::uint64_t>(size);
    set_outputs(s, out, pitch);
    if (s.encoding == 3) {
        try {
            // Zeroed and sized for four full planes before the jobs start, since they write into
            // it side by side.
            s.color_store.assign(4 * std::size_t{s.plane_width} * s.plane_height, 0);
        } catch (const std::bad_alloc &) {
            report("out of memory");
            return CRM_NO_MEMORY;
        }
    }
    Failure f = parse_headers(s);
    if (!f.code) f = check_extents(s);
    // Done before the jobs start, because all planes of a tile read the same tables and none may
    // change them by then.
    if (!f.code && s.version == kQmapVersion) {
        for (CrmTile &t : s.tiles) {
            if (!t.has_qmap) continue;
            const std::int32_t rc =
                crm_decode_qmap(data + s.frame_header_size + t.offset, t.qmap_size, t.width,
                                t.height, s.levels, t.qmap);
            if (rc) {
                f = {rc, rc == CRM_INVALID ? "quantiser out of range"
                                           : "q-map damaged or without wavelet levels"};
                break;
            }
            t.qmap_ready = true;
        }
    }
    if (f.code) {
        report(f.why);
        return f.code;
    }

    // Every plane of every tile decodes on its own into its own samples.
    const std::size_t jobs = s.tiles.size() * s.planes;
    // Each job has its own slot, so no lock is needed, and going through them in order afterwards
    // reports the same failure whichever job ended first.
    std::vector<Failure> results(jobs);
    tbb::parallel_for(std::size_t{0}, jobs, [&](std::size_t j) {
        // Jobs count planes within tiles: with 4 planes, job 6 is plane 2 of tile 1.
        CrmTile &t = s.tiles[j / s.planes];
        try {
            results[j] = PlaneDecoder(s, t, static_cast<std::uint32_t>(j % s.planes)).run();
        } catch (const std::bad_alloc &) {
            results[j] = bad("out of memory");
        }
    });
    for (const Failure &r : results) {
        if (r.code) {
            report(r.why);
            return r.code;
        }
    }
    // Waits for the loop above to end, as each row mixes four planes and crosses all tiles.
    if (s.encoding == 3)
        tbb::parallel_for(std::uint32_t{0}, s.plane_height,
                          [&](std::uint32_t row) { color_row(s, row); });
    return 0;
}

}  // namespace

// Undoes one horizontal lifting step. L = {10, 20} and H = {4, 2} at width 4 without neighbours
// give even samples 8 and 18, then 4 + 13 = 17 between them and 2 + 18 = 20 at the end. out must
// not overlap L or H, since it is filled ahead of where they are read.
void crm_inverse_horizontal(std::int32_t *out, const std::int32_t *L, const std::int32_t *H,
                            std::uint32_t width, std::uint8_t flags) {
    if (width == 0) return;
    if (width < 2) {
        out[0] = L[0];
        return;
    }
    const std::int32_t *h = H;
    // A left neighbour puts one extra coefficient in front of H, so the tile's own ones start a
    // place later; without it the first one is mirrored.
    if (flags & CRM_TILE_LEFT) {
        // H[0] is the last high coefficient of the tile on the left.
        out[0] = crm_wsub(L[0], quarter(H[0], H[1]));
        h = H + 1;
    } else {
        out[0] = crm_wsub(L[0], half_up(H[0]));
    }
    const std::uint32_t j = (width - 2) / 2;
    // All even samples come first, because each odd one needs the even samples on both sides.
    for (std::uint32_t i = 1; i <= j; ++i) out[2 * i] = crm_wsub(L[i], quarter(h[i - 1], h[i]));
    for (std::uint32_t i = 1; i <= j; ++i)
        out[2 * i - 1] = crm_wadd(h[i - 1], half(out[2 * i - 2], out[2 * i]));
    const bool odd = width % 2;
    // With a right neighbour one more value of L and H is read past the tile. At an even width e
    // is that neighbour's first sample, used for the last odd one and not stored.
    if (flags & CRM_TILE_RIGHT) {
        const std::int32_t e = crm_wsub(L[j + 1], quarter(h[j], h[j + 1]));
        out[2 * j + 1] = crm_wadd(h[j], half(out[2 * j], e));
        if (odd) out[2 * j + 2] = e;
    } else if (odd) {
        const std::int32_t e = crm_wsub(L[j + 1], half_up(h[j]));
        out[2 * j + 1] = crm_wadd(h[j], half(out[2 * j], e));
        out[2 * j + 2] = e;
    } else {
        // The missing even sample on the right is mirrored, so the mean is just the last even
        // sample. Width 2 comes here too, with j = 0.
        out[width - 1] = crm_wadd(h[j], out[width - 2]);
    }
}

CrmDecoder *crm_decoder_alloc() {
    return new (std::nothrow) CrmDecoder{};
}

// Keeps a copy of the header but does not judge it; crm_check_header does that, and each decode
// lays out the frame from the copy again.
std::int32_t crm_decoder_init(CrmDecoder *decoder, const Cmp1Header *header) {
    if (!decoder || !header) return CRM_ERR;
    decoder->header = *header;
    decoder->ready = 1;
    return 0;
}

// Swapping with an empty vector gives the memory back, which clear() need not do.
void crm_decoder_free_buffers(CrmFrameState *frame) {
    if (!frame) return;
    std::vector<CrmTile>().swap(frame->tiles);
    std::vector<std::int16_t>().swap(frame->color_store);
}

void crm_decoder_free(CrmDecoder *decoder) {
    if (!decoder) return;
    crm_decoder_free_buffers(&decoder->frame);
    delete decoder;
}

// Tells in advance whether frames with this header can be laid out. The reason is optional for the
// caller, and any layout error comes back as -1.
std::int32_t crm_check_header(const Cmp1Header *header, const char **why) {
    static const char *unused;
    if (!why) why = &unused;
    if (!header) {
        *why = "no codec header";
        return CRM_ERR;
    }
    return crm_check_layout(*header, why) == 0 ? 0 : -1;
}

// Starts each frame from a blank state, so a failed frame cannot affect the next. One decoder must
// not be used by two threads at once, as its frame state is shared.
std::int32_t crm_decode_frame(CrmDecoder *decoder, const std::uint8_t *data, std::int64_t size,
                              std::uint16_t *out, std::int32_t pitch) {
    if (!decoder || !decoder->ready) return CRM_INVALID;
    crm_decoder_free_buffers(&decoder->frame);
    decoder->frame = CrmFrameState{};
    std::int32_t rc;
    try {
        rc = decode(decoder, data, size, out, pitch);
    } catch (const std::bad_alloc &) {
        report("out of memory");
        rc = CRM_CORRUPT;
    }
    // After a failure the buffers stay until the next decode or until the decoder is freed.
    if (rc == 0) crm_decoder_free_buffers(&decoder->frame);
    return rc;
}

// ---- the clip as a frame source ----

namespace {

struct CrmSource {
    std::string path;
    CrmIndex index{};
    CrmDecoder *decoder = nullptr;
};

// Also used for a source that was only partly opened, when the decoder may still be null.
void release(CrmSource *ctx) {
    crm_decoder_free(ctx->decoder);
    crm_index_free(&ctx->index);
    delete ctx;
}

struct CrmSourceTraits {
    using Reader = CrmSource;

    static CrmSource *open(const char *path) {
        auto *ctx = new (std::nothrow) CrmSource;
        if (!ctx) return nullptr;
        ctx->path = path;
        const char *why = nullptr;
        if (const std::int32_t rc = crm_index_open(path, &ctx->index)) {
            CG_LOG_ERROR("crm_reader: cannot open %s: %s", path, crm_message(rc));
            release(ctx);
            return nullptr;
        }
        // Refuses a clip with an unusable header now, instead of failing on every frame later.
        if (crm_check_header(&ctx->index.cmp1, &why) != 0) {
            CG_LOG_ERROR("crm_reader: cannot decode %s: %s", path, why);
            release(ctx);
            return nullptr;
        }
        ctx->decoder = crm_decoder_alloc();
        if (!ctx->decoder || crm_decoder_init(ctx->decoder, &ctx->index.cmp1) != 0) {
            release(ctx);
            return nullptr;
        }
        InputFile f;
        // The file is opened just for its size; if that fails, only the warning about a cut-off
        // clip is lost.
        if (f.open(path))
            mov_warn_cut_short("crm_reader", path, ctx->index.mov.offsets, ctx->index.mov.sizes,
                               ctx->index.mov.frame_count, f.size());
        return ctx;
    }

    static SourceShape shape(const CrmSource &ctx) {
        const MovIndex &mov = ctx.index.mov;
        return {mov.width, mov.height, mov.frame_count, static_cast<float>(mov.fps), false};
    }

    // Reads and decodes frame n on its own, so frames may be asked for in any order. out needs
    // width * height samples, as the rows are packed.
    static std::int32_t read(CrmSource &ctx, std::uint32_t n, std::uint16_t *out) {
        // Past the end is an error of the call, unlike a damaged frame, which gets the bad-frame
        // code.
        if (n >= ctx.index.mov.frame_count) return CRM_ERR;
        MovFrameBytes frame;
        if (const std::int32_t rc =
                mov_index_read_frame(ctx.path.c_str(), &ctx.index.mov, n, &frame)) {
            CG_LOG_ERROR("crm_reader: cannot read frame %u of %s: %s", n, ctx.path.c_str(),
                         mov_index_message(rc));
            return FRAME_SOURCE_BAD_FRAME;
        }
        // The clip indexes its frames: one that does not decode is passed over.
        if (const std::int32_t rc = crm_decode_frame(
                ctx.decoder, frame.data.get(), static_cast<std::int64_t>(frame.size), out,
                static_cast<std::int32_t>(ctx.index.mov.width))) {
            CG_LOG_ERROR("crm_reader: cannot decode frame %u of %s: %s", n, ctx.path.c_str(),
                         crm_message(rc));
            return FRAME_SOURCE_BAD_FRAME;
        }
        // The decoder places the planes where the sensor has them; the
        // pipeline takes R at the top left, so a mosaic of another layout
        // (its code says where R sits, as the pattern codes do) turns round
        // by a row and/or a column and keeps every sample.
        if (ctx.index.cmp1.planes == 4)
            bayer_rotate_to_rggb(out, ctx.index.mov.width, ctx.index.mov.height,
                                 ctx.index.cmp1.cfa_layout);
        return 0;
    }

    static void close(CrmSource *ctx) { release(ctx); }
};

}  // namespace

std::int32_t frame_source_open_crm(FrameSource *src, const char *path) {
    return ReaderSource<CrmSourceTraits>::open(src, path);
}

std::int32_t crm_source_probe_frame_count(const char *path) {
    CrmIndex index;
    if (crm_index_open(path, &index) != 0) return CRM_ERR;
    const std::uint32_t n = index.mov.frame_count;
    crm_index_free(&index);
    // The cap keeps a huge count from turning negative and looking like an error.
    return static_cast<std::int32_t>(std::min<std::uint32_t>(n, INT32_MAX));
}

// Either pointer may be null when only one size is wanted; on failure neither is written.
std::int32_t crm_source_probe_dimensions(const char *path, std::uint32_t *width,
                                         std::uint32_t *height) {
    CrmIndex index;
    if (crm_index_open(path, &index) != 0) return CRM_ERR;
    const std::uint32_t w = index.mov.width, h = index.mov.height;
    crm_index_free(&index);
    // A clip without a codec header has no size to report.
    if (w == 0 || h == 0) return CRM_ERR;
    if (width) *width = w;
    if (height) *height = h;
    return 0;
}
