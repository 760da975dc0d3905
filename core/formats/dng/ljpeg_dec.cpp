#include "core/formats/dng/ljpeg_dec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/formats/io/bit_reader.h"
#include "core/formats/io/byte_io.h"

namespace {

// Codes up to this length are decoded with one table look-up.
constexpr int kLookupBits = 11;

struct HuffTable {
    bool defined = false;
    // Look-up by the next kLookupBits bits: (length << 8) | symbol, 0 when the
    // code is longer.
    std::vector<std::uint16_t> fast;
    // Canonical decoding of longer codes (T.81 F.2.2.3).
    std::array<std::int32_t, 18> maxcode{};
    std::array<std::int32_t, 17> valptr{};
    std::array<std::int32_t, 17> mincode{};
    std::array<std::uint8_t, 256> values{};
};

// Builds a table from its 16 code counts and symbols; false when the counts
// over-fill the code space or a symbol is not a lossless difference category.
bool build_table(const std::uint8_t counts[16], const std::uint8_t *symbols, int nsym,
                 HuffTable *t) {
    for (int i = 0; i < nsym; ++i)
        if (symbols[i] > 16) return false;
    std::memcpy(t->values.data(), symbols, static_cast<std::size_t>(nsym));
    t->fast.assign(std::size_t{1} << kLookupBits, 0);
    std::int32_t code = 0;
    int k = 0;
    for (int len = 1; len <= 16; ++len) {
        const int n = counts[len - 1];
        t->valptr[len] = k;
        t->mincode[len] = code;
        for (int i = 0; i < n; ++i, ++k, ++code) {
            if (code >= (1 << len)) return false;  // more codes than the length allows
            if (len <= kLookupBits) {
                const int shift = kLookupBits - len;
                const std::uint32_t first = static_cast<std::uint32_t>(code) << shift;
                const std::uint16_t entry = static_cast<std::uint16_t>((len << 8) | symbols[k]);
                for (std::uint32_t j = 0; j < (1u << shift); ++j) t->fast[first + j] = entry;
            }
        }
        t->maxcode[len] = n ? code - 1 : -1;
        code <<= 1;
    }
    t->maxcode[17] = INT32_MAX;  // ends the slow search
    t->defined = true;
    return true;
}

struct Frame {
    int precision = 0;  // P
    int lines = 0;      // Y
    int samples = 0;    // X
    int ncomp = 0;      // Nf
};

// Decodes one difference: its category's code and the extra bits, read from
// one 32-bit look-ahead (a code is at most 16 bits, the extra bits at most 15).
inline std::int32_t decode_diff(BitReader &br, const HuffTable &t) {
    const std::uint32_t peek = br.peek(32);
    int len, ssss;
    const std::uint16_t e = t.fast[peek >> (32 - kLookupBits)];
    if (e) {
        len = e >> 8;
        ssss = e & 0xFF;
    } else {
        len = kLookupBits + 1;
        for (; len <= 16; ++len)
            if (static_cast<std::int32_t>(peek >> (32 - len)) <= t.maxcode[len]) break;
        if (len > 16) {
            // No code matches: the data is damaged. Consume 16 bits so that a
            // broken stream still comes to its end, where the scan is refused.
            br.fail();
            br.skip(16);
            return 0;
        }
        const std::int32_t code = static_cast<std::int32_t>(peek >> (32 - len));
        ssss = t.values[static_cast<std::size_t>(t.valptr[len] + code - t.mincode[len])];
    }
    if (ssss == 0 || ssss == 16) {
        br.skip(len);
        return ssss ? 32768 : 0;
    }
    const std::int32_t v = static_cast<std::int32_t>((peek << len) >> (32 - ssss));
    br.skip(len + ssss);
    return v >= (1 << (ssss - 1)) ? v : v - (1 << ssss) + 1;
}

// One line of interleaved samples. first_line: the first line of the scan or
// of a restart interval (left prediction, the first sample from init).
template <int PSV>
void decode_line(BitReader &stream, const HuffTable *const *tables, int ncomp, int width,
                 bool first_line, std::uint32_t init, std::uint32_t mask, const std::uint16_t *prev,
                 std::uint16_t *cur) {
    // A local copy keeps the bit position in a register: the stores to cur
    // could otherwise alias it.
    BitReader br = stream;
    struct WriteBack {
        BitReader &to;
        const BitReader &from;
        ~WriteBack() { to = from; }
    } write_back{stream, br};
    for (int c = 0; c < ncomp; ++c) {
        const std::uint32_t pred = first_line ? init : prev[c];
        cur[c] = static_cast<std::uint16_t>(
            (pred + static_cast<std::uint32_t>(decode_diff(br, *tables[c]))) & mask);
    }
    if (first_line || PSV == 1) {
        for (int x = 1; x < width; ++x)
            for (int c = 0; c < ncomp; ++c) {
                const int i = x * ncomp + c;
                const std::uint32_t pred = cur[i - ncomp];
                cur[i] = static_cast<std::uint16_t>(
                    (pred + static_cast<std::uint32_t>(decode_diff(br, *tables[c]))) & mask);
            }
        return;
    }
    for (int x = 1; x < width; ++x)
        for (int c = 0; c < ncomp; ++c) {
            const int i = x * ncomp + c;
            const std::int32_t ra = cur[i - ncomp];
            const std::int32_t rb = prev[i];
            const std::int32_t rc = prev[i - ncomp];
            std::int32_t pred;
            switch (PSV) {
                case 2:
                    pred = rb;
                    break;
                case 3:
                    pred = rc;
                    break;
                case 4:
                    pred = ra + rb - rc;
                    break;
                case 5:
                    pred = ra + ((rb - rc) >> 1);
                    break;
                case 6:
                    pred = rb + ((ra - rc) >> 1);
                    break;
                default:
                    pred = (ra + rb) >> 1;
                    break;
            }
            cur[i] = static_cast<std::uint16_t>(
                (static_cast<std::uint32_t>(pred) +
                 static_cast<std::uint32_t>(decode_diff(br, *tables[c]))) &
                mask);
        }
}

using LineFn = void (*)(BitReader &, const HuffTable *const *, int, int, bool, std::uint32_t,
                        std::uint32_t, const std::uint16_t *, std::uint16_t *);

LineFn line_fn(int psv) {
    switch (psv) {
        case 1:
            return decode_line<1>;
        case 2:
            return decode_line<2>;
        case 3:
            return decode_line<3>;
        case 4:
            return decode_line<4>;
        case 5:
            return decode_line<5>;
        case 6:
            return decode_line<6>;
        default:
            return decode_line<7>;
    }
}

// The entropy-coded segment with its byte stuffing removed, cut at each
// restart marker: intervals[i] is where interval i starts in bytes.
struct Entropy {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> starts;
    std::vector<int> rst;  // the restart number that began each interval after the first
};

void unstuff(const std::uint8_t *p, const std::uint8_t *end, Entropy *e) {
    e->bytes.reserve(static_cast<std::size_t>(end - p));
    e->starts.push_back(0);
    while (p < end) {
        const std::uint8_t *ff = static_cast<const std::uint8_t *>(
            std::memchr(p, 0xFF, static_cast<std::size_t>(end - p)));
        if (!ff) {
            e->bytes.insert(e->bytes.end(), p, end);
            return;
        }
        e->bytes.insert(e->bytes.end(), p, ff);
        p = ff;
        while (p < end && *p == 0xFF) ++p;  // fill bytes before a marker
        if (p >= end) return;
        const std::uint8_t m = *p++;
        if (m == 0x00) {
            e->bytes.push_back(0xFF);
        } else if (m >= 0xD0 && m <= 0xD7) {
            e->starts.push_back(e->bytes.size());
            e->rst.push_back(m - 0xD0);
        } else {
            return;  // any other marker ends the scan
        }
    }
}

}  // namespace

int ljpeg_decode(const std::uint8_t *data, std::uint64_t size, std::uint16_t *out,
                 std::int32_t out_width, std::int32_t out_height) {
    if (!data || !out || out_width < 1 || out_height < 1) return LJPEG_ERR_ARGS;
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return LJPEG_ERR_MARKERS;

    std::array<HuffTable, 4> tables;
    Frame frame;
    std::uint32_t restart = 0;
    std::uint64_t pos = 2;
    for (;;) {
        if (pos >= size || data[pos] != 0xFF) return LJPEG_ERR_MARKERS;
        while (pos < size && data[pos] == 0xFF) ++pos;
        if (pos >= size) return LJPEG_ERR_MARKERS;
        const std::uint8_t m = data[pos++];
        if (m == 0xD9 || m == 0x00) return LJPEG_ERR_MARKERS;              // EOI before any scan
        if (m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length
        if (size - pos < 2) return LJPEG_ERR_MARKERS;
        const std::uint64_t len = (std::uint64_t{data[pos]} << 8) | data[pos + 1];
        if (len < 2 || len > size - pos) return LJPEG_ERR_MARKERS;
        const std::uint8_t *seg = data + pos + 2;
        const std::uint64_t n = len - 2;
        pos += len;

        if (m == 0xC4) {  // DHT
            std::uint64_t i = 0;
            while (i < n) {
                const int tc = seg[i] >> 4;
                const int th = seg[i] & 15;
                if (tc > 1 || th > 3 || n - i < 17) return LJPEG_ERR_TABLE;
                const std::uint8_t *counts = seg + i + 1;
                int total = 0;
                for (int k = 0; k < 16; ++k) total += counts[k];
                if (total > 256 || n - i - 17 < static_cast<std::uint64_t>(total))
                    return LJPEG_ERR_TABLE;
                // Class 1 (AC) tables have no use in a lossless scan.
                if (tc == 0 && !build_table(counts, seg + i + 17, total, &tables[th]))
                    return LJPEG_ERR_TABLE;
                i += 17 + static_cast<std::uint64_t>(total);
            }
        } else if (m == 0xC3) {  // SOF3
            if (n < 6) return LJPEG_ERR_FRAME;
            frame.precision = seg[0];
            frame.lines = (seg[1] << 8) | seg[2];
            frame.samples = (seg[3] << 8) | seg[4];
            frame.ncomp = seg[5];
            if (frame.precision < 2 || frame.precision > 16 || frame.lines == 0 ||
                frame.samples == 0 || frame.ncomp < 1 || frame.ncomp > 4 ||
                n < 6 + 3 * static_cast<std::uint64_t>(frame.ncomp))
                return LJPEG_ERR_FRAME;
        } else if (m == 0xDD) {  // DRI
            if (n != 2) return LJPEG_ERR_MARKERS;
            restart = (std::uint32_t{seg[0]} << 8) | seg[1];
        } else if (m == 0xDA) {  // SOS: the one scan is decoded
            if (frame.ncomp == 0) return LJPEG_ERR_FRAME;
            if (n < 1) return LJPEG_ERR_SCAN;
            const int ns = seg[0];
            if (ns < 1 || ns > 4 || n != 4 + 2 * static_cast<std::uint64_t>(ns))
                return LJPEG_ERR_SCAN;
            // Only a scan that interleaves every component fills the image.
            if (ns != frame.ncomp) return LJPEG_ERR_SCAN;
            std::array<const HuffTable *, 4> sel{};
            for (int c = 0; c < ns; ++c) {
                const int td = seg[2 + 2 * c] >> 4;
                if (td > 3) return LJPEG_ERR_SCAN;
                // Some encoders name a table they never define; table 0 stands in.
                const HuffTable *t = tables[td].defined ? &tables[td] : &tables[0];
                if (!t->defined) return LJPEG_ERR_TABLE;
                sel[c] = t;
            }
            const int psv = seg[1 + 2 * ns];
            const int se = seg[2 + 2 * ns];
            const int ah = seg[3 + 2 * ns] >> 4;
            const int pt = seg[3 + 2 * ns] & 15;
            if (psv < 1 || psv > 7 || se != 0 || ah != 0 || pt >= frame.precision)
                return LJPEG_ERR_SCAN;
            const int width = frame.samples;
            const std::uint64_t line_len = std::uint64_t(width) * frame.ncomp;
            if (restart != 0 && restart % static_cast<std::uint32_t>(width) != 0)
                return LJPEG_ERR_SCAN;

            const std::uint64_t need = std::uint64_t(out_width) * std::uint64_t(out_height);
            if (line_len * std::uint64_t(frame.lines) < need) return LJPEG_ERR_SIZE;
            const std::uint64_t lines = (need + line_len - 1) / line_len;
            const std::uint64_t rows_per_interval = restart ? restart / width : lines;
            // The rows one interval holds in the image; an interval decoded to
            // its end must have used all its coded bytes.
            const std::uint64_t interval_rows = restart ? restart / width : frame.lines;

            Entropy ent;
            unstuff(data + pos, data + size, &ent);
            const std::size_t data_end = ent.bytes.size();
            const std::uint64_t intervals = (lines + rows_per_interval - 1) / rows_per_interval;
            if (ent.starts.size() < intervals) return LJPEG_ERR_DATA;
            for (std::uint64_t k = 1; k < intervals; ++k)
                if (ent.rst[k - 1] != static_cast<int>((k - 1) & 7)) return LJPEG_ERR_DATA;

            const int bits = frame.precision - pt;
            const std::uint32_t mask = (1u << bits) - 1;
            const std::uint32_t init = 1u << (bits - 1);
            std::vector<std::uint16_t> lb(2 * line_len);
            std::uint16_t *prev = lb.data();
            std::uint16_t *cur = lb.data() + line_len;
            const LineFn fn = line_fn(psv);
            std::uint64_t written = 0;
            for (std::uint64_t k = 0; k < intervals; ++k) {
                const std::size_t b = ent.starts[k];
                const std::size_t e = k + 1 < ent.starts.size() ? ent.starts[k + 1] : data_end;
                BitReader br(ent.bytes.data() + b, e - b);
                const std::uint64_t y0 = k * rows_per_interval;
                const std::uint64_t y1 = std::min(lines, y0 + rows_per_interval);
                for (std::uint64_t y = y0; y < y1; ++y) {
                    fn(br, sel.data(), frame.ncomp, width, y == y0, init, mask, prev, cur);
                    const std::uint64_t take = std::min(line_len, need - written);
                    std::uint16_t *dst = out + written;
                    for (std::uint64_t i = 0; i < take; ++i)
                        dst[i] = static_cast<std::uint16_t>(cur[i] << pt);
                    written += take;
                    std::swap(prev, cur);
                }
                if (br.overread()) return LJPEG_ERR_DATA;
                const bool whole =
                    y0 + interval_rows <= lines || y1 == static_cast<std::uint64_t>(frame.lines);
                if (whole && !br.rest_is_fill()) return LJPEG_ERR_DATA;
            }
            return LJPEG_OK;
        }
        // Every other segment (APPn, COM, DQT, DNL, ...) is skipped by its length.
    }
}
