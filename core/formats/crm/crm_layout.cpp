/*
 * Turns a codec header into the tile, plane and band records of a frame, and multiplies decoded
 * wavelet coefficients back by their quantisation steps. crm_layout_frame validates the header,
 * splits the plane into tiles and sizes the bands of every plane. crm_decode_subband then delivers
 * one line per call into the band's buffer; its place is kept in lines_done and in the line
 * decoder, so a band's lines come strictly in order. The steps come either from a tile's q-map,
 * which crm_decode_qmap must have expanded into one table per level beforehand, or from the band's
 * own quantiser, and both routes go through crm_qstep.
 */
#include "core/formats/crm/crm_layout.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t kQBase[6] = {40, 45, 51, 57, 64, 72};
// The map decoder caps its k at this value, while crm_decode_subband treats a k above it as
// corrupt data.
constexpr std::uint32_t kMaxQmapK = 7;
constexpr std::int32_t kMaxQmapFactor = 1474560;
constexpr std::uint32_t kMaxPlaneSize = 65535;

// The extra coefficients a band carries beyond its tile towards a neighbour
// on the right (or below), so that tiles decode on their own: pairs (a, b)
// for the high and the low band of each level step (finest first), by the
// level count and the tile size mod 8.
constexpr std::int32_t kOverlap[3][8][3][2] = {
    {{{1, 1}}, {{1, 0}}, {{1, 1}}, {{1, 0}}, {{1, 1}}, {{1, 0}}, {{1, 1}}, {{1, 0}}},
    {{{1, 1}, {1, 1}},
     {{1, 0}, {1, 0}},
     {{1, 2}, {2, 1}},
     {{1, 1}, {1, 1}},
     {{1, 1}, {1, 1}},
     {{1, 0}, {1, 0}},
     {{1, 2}, {2, 1}},
     {{1, 1}, {1, 1}}},
    {{{1, 1}, {1, 1}, {1, 1}},
     {{1, 0}, {1, 0}, {1, 0}},
     {{1, 2}, {2, 2}, {2, 1}},
     {{1, 1}, {1, 2}, {2, 1}},
     {{1, 1}, {1, 2}, {2, 1}},
     {{1, 0}, {1, 1}, {1, 1}},
     {{1, 2}, {2, 1}, {1, 1}},
     {{1, 1}, {1, 1}, {1, 1}}},
};

// Lets a check fail in one statement. Only the pointer is kept, so text must outlive the call, as
// string literals do; why must not be null.
std::int32_t refuse(const char **why, const char *text) {
    *why = text;
    return CRM_INVALID;
}

// Tile count and sizes along one direction: every tile but the last is the
// header's tile size, the last takes the rest.
bool split(std::uint32_t plane, std::uint32_t tile, std::uint32_t *count, std::uint32_t *nominal,
           std::uint32_t *last) {
    // A tile size of 0, or one that covers the plane, means a single tile, and nominal and last
    // are then equal.
    if (tile == 0 || tile >= plane) {
        *count = 1;
        *nominal = *last = plane;
        return true;
    }
    // Rounds up: a plane of 2000 with tiles of 900 gives 2899 / 900 = 3 tiles, the last 2000 -
    // 1800 = 200 wide. The last tile therefore has at least one sample and at most the nominal
    // size.
    const std::uint64_t n = (std::uint64_t{plane} + tile - 1) / tile;
    if (n > kCrmMaxTiles) return false;
    *count = static_cast<std::uint32_t>(n);
    *nominal = tile;
    *last = plane - tile * (*count - 1);
    return true;
}

}  // namespace

// Six quantisers double the step. q = 4 gives 64 >> 6 = 1, q = 10 gives 64 >> 5 = 2 and q = 40
// gives 64 << 0 = 64.
std::uint32_t crm_qstep(std::uint32_t q) {
    const std::uint32_t base = kQBase[q % 6];
    const std::uint32_t octave = q / 6;
    if (octave < 6) return base >> (6 - octave);
    return base << ((octave - 6) & 31);
}

// Works from the finest level to the coarsest, halving the tile each time; a band's index counts
// from the coarsest, so with three levels the first pass fills bands 7 to 9 and the last fills 1
// to 3. levels must not exceed 3, the extent of kOverlap.
void crm_band_geometry(std::uint32_t tw, std::uint32_t th, std::uint8_t flags, std::uint32_t levels,
                       CrmBand *bands, CrmLevel *level_records) {
    // Some bands have no margin on some sides and the loop below does not set those fields, so
    // they must be zero beforehand.
    for (std::uint32_t b = 0; b < 3 * levels + 1; ++b) {
        bands[b].top = bands[b].bottom = bands[b].left = bands[b].right = bands[b].shift = 0;
    }
    if (levels == 0) {
        bands[0].width = tw;
        bands[0].height = th;
        return;
    }
    const std::int32_t left = (flags & CRM_TILE_LEFT) ? 1 : 0;
    // Towards the left and above, the overlap is one coefficient and only the bands that are
    // high-pass in that direction carry it.
    const std::int32_t above = (flags & CRM_TILE_ABOVE) ? 1 : 0;
    const auto &row_w = kOverlap[levels - 1][tw % 8];
    const auto &row_h = kOverlap[levels - 1][th % 8];
    std::uint32_t cw = tw, ch = th;
    std::int32_t bw = 0, bh = 0;
    for (std::uint32_t i = 0; i < levels; ++i) {
        const std::uint32_t l = levels - 1 - i;
        const std::int32_t aw = (flags & CRM_TILE_RIGHT) ? row_w[i][0] : 0;
        bw = (flags & CRM_TILE_RIGHT) ? row_w[i][1] : 0;
        const std::int32_t ah = (flags & CRM_TILE_BELOW) ? row_h[i][0] : 0;
        bh = (flags & CRM_TILE_BELOW) ? row_h[i][1] : 0;
        // The low half takes the odd sample: 25 splits into 13 low and 12 high. These sizes leave
        // the overlap out, and it is added to each band separately so that it does not build up
        // from level to level.
        const std::uint32_t lw = (cw + 1) / 2, hw = cw / 2, lh = (ch + 1) / 2, hh = ch / 2;
        // A q-map column spans 8 samples, which is 4 coefficients of the finest bands (shift 2), 2
        // of the next (shift 1) and 1 of the third (shift 0).
        const auto shift = static_cast<std::int16_t>(2 - i);
        CrmBand &b1 = bands[3 * l + 1], &b2 = bands[3 * l + 2], &b3 = bands[3 * l + 3];
        b3.width = hw + left + aw;
        b3.height = hh + above + ah;
        b3.top = static_cast<std::int16_t>(above);
        b3.bottom = static_cast<std::int16_t>(ah);
        b3.left = static_cast<std::int16_t>(left);
        b3.right = static_cast<std::int16_t>(aw);
        b2.width = lw + bw;
        b2.height = hh + above + ah;
        b2.top = static_cast<std::int16_t>(above);
        b2.bottom = static_cast<std::int16_t>(ah);
        b2.right = static_cast<std::int16_t>(bw);
        b1.width = hw + left + aw;
        b1.height = lh + bh;
        b1.bottom = static_cast<std::int16_t>(bh);
        b1.left = static_cast<std::int16_t>(left);
        b1.right = static_cast<std::int16_t>(aw);
        b1.shift = b2.shift = b3.shift = shift;
        cw = lw;
        ch = lh;
    }
    // After the loop cw, ch, bw and bh hold the coarsest level's low half and its overlap, which
    // is exactly the one remaining low band.
    bands[0].width = cw + bw;
    bands[0].height = ch + bh;
    bands[0].bottom = static_cast<std::int16_t>(bh);
    bands[0].right = static_cast<std::int16_t>(bw);
    bands[0].shift = static_cast<std::int16_t>(3 - levels);
    if (!level_records) return;
    // A level's output is the low input of the next finer level, overlap included: the width comes
    // from that level's second band and the height from its first. A tile 100 wide with three
    // levels and a right neighbour has 25 + 2 = 27 for level 0.
    for (std::uint32_t l = 0; l + 1 < levels; ++l) {
        level_records[l].width = bands[3 * l + 5].width;
        level_records[l].height = bands[3 * l + 4].height;
    }
    level_records[levels - 1].width = tw;
    level_records[levels - 1].height = th;
}

namespace {

// The grid of one frame: tw and th are the size of every tile but those in the last column or row,
// which take last_w and last_h.
struct TileSplit {
    std::uint32_t cols, rows, tw, th, last_w, last_h;
};

// The order matters: planes, levels and the frame size are bounded before the tile split and the
// header-size sum use them.
std::int32_t check(const Cmp1Header &h, TileSplit *t, const char **why) {
    if (h.planes != 1 && h.planes != 4) return refuse(why, "unsupported plane count");
    if (h.levels > kCrmMaxLevels) return refuse(why, "unsupported wavelet level count");
    if (h.bits < 1 || h.bits > 16) return refuse(why, "unsupported sample bit depth");
    if (h.cfa_layout > 3) return refuse(why, "unknown Bayer layout");
    if (h.encoding == 1) return refuse(why, "signed sample encoding (1) is not supported");
    if (h.encoding == 3 && (h.planes != 4 || h.bits <= 8))
        return refuse(why, "colour-difference encoding needs four planes of more than 8 bits");
    if (h.encoding == 3 && (h.color_bits < 1 || h.color_bits > 16))
        return refuse(why, "unsupported colour bit depth");
    if (h.width == 0 || h.height == 0 || h.width > kMaxPlaneSize || h.height > kMaxPlaneSize)
        return refuse(why, "unsupported frame size");

    std::uint32_t &cols = t->cols, &rows = t->rows, &tw = t->tw, &th = t->th;
    if (!split(h.width, h.tile_width, &cols, &tw, &t->last_w) ||
        !split(h.height, h.tile_height, &rows, &th, &t->last_h))
        return refuse(why, "too many tiles");
    // The last tile can be much smaller than the rest, so both are tested: a plane of 2000 with
    // tiles of 660 leaves a last tile of 20, which is refused.
    if (h.levels > 0 &&
        (std::min(tw, t->last_w) < kCrmMinTileSize || std::min(th, t->last_h) < kCrmMinTileSize))
        return refuse(why, "tiles too small for the wavelet");
    // Each tile, plane and band has a header of at least 12 bytes: a header
    // area too small for them all cannot hold the frame (and must not drive
    // the size of the records made for it).
    const std::uint64_t bands = 3 * std::uint64_t{h.levels} + 1;
    // With four planes and three levels there are 10 bands, so each tile needs 12 + 4 x (12 + 120)
    // = 540 bytes.
    const std::uint64_t min_header =
        std::uint64_t{cols} * rows * (12 + h.planes * (12 + 12 * bands));
    if (h.frame_header_size < min_header) {
        *why = "header area too small for its tiles";
        return CRM_CORRUPT;
    }
    return 0;
}

}  // namespace

std::int32_t crm_check_layout(const Cmp1Header &header, const char **why) {
    TileSplit t;
    return check(header, &t, why);
}

std::int32_t crm_layout_frame(const Cmp1Header &h, CrmFrameState *s, const char **why) {
    TileSplit ts;
    // Nothing in the state is written until the checks pass, so a refused header leaves it as it
    // was.
    if (const std::int32_t rc = check(h, &ts, why)) return rc;
    const std::uint32_t cols = ts.cols, rows = ts.rows, tw = ts.tw, th = ts.th;
    s->planes = h.planes;
    s->plane_width = h.width;
    s->plane_height = h.height;
    s->bits = h.bits;
    s->color_bits = h.color_bits;
    s->encoding = h.encoding;
    s->store_bits = h.encoding == 3 ? h.bits + 2 : h.bits;
    s->levels = h.levels;
    s->band_count = 3 * h.levels + 1;
    s->cfa_layout = h.cfa_layout;
    s->version = h.version;
    s->frame_header_size = h.frame_header_size;
    s->tile_cols = cols;
    s->tile_rows = rows;
    // Replaces the tiles of an earlier frame with zeroed ones, so no offsets or flags carry over.
    s->tiles.assign(std::size_t{cols} * rows, CrmTile{});
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c) {
            CrmTile &t = s->tiles[std::size_t{r} * cols + c];
            t.index = r * cols + c;
            t.width = c + 1 == cols ? ts.last_w : tw;
            t.height = r + 1 == rows ? ts.last_h : th;
            t.col = c * tw;
            t.row = r * th;
            std::uint8_t f = 0;
            // Edges of the frame get no flag, since there is no neighbour to overlap with; the
            // middle one of three columns gets both left and right.
            if (cols > 1) f |= (c > 0 ? CRM_TILE_LEFT : 0) | (c + 1 < cols ? CRM_TILE_RIGHT : 0);
            if (rows > 1) f |= (r > 0 ? CRM_TILE_ABOVE : 0) | (r + 1 < rows ? CRM_TILE_BELOW : 0);
            t.flags = f;
            t.planes.assign(h.planes, CrmPlane{});
            for (std::uint32_t p = 0; p < h.planes; ++p) {
                CrmPlane &pl = t.planes[p];
                pl.index = p;
                pl.flags = f;
                // Quantiser 4 has step 1, so until a header sets another value the coefficients
                // pass through unscaled.
                for (CrmBand &b : pl.bands) b.q = 4;
                crm_band_geometry(t.width, t.height, f, h.levels, pl.bands, pl.levels);
            }
        }
    }
    return 0;
}

std::int32_t crm_decode_qmap(const std::uint8_t *data, std::uint64_t size, std::uint32_t tw,
                             std::uint32_t th, std::uint32_t levels, CrmQmapTable *tables) {
    if (levels < 1 || levels > kCrmMaxLevels) return CRM_CORRUPT;
    // One map value covers 8 samples across and 2 rows down; both counts round up so that a
    // partial block still has a value.
    const std::uint32_t qw = (tw + 7) / 8, qh = (th + 1) / 2;
    std::vector<std::int32_t> m(std::size_t{qw} * qh);
    BitReader br(data, static_cast<std::size_t>(size));
    // One k runs through the whole map and is not reset at a new row; the lambda below sees its
    // current value by reference.
    std::int32_t k = 0;
    auto next = [&](std::uint32_t *code) {
        *code = crm_read_code(&br, k);
        return crm_zigzag(*code);
    };
    std::int32_t prev = 0;
    // The first row has no row above, so each value is predicted from its left neighbour, starting
    // at 0: codes 4 and 1 are differences 2 and -1, giving 2 and then 1.
    for (std::uint32_t x = 0; x < qw; ++x) {
        std::uint32_t code;
        prev = m[x] = crm_wadd(prev, next(&code));
        k = std::min<std::int32_t>(crm_adapt_k(k, code), kMaxQmapK);
    }
    for (std::uint32_t y = 1; y < qh; ++y) {
        const std::int32_t *up = &m[std::size_t{y - 1} * qw];
        std::int32_t *cur = &m[std::size_t{y} * qw];
        const std::int32_t up_border = y >= 2 ? m[std::size_t{y - 2} * qw] : 0;
        for (std::uint32_t x = 0; x < qw; ++x) {
            // In the first column a and b are both up[0], so the median is up[0] whatever c holds.
            // Elsewhere, a = 5, b = 9 and c = 6 predict 5 + 9 - 6 = 8.
            const std::int32_t a = x ? cur[x - 1] : up[0];
            const std::int32_t b = up[x];
            const std::int32_t c = x ? up[x - 1] : up_border;
            std::uint32_t code;
            cur[x] = crm_wadd(crm_median(a, b, c), next(&code));
            // Before the row's end the next k looks at the gradient ahead.
            const std::uint32_t count =
                x + 1 < qw ? crm_abs_diff(up[x + 1], up[x]) + (code >> 1) : code;
            k = std::min<std::int32_t>(crm_adapt_k(k, count), kMaxQmapK);
        }
    }
    // The map holds quantisers; coarser levels take the mean of 2 or 4 rows.
    auto row_of = [&](std::uint32_t r) { return &m[std::size_t{std::min(r, qh - 1)} * qw]; };
    // Map values are stored relative to quantiser 4, hence the + 4. Rows of 6, 6, 8 and 8 average
    // to 44 / 4 = 11, whose step is 72 >> 5 = 2. The range check must precede crm_qstep. Groups
    // may reach past the map's end, where row_of repeats the last row: 100 samples give 50 map
    // rows, but 13 groups of 4 ask for 52.
    auto fill = [&](CrmQmapTable &t, std::uint32_t rows, std::uint32_t group) -> bool {
        t.width = qw;
        t.rows = rows;
        t.steps.assign(std::size_t{qw} * rows, 0);
        for (std::uint32_t y = 0; y < rows; ++y) {
            for (std::uint32_t x = 0; x < qw; ++x) {
                std::int64_t sum = 0;
                for (std::uint32_t j = 0; j < group; ++j)
                    sum += std::int64_t{row_of(group * y + j)[x]} + 4;
                const std::int64_t q = sum / group;
                if (q < 0 || q > kCrmMaxQ) return false;
                t.steps[std::size_t{y} * qw + x] = crm_qstep(static_cast<std::uint32_t>(q));
            }
        }
        return true;
    };
    // Codes read past the map's bytes were never written.
    if (br.overread()) return CRM_CORRUPT;
    // Tables are filled coarsest first, so tables must hold as many entries as there are levels,
    // and the last one has the map's full row resolution.
    std::uint32_t t = 0;
    bool ok = true;
    if (levels == 3) ok = ok && fill(tables[t++], (th + 7) / 8, 4);
    if (levels >= 2) ok = ok && fill(tables[t++], (th + 3) / 4, 2);
    ok = ok && fill(tables[t], qh, 1);
    return ok ? 0 : CRM_INVALID;
}

void crm_dequantise_line(const CrmBand &band, const CrmQmapTable *table, std::uint32_t n,
                         std::int32_t *v) {
    const std::uint32_t w = band.width;
    if (!table) {
        // Without a table one step serves the whole line. The product is taken unsigned so that
        // overflow wraps.
        const std::uint32_t s = crm_qstep(static_cast<std::uint32_t>(band.q));
        if (s == 1) return;
        for (std::uint32_t x = 0; x < w; ++x)
            v[x] = static_cast<std::int32_t>(static_cast<std::uint32_t>(v[x]) * s);
        return;
    }
    if (table->rows == 0 || table->width == 0) return;
    const std::int64_t top = band.top, bottom = band.bottom;
    std::int64_t y =
        n < top ? 0 : std::min<std::int64_t>(n, std::int64_t{band.height} - bottom - 1) - top;
    y = std::clamp<std::int64_t>(y, 0, table->rows - 1);
    const std::uint32_t *row = &table->steps[static_cast<std::size_t>(y) * table->width];
    const std::int64_t left = band.left, interior_end = std::int64_t{w} - band.right;
    const std::int64_t last = std::max<std::int64_t>(interior_end - 1 - left, 0) >> band.shift;
    for (std::uint32_t x = 0; x < w; ++x) {
        // Columns work the same way: with width 52, margins of 1 and shift 2, x = 1 to 4 use
        // column 0, x = 5 uses column 1, and the right margin at x = 51 shares column 12 with x =
        // 50.
        std::int64_t e = x < left ? 0 : x >= interior_end ? last : (x - left) >> band.shift;
        e = std::min<std::int64_t>(e, table->width - 1);
        const std::uint32_t t = row[e];
        // The scale is in eighths: scale 8, step 5 and offset 3 give a factor of 8. The clamp then
        // keeps the factor at 1 or more, so a step of 0 cannot erase coefficients.
        const auto f = static_cast<std::int32_t>(band.qmap_offset + ((band.qmap_scale * t) >> 3));
        const std::uint32_t factor = static_cast<std::uint32_t>(std::clamp(f, 1, kMaxQmapFactor));
        v[x] = static_cast<std::int32_t>(static_cast<std::uint32_t>(v[x]) * factor);
    }
}

std::int32_t crm_decode_subband(CrmBand *band, const CrmQmapTable *table) {
    // An empty band never touches its line decoder, but its line is still counted.
    if (band->data_size == 0) {
        std::fill_n(band->line, band->width, 0);
        ++band->lines_done;
        return 0;
    }
    // The update sits in the band's bitstream just ahead of the line, so it must be read first. It
    // is a signed change to q that persists for later lines; a tile with a q-map has no such
    // updates.
    if (!table && band->q_adaptive) {
        const std::uint32_t v =
            crm_read_code(&band->line_decoder.reader, static_cast<std::int32_t>(band->q_k));
        band->q += crm_zigzag(v);
        band->q_k =
            static_cast<std::uint32_t>(crm_adapt_k(static_cast<std::int32_t>(band->q_k), v));
        if (band->q_k > kMaxQmapK) return CRM_CORRUPT;
        if (band->q < 0 || band->q > static_cast<std::int32_t>(kCrmMaxQ)) return CRM_INVALID;
    }
    if (crm_decode_subband_line(&band->line_decoder, band->line) != 0) return CRM_CORRUPT;
    // The count before the increment is the index of the line just decoded; a failed line returns
    // earlier and is not counted.
    crm_dequantise_line(*band, table, band->lines_done++, band->line);
    return 0;
}
