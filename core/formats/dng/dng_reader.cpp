/*
 * Reads DNG files as raw mosaic frames and presents a folder of them as one clip. Parsing fills a
 * DngInfo from the file's TIFF directories, the layout step turns that into segments checked
 * against the file size, and decoding unpacks those segments in parallel into one 16-bit frame.
 * dng_reader_open picks a reference frame whose size, depth and pattern stand for the whole clip,
 * and dng_reader_read_frame then holds each file to that size and depth. next_frame is the only
 * playback state, and it moves on past a bad file as well as a good one. The probe functions at
 * the end repeat the folder listing, most of them also the choice of reference, without keeping a
 * reader.
 */
#include "core/formats/dng/dng_reader.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/formats/dng/dng_timecode.h"
#include "core/formats/dng/ljpeg_dec.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/dir_list.h"
#include "core/formats/io/folder_clip.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/reader_source.h"

namespace {

// Larger than any camera frame; keeps a damaged size from asking for
// gigabytes before a single byte is checked.
constexpr std::uint32_t kMaxDimension = 65535;
// In samples, so a tile of 8192x8192 is just allowed. It bounds the buffer that read_ljpeg_segment
// allocates for one tile.
constexpr std::uint64_t kMaxTileArea = std::uint64_t{1} << 26;
// How many sub-IFDs are examined for the raw image.
constexpr std::size_t kMaxSubIfds = 16;

// Offsets alone decide, because byte counts are needed only for lossless JPEG; the size of
// uncompressed pieces is worked out from the image's dimensions.
bool has_data(const DngInfo &info) {
    return !info.strip_offsets.empty() || !info.tile_offsets.empty();
}

// Saturates rather than truncates: 65537 becomes 65535, where a plain cast would give 1 and could
// turn an unknown compression into "uncompressed".
std::uint16_t clamp_u16(std::uint64_t v) {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 65535));
}

// The row index in the table is the code returned, so the order of the rows matters. With 0 red, 1
// green and 2 blue, read row by row over the 2x2 cell, they are RGGB, GRBG, GBRG and BGGR.
std::uint32_t cfa_code(const std::uint8_t p[4]) {
    static constexpr std::uint8_t kPatterns[4][4] = {
        {0, 1, 1, 2}, {1, 0, 2, 1}, {1, 2, 0, 1}, {2, 1, 1, 0}};
    for (std::uint32_t i = 0; i < 4; ++i)
        if (std::memcmp(p, kPatterns[i], 4) == 0) return i;
    // A pattern outside the table, such as one with other colours, is treated as RGGB and not
    // refused.
    return DNG_CFA_RGGB;
}

// The parts arrive as raw 32-bit words, so a signed value has to be reinterpreted first:
// 0xFFFFFFFF over 2 is -0.5 when signed. The division is done in double because a float cannot
// hold every 32-bit integer. A zero denominator gives 1.
float rational_to_float(std::uint32_t num, std::uint32_t den, bool is_signed) {
    if (den == 0) return 1.0f;
    if (is_signed)
        return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(num)) /
                                  static_cast<double>(static_cast<std::int32_t>(den)));
    return static_cast<float>(static_cast<double>(num) / static_cast<double>(den));
}

// A piece of the image stored on its own: a tile, or a strip of full rows.
struct Segment {
    // Offset and length in the file. For uncompressed data the length is computed from the coded
    // size, for lossless JPEG it comes from the file's byte counts.
    std::uint64_t offset;
    std::uint64_t bytes;
    std::uint32_t x0, y0;  // where it starts in the image
    std::uint32_t w, h;    // its coded size (a tile may run past the image)
};

// The segments of the image, every one checked against the file size.
// A message about the file called name; none when name is null (a quiet
// check).
[[gnu::format(printf, 2, 3)]] void say(const char *name, const char *format, ...) {
    // Callers pass a null name among the format arguments too; returning here means it is never
    // formatted.
    if (!name) return;
    va_list args;
    va_start(args, format);
    vlog_line(LogLevel::Error, __FILE__, __LINE__, format, args);
    va_end(args);
}

// Fills segs in row order and returns 0, or DNG_ERR at the first piece that does not fit. Width
// and height must be non-zero and bounded, as dng_read_info_from ensures, and bits matters only
// for uncompressed data.
int image_segments(const DngInfo &info, std::uint64_t file_size, int bits,
                   std::vector<Segment> *segs, const char *name) {
    segs->clear();
    const bool ljpeg = info.compression == TIFF_COMPRESSION_LOSSLESS_JPEG;
    // Bytes in one row, rounded up to a whole byte: 4001 samples of 12 bits are 48012 bits, which
    // take 6002 bytes.
    const auto stride = [&](std::uint32_t w) { return (std::uint64_t{w} * bits + 7) / 8; };
    const std::uint32_t W = info.width, H = info.height;
    // Any tile tag selects the tiled layout, even when strips are listed as well. A file with only
    // some of the tile tags then fails the checks below instead of being read as strips.
    if (!info.tile_offsets.empty() || info.tile_width || info.tile_length) {
        const std::uint32_t tw = info.tile_width, tl = info.tile_length;
        // The product is taken in 64 bits, since two 32-bit sides could wrap round to a small area
        // and pass.
        if (tw == 0 || tl == 0 || std::uint64_t{tw} * tl > kMaxTileArea) {
            say(name, "dng_reader: invalid tile size %ux%u in %s", tw, tl, name);
            return DNG_ERR;
        }
        // Rounds up so that a partly used tile at the edge counts: a width of 4000 with tiles of
        // 1024 gives 5023 / 1024 = 4 tiles across.
        const std::uint64_t across = (std::uint64_t{W} + tw - 1) / tw;
        const std::uint64_t down = (std::uint64_t{H} + tl - 1) / tl;
        const std::uint64_t need = across * down;
        // Both arrays must match the grid exactly. That makes the indexing below valid, and it
        // also bounds the reserve by arrays already in memory.
        if (info.tile_offsets.size() != need || info.tile_byte_counts.size() != need) {
            say(name,
                "dng_reader: %zu tile offsets and %zu tile sizes in %s, where the "
                "image needs %llu tiles",
                info.tile_offsets.size(), info.tile_byte_counts.size(), name,
                static_cast<unsigned long long>(need));
            return DNG_ERR;
        }
        segs->reserve(need);
        for (std::uint64_t t = 0; t < need; ++t) {
            // Tiles run left to right, then down. With 4 across and a tile width of 1024, tile 5
            // starts at x 1024 in the second row of tiles. The size is the full tile even at the
            // edges, as padding is stored too.
            Segment s{info.tile_offsets[t],
                      ljpeg ? info.tile_byte_counts[t] : stride(tw) * tl,
                      static_cast<std::uint32_t>((t % across) * tw),
                      static_cast<std::uint32_t>((t / across) * tl),
                      tw,
                      tl};
            // The offset is tested first so that the subtraction cannot wrap. Adding offset and
            // bytes instead could overflow and let a damaged entry through.
            if (s.offset > file_size || s.bytes > file_size - s.offset || (ljpeg && s.bytes == 0)) {
                say(name, "dng_reader: tile %llu lies outside %s",
                    static_cast<unsigned long long>(t), name);
                return DNG_ERR;
            }
            segs->push_back(s);
        }
        return 0;
    }
    if (info.strip_offsets.empty()) {
        say(name, "dng_reader: %s file has neither tiles nor strips: %s", ljpeg ? "LJPEG" : "DNG",
            name);
        return DNG_ERR;
    }
    std::uint32_t rps = info.rows_per_strip;
    // Zero stands for a missing tag, and a value above the height means a single strip; both
    // become the image height, which also keeps the divisor below from being zero.
    if (rps == 0 || rps > H) rps = H;
    std::uint64_t need = (std::uint64_t{H} + rps - 1) / rps;
    // A single strip holds the whole image whatever RowsPerStrip says.
    if (info.strip_offsets.size() == 1) {
        need = 1;
        rps = H;
    }
    // Compressed strips have no computable size, so each needs its own count. Counts given for
    // uncompressed strips are ignored.
    if (ljpeg && info.strip_byte_counts.size() != info.strip_offsets.size()) {
        say(name, "dng_reader: %zu strip offsets but %zu strip sizes in %s",
            info.strip_offsets.size(), info.strip_byte_counts.size(), name);
        return DNG_ERR;
    }
    if (info.strip_offsets.size() != need) {
        say(name, "dng_reader: %zu strips in %s, where the image needs %llu of %u rows",
            info.strip_offsets.size(), name, static_cast<unsigned long long>(need), rps);
        return DNG_ERR;
    }
    for (std::uint64_t i = 0; i < need; ++i) {
        const std::uint32_t y0 = static_cast<std::uint32_t>(i * rps);
        // The last strip is usually shorter: 3000 rows in strips of 64 make 47 strips, and the
        // last starts at row 2944 and holds 56.
        const std::uint32_t h = std::min(rps, H - y0);
        Segment s{
            info.strip_offsets[i], ljpeg ? info.strip_byte_counts[i] : stride(W) * h, 0, y0, W, h};
        if (s.offset > file_size || s.bytes > file_size - s.offset || s.bytes == 0) {
            say(name, "dng_reader: strip %llu lies outside %s", static_cast<unsigned long long>(i),
                name);
            return DNG_ERR;
        }
        segs->push_back(s);
    }
    return 0;
}

// One uncompressed segment: rows start on byte boundaries.
bool read_plain_segment(const ByteSource &src, const DngInfo &info, const Segment &s, int bits,
                        int shift, std::uint16_t *out) {
    // The stride comes from the coded width, including any padding beyond the image, while cols
    // below is only the part that is kept. Using cols here would shear every row of an edge tile.
    const std::uint64_t stride = (std::uint64_t{s.w} * bits + 7) / 8;
    const std::uint32_t rows = std::min(s.h, info.height - s.y0);
    const std::uint32_t cols = std::min(s.w, info.width - s.x0);
    std::vector<std::uint8_t> buf;
    try {
        buf.resize(static_cast<std::size_t>(stride * rows));
    } catch (const std::bad_alloc &) {
        // Running out of memory becomes an ordinary failed piece. This code runs inside a parallel
        // loop, where an exception would instead leave through the loop and past the error report.
        return false;
    }
    // Only the visible rows are read, so padding rows at the foot of a bottom tile cost nothing.
    if (!src.read_at(s.offset, buf.data(), buf.size())) return false;
    const auto unpack_rows = [&](std::uint32_t r0, std::uint32_t r1) {
        for (std::uint32_t r = r0; r < r1; ++r)
            dng_unpack_samples(buf.data() + r * stride,
                               out + std::uint64_t{s.y0 + r} * info.width + s.x0, cols, bits,
                               info.big_endian != 0, shift);
    };
    // Short segments are unpacked in place to avoid the cost of splitting them. Rows can be shared
    // out freely because each starts at its own byte offset and writes its own part of the frame.
    if (rows >= 64)
        tbb::parallel_for(
            tbb::blocked_range<std::uint32_t>(0, rows, 16),
            [&](const tbb::blocked_range<std::uint32_t> &r) { unpack_rows(r.begin(), r.end()); });
    else
        unpack_rows(0, rows);
    return true;
}

// One lossless JPEG segment; returns the decoder's result. A strip is decoded
// straight into the frame, a tile through a buffer of its coded size.
int read_ljpeg_segment(const ByteSource &src, const DngInfo &info, const Segment &s, int shift,
                       std::uint16_t *out) {
    // The decoder writes the full coded size, so it may write into the frame only when the piece
    // is as wide as the image and ends within it. A full-width tile qualifies as well as a strip;
    // one that hangs over the bottom edge does not.
    const bool direct = s.x0 == 0 && s.w == info.width && s.y0 + s.h <= info.height;
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[s.bytes]);
    std::unique_ptr<std::uint16_t[]> tile;
    if (!direct) tile.reset(new (std::nothrow) std::uint16_t[std::size_t{s.w} * s.h]);
    // Failed allocations are tested together before any reading. The error code used is of little
    // weight, as dng_decode_image only compares the result with LJPEG_OK.
    if (!bytes || (!direct && !tile)) return LJPEG_ERR_ARGS;
    if (!src.read_at(s.offset, bytes.get(), s.bytes)) return LJPEG_ERR_DATA;
    std::uint16_t *dst = direct ? out + std::uint64_t{s.y0} * info.width : tile.get();
    const int rc = ljpeg_decode(bytes.get(), s.bytes, dst, static_cast<std::int32_t>(s.w),
                                static_cast<std::int32_t>(s.h));
    if (rc != LJPEG_OK) return rc;
    if (direct) {
        // Samples already in the frame are shifted in place. A shift of zero skips the pass over
        // the data.
        if (shift) {
            const std::size_t n = std::size_t{s.w} * s.h;
            for (std::size_t i = 0; i < n; ++i)
                dst[i] = static_cast<std::uint16_t>(dst[i] << shift);
        }
        return LJPEG_OK;
    }
    // Copies the visible corner of the tile and drops its padding. Source rows step by the tile's
    // width and target rows by the image's.
    const std::uint32_t rows = std::min(s.h, info.height - s.y0);
    const std::uint32_t cols = std::min(s.w, info.width - s.x0);
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint16_t *in = tile.get() + std::size_t{r} * s.w;
        std::uint16_t *o = out + std::uint64_t{s.y0 + r} * info.width + s.x0;
        for (std::uint32_t c = 0; c < cols; ++c) o[c] = static_cast<std::uint16_t>(in[c] << shift);
    }
    return LJPEG_OK;
}

void report_open(const DngReader &r, const DngInfo &info) {
    CG_LOG_INFO(
        "dng_reader: opened %d frames, %dx%d, %d-bit, compression=%d, CFA=%d, BL=%d "
        "WL=%d",
        r.frame_count, static_cast<int>(r.width), static_cast<int>(r.height),
        static_cast<int>(r.bits_per_sample), static_cast<int>(r.compression),
        static_cast<int>(r.cfa_pattern), r.black_level, r.white_level);
    if (!info.tile_offsets.empty() || info.tile_width)
        CG_LOG_INFO("dng_reader: tile layout %dx%d, %d tiles", static_cast<int>(info.tile_width),
                    static_cast<int>(info.tile_length), info.tile_count);
}

// Gains R/G and B/G from an AsShotNeutral; false when there is none to use.
bool wb_gains_of(const DngInfo &info, float *r_over_g, float *b_over_g) {
    const float n0 = info.as_shot_neutral[0], n1 = info.as_shot_neutral[1],
                n2 = info.as_shot_neutral[2];
    // AsShotNeutral is the camera's response to a neutral colour, so the gains are its inverse
    // relative to green: a neutral of 0.5, 1, 0.625 gives 2.0 and 1.6. The negated test also turns
    // away NaN, and the outputs stay untouched on failure.
    if (!info.has_as_shot_neutral || !(n0 > 0.0f && n1 > 0.0f && n2 > 0.0f)) return false;
    *r_over_g = n1 / n0;
    *b_over_g = n1 / n2;
    return true;
}

// NoiseProfile's DOUBLE pairs: one pair or one per colour plane (at most
// four), each S > 0 and O finite; anything else is left unread, as the
// profile only informs the log.
void read_noise_profile(const TiffFile &tf, const TiffEntry &e, std::vector<double> *out) {
    // Cleared at once and filled only at the very end, so the caller gets either the complete
    // profile or an empty one, never some of the pairs.
    out->clear();
    std::vector<std::uint8_t> bytes;
    if (e.type != TIFF_DOUBLE || e.count < 2 || e.count > 8 || e.count % 2 != 0 ||
        !tiff_read_bytes(tf, e, &bytes) || bytes.size() != 8 * std::size_t{e.count})
        return;
    std::vector<double> values;
    for (std::size_t i = 0; i < e.count; ++i) {
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) {
            // Takes the most significant byte first in either byte order: k counts up through
            // big-endian data and 7 - k counts down through little-endian data. The eight bytes
            // then form the bit pattern of the double.
            const std::uint8_t b = bytes[8 * i + (tf.big_endian ? k : 7 - k)];
            bits = bits << 8 | b;
        }
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // Even positions hold S and odd ones O. O may be zero or negative, so only its finiteness
        // is tested.
        if (!std::isfinite(v) || (i % 2 == 0 && !(v > 0.0))) return;
        values.push_back(v);
    }
    *out = std::move(values);
}

// The left shift that moves a sample's top bit to bit 15: 12 bits give 4, so 4095 becomes 65520.
// Depths of 0 or from 16 up give no shift.
int justify_shift(std::uint32_t bits) {
    return bits >= 1 && bits <= 15 ? 16 - int(bits) : 0;
}

}  // namespace

// Copies the tags of one directory into info without judging them; size, compression and layout
// are checked by later steps. A tag that is absent leaves its field as it was, so callers pass a
// fresh DngInfo for each directory. Only an unreadable directory is an error.
std::int32_t dng_parse_ifd(const TiffFile &tf, std::uint32_t offset, DngInfo *info) {
    std::vector<TiffEntry> entries;
    if (tiff_read_ifd(tf, offset, &entries, nullptr) != 0) return DNG_ERR;
    info->big_endian = tf.big_endian ? 1 : 0;
    std::vector<std::uint32_t> v;
    for (const TiffEntry &e : entries) {
        switch (e.tag) {
            case tiff_tag::NewSubfileType:
                // The value is a set of flags; zero means the full-resolution image, while
                // previews and other reduced copies set a bit.
                info->is_main_image = tiff_read_value(tf, e) == 0 ? 1 : 0;
                break;
            case tiff_tag::ImageWidth:
                info->width = tiff_read_value(tf, e);
                break;
            case tiff_tag::ImageLength:
                info->height = tiff_read_value(tf, e);
                break;
            case tiff_tag::BitsPerSample:
                info->bits_per_sample = clamp_u16(tiff_read_value(tf, e));
                break;
            case tiff_tag::Compression:
                info->compression = clamp_u16(tiff_read_value(tf, e));
                break;
            case tiff_tag::StripOffsets:
                if (tiff_read_array(tf, e, &info->strip_offsets))
                    info->strip_offset = info->strip_offsets.empty() ? 0 : info->strip_offsets[0];
                break;
            case tiff_tag::PhotometricInterpretation:
                info->photometric = clamp_u16(tiff_read_value(tf, e));
                break;
            case tiff_tag::SamplesPerPixel:
                info->samples_per_pixel = clamp_u16(tiff_read_value(tf, e));
                break;
            case tiff_tag::RowsPerStrip:
                info->rows_per_strip = tiff_read_value(tf, e);
                break;
            case tiff_tag::StripByteCounts:
                if (tiff_read_array(tf, e, &info->strip_byte_counts)) {
                    info->strip_bytes = 0;
                    for (std::uint32_t n : info->strip_byte_counts) info->strip_bytes += n;
                }
                break;
            case tiff_tag::TileWidth:
                info->tile_width = tiff_read_value(tf, e);
                break;
            case tiff_tag::TileLength:
                info->tile_length = tiff_read_value(tf, e);
                break;
            case tiff_tag::TileOffsets:
                // The count follows the offsets when there are any. TileByteCounts sets it only if
                // no offsets have been read, so it cannot override them.
                if (tiff_read_array(tf, e, &info->tile_offsets))
                    info->tile_count = static_cast<std::int32_t>(
                        std::min<std::size_t>(info->tile_offsets.size(), INT32_MAX));
                break;
            case tiff_tag::TileByteCounts:
                if (tiff_read_array(tf, e, &info->tile_byte_counts) && info->tile_offsets.empty())
                    info->tile_count = static_cast<std::int32_t>(
                        std::min<std::size_t>(info->tile_byte_counts.size(), INT32_MAX));
                break;
            case tiff_tag::SubIFDs:
                // The type is tested because the values are used as file offsets. At most
                // kMaxSubIfds are asked for, which limits the search in dng_locate_raw_ifd.
                if ((e.type == TIFF_LONG || e.type == TIFF_IFD) &&
                    tiff_read_array(tf, e, &info->sub_ifd_offsets, kMaxSubIfds))
                    info->sub_ifd_offset =
                        info->sub_ifd_offsets.empty() ? 0 : info->sub_ifd_offsets[0];
                break;
            case tiff_tag::CFAPattern: {
                // The first four bytes: in the entry, or at its offset when longer.
                std::uint8_t p[4];
                const bool got =
                    e.count == 4 ? (std::memcpy(p, e.value, 4), true)
                                 : e.count > 4 && tf.src->read_at(tiff_load_u32(tf, e.value), p, 4);
                // p is unset when the read failed, so it is looked at only if got is true.
                info->cfa_pattern = got ? cfa_code(p) : DNG_CFA_RGGB;
                break;
            }
            case tiff_tag::BlackLevel:
                if (e.type == TIFF_RATIONAL) {
                    // Only the first level is used, even if the file gives one per colour. The
                    // division drops the fraction, so 1025/2 gives 512, and a zero denominator
                    // gives a black level of 0.
                    if (tiff_read_rationals(tf, e, &v, 1) && v.size() == 2)
                        info->black_level = v[1] ? clamp_u16(v[0] / v[1]) : 0;
                } else if (tiff_read_array(tf, e, &v, 1) && !v.empty()) {
                    info->black_level = clamp_u16(v[0]);
                }
                break;
            case tiff_tag::WhiteLevel:
                info->white_level = clamp_u16(tiff_read_value(tf, e));
                // Recorded separately from the value so that dng_read_info_from knows when to
                // derive a white level from the bit depth.
                info->has_white_level = 1;
                break;
            case tiff_tag::AsShotNeutral:
                // Three rationals arrive as six words, numerator before denominator. Further
                // values in the tag are not read.
                if (e.count >= 3 && tiff_read_rationals(tf, e, &v, 3) && v.size() == 6) {
                    for (int i = 0; i < 3; ++i)
                        info->as_shot_neutral[i] =
                            rational_to_float(v[2 * i], v[2 * i + 1], e.type == TIFF_SRATIONAL);
                    info->has_as_shot_neutral = 1;
                }
                break;
            case tiff_tag::FrameRate:
                // A signed rational by the standard; unsigned ones are read alike.
                if (tiff_read_rationals(tf, e, &v, 1) && v.size() == 2) {
                    const auto num = static_cast<std::int32_t>(v[0]);
                    const auto den = static_cast<std::int32_t>(v[1]);
                    // Zero marks an unusable rate and lets the one from IFD 0 take its place in
                    // dng_locate_raw_ifd. A valid 24000/1001 gives about 23.976.
                    info->frame_rate = num > 0 && den > 0 ? double(num) / double(den) : 0.0;
                }
                break;
            case tiff_tag::NoiseProfile:
                read_noise_profile(tf, e, &info->noise_profile);
                break;
            default:
                break;
        }
    }
    return 0;
}

// Looks for the raw image in three steps: IFD 0 if it is marked as the main image and has data,
// then its sub-IFDs, then IFD 0 again without the mark. Only sub-IFDs listed in IFD 0 are
// searched, not ones nested deeper. info is written only on success.
std::int32_t dng_locate_raw_ifd(const TiffFile &tf, std::uint32_t ifd0_offset, DngInfo *info) {
    DngInfo ifd0;
    if (dng_parse_ifd(tf, ifd0_offset, &ifd0) != 0) return DNG_ERR;
    ifd0.ifd_offset = ifd0_offset;
    if (ifd0.is_main_image && ifd0.width && has_data(ifd0)) {
        *info = std::move(ifd0);
        return 0;
    }
    // A thumbnail in IFD 0: the raw image is normally the first sub-IFD, but
    // a file may list a preview first, so the main image is preferred.
    DngInfo chosen;
    bool found = false;
    for (std::uint32_t off : ifd0.sub_ifd_offsets) {
        DngInfo sub;
        // A damaged or empty sub-IFD is skipped, so one bad preview does not hide the raw image
        // behind it.
        if (dng_parse_ifd(tf, off, &sub) != 0 || !sub.width || !has_data(sub)) continue;
        // The first usable sub-IFD is held as a fallback, and only a main image may replace it.
        // For a list of preview then raw, the preview is chosen first, the raw replaces it, and
        // the search ends.
        if (!found || (sub.is_main_image && !chosen.is_main_image)) {
            sub.ifd_offset = off;
            chosen = std::move(sub);
            found = true;
        }
        if (chosen.is_main_image) break;
    }
    if (found) {
        // DNG normally keeps the white balance in IFD 0, away from the raw data. A value in the
        // chosen sub-IFD takes precedence.
        if (!chosen.has_as_shot_neutral && ifd0.has_as_shot_neutral) {
            std::copy(ifd0.as_shot_neutral, ifd0.as_shot_neutral + 3, chosen.as_shot_neutral);
            chosen.has_as_shot_neutral = 1;
        }
        // Clip-wide tags such as the frame rate stand in IFD 0.
        if (chosen.frame_rate <= 0) chosen.frame_rate = ifd0.frame_rate;
        if (chosen.noise_profile.empty()) chosen.noise_profile = ifd0.noise_profile;
        // The list from IFD 0 replaces the sub-IFD's own, so info always describes the file's
        // top-level list.
        chosen.sub_ifd_offsets = ifd0.sub_ifd_offsets;
        chosen.sub_ifd_offset = ifd0.sub_ifd_offset;
        chosen.in_sub_ifd = 1;
        *info = std::move(chosen);
        return 0;
    }
    // The last resort is a file whose only image is in IFD 0 but is not marked as the main one.
    if (ifd0.width && has_data(ifd0)) {
        *info = std::move(ifd0);
        return 0;
    }
    return DNG_ERR;
}

// Clears info first, so nothing is carried over when the caller reuses it. On failure info may be
// partly filled, so its contents count only when the result is 0.
std::int32_t dng_read_info_from(const ByteSource &src, DngInfo *info) {
    *info = DngInfo{};
    TiffFile tf;
    std::uint32_t ifd0 = 0;
    if (tiff_open(src, &tf, &ifd0) != 0) return DNG_ERR;
    if (dng_locate_raw_ifd(tf, ifd0, info) != 0) return DNG_ERR;
    // The later layout and buffer arithmetic relies on both sides being between 1 and
    // kMaxDimension.
    if (info->width == 0 || info->height == 0 || info->width > kMaxDimension ||
        info->height > kMaxDimension)
        return DNG_ERR;
    if (!info->has_white_level) {
        // The highest value the depth can hold: 4095 for 12 bits. The cap at 16 keeps the shift
        // within 32 bits and the result within 16.
        const std::uint32_t b = std::min<std::uint32_t>(info->bits_per_sample, 16);
        info->white_level = static_cast<std::uint16_t>((std::uint32_t{1} << b) - 1);
    }
    return 0;
}

std::int32_t dng_read_info(const char *path, DngInfo *info) {
    InputFile f;
    if (!path || !f.open(path)) {
        *info = DngInfo{};
        return DNG_ERR;
    }
    return dng_read_info_from(f, info);
}

// Returns the reason the image is not a mosaic, or null when it is accepted. The reasons are
// string literals, so the caller must not free them and may keep them.
const char *dng_mosaic_refusal(const DngInfo &info) {
    // Files that give no interpretation are taken as the mosaic they
    // almost always are.
    if (info.photometric == TIFF_PHOTOMETRIC_LINEAR_RAW)
        return "it holds LinearRaw (already demosaiced) image data, not a colour-filter mosaic";
    if (info.photometric != 0 && info.photometric != TIFF_PHOTOMETRIC_CFA)
        return "its photometric interpretation is not CFA: it holds no colour-filter mosaic";
    // Zero, for a missing tag, passes along with 1.
    if (info.samples_per_pixel > 1)
        return "it holds several samples per pixel, not a colour-filter mosaic";
    return nullptr;
}

// Null has two meanings here: the frame is a mosaic, or no frame could be found or parsed. It is
// therefore no proof that the clip will open.
const char *dng_clip_refusal(const char *path) {
    std::string folder;
    std::vector<std::string> paths;
    DngInfo info;
    if (dng_folder_of_path(path, &folder) != 0 || dng_list_frames(folder, &paths) != 0 ||
        paths.empty())
        return nullptr;
    // The file the user named, or the folder's first.
    const std::string named = is_directory(path) ? paths[0] : std::string(path);
    if (dng_read_info(named.c_str(), &info) != 0) return nullptr;
    return dng_mosaic_refusal(info);
}

// Unpacks count samples as one unbroken run, so src must hold (count * bits + 7) / 8 bytes and
// rows padded to a byte need one call each. bits must be 1 to 16. The byte order matters only for
// 16-bit samples; other depths are read as a stream with the high bit first.
void dng_unpack_samples(const std::uint8_t *src, std::uint16_t *out, std::uint64_t count, int bits,
                        bool big_endian, int shift) {
    if (bits == 16) {
        if (big_endian)
            for (std::uint64_t i = 0; i < count; ++i)
                out[i] = static_cast<std::uint16_t>(be_load_u16(src + 2 * i) << shift);
        else
            for (std::uint64_t i = 0; i < count; ++i)
                out[i] = static_cast<std::uint16_t>(le_load_u16(src + 2 * i) << shift);
        return;
    }
    if (bits == 12) {
        std::uint64_t i = 0;
        // Two samples share three bytes: AB CD EF unpacks to ABC and DEF.
        for (; i + 1 < count; i += 2, src += 3) {
            out[i] = static_cast<std::uint16_t>(((src[0] << 4) | (src[1] >> 4)) << shift);
            out[i + 1] = static_cast<std::uint16_t>((((src[1] & 15) << 8) | src[2]) << shift);
        }
        // An odd last sample takes a byte and a half. Reading it apart from the pairs avoids
        // touching a third byte that the buffer may not have.
        if (i < count)
            out[i] = static_cast<std::uint16_t>(((src[0] << 4) | (src[1] >> 4)) << shift);
        return;
    }
    if (bits == 8) {
        for (std::uint64_t i = 0; i < count; ++i)
            out[i] = static_cast<std::uint16_t>(src[i] << shift);
        return;
    }
    // Any other depth: most significant bit first, across byte boundaries.
    std::uint64_t acc = 0;
    // The number of low bits in acc not yet used. For 10-bit samples the first takes two bytes and
    // leaves 6 bits over, then the next needs only one more byte. Used bits are left in place
    // above these and masked off.
    int have = 0;
    const std::uint32_t mask = (1u << bits) - 1;
    for (std::uint64_t i = 0; i < count; ++i) {
        while (have < bits) {
            acc = (acc << 8) | *src++;
            have += 8;
        }
        have -= bits;
        out[i] = static_cast<std::uint16_t>(((acc >> have) & mask) << shift);
    }
}

// Reads a packed run at a given offset and keeps the samples at their own scale, with no
// justification to 16 bits. There is no row handling, so padding between rows would be read as
// samples.
std::int32_t dng_read_samples(const ByteSource &src, bool big_endian, std::uint64_t offset,
                              std::uint16_t *out, std::uint64_t count, int bits) {
    if (bits < 1 || bits > 16) return DNG_ERR;
    const std::uint64_t bytes = (count * static_cast<std::uint64_t>(bits) + 7) / 8;
    if (count > (UINT64_MAX / 16) || offset > src.size() || bytes > src.size() - offset)
        return DNG_ERR;
    std::vector<std::uint8_t> buf;
    try {
        buf.resize(static_cast<std::size_t>(bytes));
    } catch (const std::bad_alloc &) {
        return DNG_ERR;
    }
    if (!src.read_at(offset, buf.data(), buf.size())) return DNG_ERR;
    dng_unpack_samples(buf.data(), out, count, bits, big_endian, 0);
    return 0;
}

namespace {

// The image's pieces, each checked to lie in the source and to be large
// enough for its samples; -1 (reported) otherwise.
int image_layout(const ByteSource &src, const DngInfo &info, std::vector<Segment> *segs,
                 const char *name) {
    if (info.compression != TIFF_COMPRESSION_NONE &&
        info.compression != TIFF_COMPRESSION_LOSSLESS_JPEG) {
        say(name, "dng_reader: unsupported compression %d in %s",
            static_cast<int>(info.compression), name);
        return DNG_ERR;
    }
    const int bits = info.bits_per_sample;
    // Lossless JPEG is exempt because its pieces take their size from the byte counts and are
    // unpacked by the decoder. For plain data the test must come before image_segments, which
    // works out sizes from this depth.
    if (info.compression == TIFF_COMPRESSION_NONE && (bits < 1 || bits > 16)) {
        say(name, "dng_reader: unsupported bits_per_sample=%d in %s", bits, name);
        return DNG_ERR;
    }
    if (image_segments(info, src.size(), bits, segs, name) != 0) return DNG_ERR;
    if (info.compression == TIFF_COMPRESSION_LOSSLESS_JPEG) {
        // Lossless JPEG codes every sample with at least one bit.
        for (std::size_t i = 0; i < segs->size(); ++i) {
            const Segment &s = (*segs)[i];
            // A 256x256 tile has 65536 samples and so needs at least 8192 bytes. A damaged count
            // is caught here, before a large tile buffer is allocated for it.
            if (s.bytes * 8 < std::uint64_t{s.w} * s.h) {
                say(name,
                    "dng_reader: piece %zu of %s holds %llu bytes, too few for its "
                    "%ux%u samples",
                    i, name, static_cast<unsigned long long>(s.bytes), s.w, s.h);
                return DNG_ERR;
            }
        }
    }
    return 0;
}

}  // namespace

// Checks the layout only and reads no image data, so a corrupt compressed stream can still pass
// and fail later in decoding. A null name makes it silent.
std::int32_t dng_check_image(const ByteSource &src, const DngInfo &info, const char *name) {
    std::vector<Segment> segs;
    return image_layout(src, info, &segs, name);
}

// out must hold width * height samples. Each segment is read and decoded in its own task, so
// src.read_at is called from several threads at once; the tasks need no lock on out because the
// segments cover separate areas. On failure out is left partly written, and name goes into the
// message, so it must not be null.
std::int32_t dng_decode_image(const ByteSource &src, const DngInfo &info, std::uint16_t *out,
                              int shift, const char *name) {
    std::vector<Segment> segs;
    if (image_layout(src, info, &segs, name) != 0) return DNG_ERR;
    // The segments cover the image, so out needs no clearing first.
    const bool tiled = !info.tile_offsets.empty();
    // Index of the failed piece, with -1 for none.
    std::atomic<std::int64_t> failed{-1};
    tbb::parallel_for(std::size_t{0}, segs.size(), [&](std::size_t i) {
        // Only a shortcut that spares pieces not yet started once the frame is lost, so relaxed
        // ordering is enough. Pieces already running finish normally.
        if (failed.load(std::memory_order_relaxed) >= 0) return;
        const Segment &s = segs[i];
        const bool ok = info.compression == TIFF_COMPRESSION_NONE
                            ? read_plain_segment(src, info, s, info.bits_per_sample, shift, out)
                            : read_ljpeg_segment(src, info, s, shift, out) == LJPEG_OK;
        if (!ok) {
            // One failing piece (the first to fail) is reported.
            std::int64_t expect = -1;
            // The exchange succeeds only while the value is still -1, so later failures do not
            // overwrite it. The first to fail in time need not have the lowest index.
            failed.compare_exchange_strong(expect, static_cast<std::int64_t>(i));
        }
    });
    const std::int64_t bad = failed.load();
    if (bad < 0) return 0;
    if (info.compression == TIFF_COMPRESSION_NONE)
        CG_LOG_ERROR("dng_reader: short read of image data in %s", name);
    else if (tiled)
        CG_LOG_ERROR("dng_reader: LJPEG decode failed for tile %d in %s", static_cast<int>(bad),
                     name);
    else
        CG_LOG_ERROR("dng_reader: LJPEG decode failed for %s", name);
    return DNG_ERR;
}

void dng_rephase_to_rggb(std::uint16_t *frame, std::uint32_t width, std::uint32_t height,
                         std::uint32_t cfa_pattern) {
    bayer_rotate_to_rggb(frame, width, height, cfa_pattern);
}

std::int32_t dng_folder_of_path(const char *path, std::string *folder) {
    if (!path) return DNG_ERR;
    return folder_of_path(path, folder);
}

// Lists without asking for the gaps in the numbering, which only dng_reader_open needs.
std::int32_t dng_list_frames(const std::string &folder, std::vector<std::string> *paths) {
    return list_frame_files(folder, ".dng", paths);
}

namespace {

// What a clip's frames must share to be read into one clip.
struct DngShape {
    // Compression is left out on purpose of comparison: each frame is decoded by its own DngInfo,
    // so plain and compressed files can stand in one clip.
    std::uint32_t width, height, bits, cfa;
    bool operator==(const DngShape &) const = default;
};

// Whether a frame file can stand for the clip: it is a DNG holding a mosaic
// whose image data is all there. tell: say why not.
bool readable_frame(const std::string &path, DngInfo *info, bool tell) {
    InputFile f;
    if (!f.open(path) || dng_read_info_from(f, info) != 0) {
        if (tell)
            CG_LOG_ERROR("dng_reader: cannot read %s: not a DNG file, or damaged", path.c_str());
        return false;
    }
    if (const char *why = dng_mosaic_refusal(*info)) {
        if (tell) CG_LOG_ERROR("dng_reader: cannot read %s: %s", path.c_str(), why);
        return false;
    }
    // The clip's frame buffers are sized by it: its image data must be there.
    return tell ? dng_check_image(f, *info, path.c_str()) == 0
                : dng_check_image(f, *info, nullptr) == 0;
}

// The clip's reference frame (folder_clip.h) and its info.
long reference_frame(const char *path, const std::vector<std::string> &paths, DngInfo *info) {
    return folder_clip_reference(path, paths, info, readable_frame, [](const DngInfo &in) {
        return DngShape{in.width, in.height, in.bits_per_sample, in.cfa_pattern};
    });
}

}  // namespace

// Any failure after the reset leaves a default reader, not a half-filled one. A null path is
// refused by dng_folder_of_path.
std::int32_t dng_reader_open(DngReader *reader, const char *path) {
    if (!reader) return DNG_ERR;
    *reader = DngReader{};
    if (dng_folder_of_path(path, &reader->folder) != 0) return DNG_ERR;
    if (list_frame_files(reader->folder, ".dng", &reader->paths, &reader->gaps) != 0 ||
        reader->paths.empty()) {
        *reader = DngReader{};
        return DNG_ERR;
    }
    reader->path_count = static_cast<std::int32_t>(reader->paths.size());
    // Every listed path counts as a frame, including those marked as gaps, so frame numbers keep
    // step with the numbering of the files.
    reader->frame_count = reader->path_count;
    DngInfo info;
    const long ref = reference_frame(path, reader->paths, &info);
    if (ref < 0) {
        *reader = DngReader{};
        return DNG_ERR;
    }
    // From here the clip's values come from the reference frame, which need not be the first file.
    reader->reference = static_cast<std::int32_t>(ref);
    reader->width = info.width;
    reader->height = info.height;
    reader->bits_per_sample = info.bits_per_sample;
    reader->compression = info.compression;
    reader->cfa_pattern = info.cfa_pattern;
    reader->black_level = info.black_level;
    reader->white_level = info.white_level;
    reader->fps = info.frame_rate;
    reader->noise_profile = info.noise_profile;
    // When the frame has no usable neutral, the result is ignored and the gains keep the defaults
    // set by the reset.
    wb_gains_of(info, &reader->wb_r_over_g, &reader->wb_b_over_g);
    // Time codes are read from the first path and not the reference, as they describe where the
    // clip starts. What comes back does not affect the result of the open.
    dng_read_time_codes(reader->paths[0].c_str(), &reader->time_codes);
    reader->next_frame = 0;
    report_open(*reader, info);
    return 0;
}

// Reads the file at next_frame into out, which must hold the clip's width * height samples.
// DNG_ERR means bad arguments or the end of the clip and leaves next_frame alone.
// FRAME_SOURCE_BAD_FRAME means this file was unusable and has been stepped over, so the caller can
// carry on with the next call.
std::int32_t dng_reader_read_frame(DngReader *reader, std::uint16_t *out) {
    if (!reader || !out || reader->next_frame < 0 || reader->next_frame >= reader->frame_count ||
        reader->next_frame >= reader->path_count)
        return DNG_ERR;
    const std::string &path = reader->paths[static_cast<std::size_t>(reader->next_frame)];
    InputFile f;
    DngInfo info;
    // Each frame is a file of its own: one that cannot be read is passed over.
    const auto bad = [reader] {
        // Every failure below goes through here. Without the step the next call would meet the
        // same bad file again.
        ++reader->next_frame;
        return FRAME_SOURCE_BAD_FRAME;
    };
    // gaps holds indexes into paths in ascending order, which the binary search depends on.
    // Testing it first gives a missing file its own message instead of a general read error.
    if (std::binary_search(reader->gaps.begin(), reader->gaps.end(),
                           static_cast<std::uint32_t>(reader->next_frame))) {
        CG_LOG_ERROR("dng_reader: %s is missing from the numbered sequence", path.c_str());
        return bad();
    }
    if (!f.open(path) || dng_read_info_from(f, &info) != 0) {
        CG_LOG_ERROR("dng_reader: cannot read %s", path.c_str());
        return bad();
    }
    if (const char *why = dng_mosaic_refusal(info)) {
        CG_LOG_ERROR("dng_reader: cannot read %s: %s", path.c_str(), why);
        return bad();
    }
    // The caller's buffer is sized by the clip, so a larger frame would be written past its end.
    if (info.width != reader->width || info.height != reader->height) {
        CG_LOG_ERROR("dng_reader: dimension mismatch in %s: expected %dx%d, got %dx%d",
                     path.c_str(), static_cast<int>(reader->width),
                     static_cast<int>(reader->height), static_cast<int>(info.width),
                     static_cast<int>(info.height));
        return bad();
    }
    // Samples are left-justified by the clip's depth: a frame of another depth
    // would come out scaled wrongly.
    if (info.bits_per_sample != reader->bits_per_sample) {
        CG_LOG_ERROR("dng_reader: bit depth mismatch in %s: expected %d, got %d", path.c_str(),
                     static_cast<int>(reader->bits_per_sample),
                     static_cast<int>(info.bits_per_sample));
        return bad();
    }
    if (dng_decode_image(f, info, out, justify_shift(reader->bits_per_sample), path.c_str()) != 0)
        return bad();
    // Must follow the decoding, since it works on the finished frame. The frame handed out is RGGB
    // whatever the pattern of the files.
    dng_rephase_to_rggb(out, reader->width, reader->height, reader->cfa_pattern);
    ++reader->next_frame;
    return 0;
}

// Dropping the counts to zero makes a later read return DNG_ERR instead of indexing the emptied
// list. Calling it twice or with null does nothing harmful.
void dng_reader_close(DngReader *reader) {
    if (!reader) return;
    reader->paths.clear();
    reader->paths.shrink_to_fit();
    reader->path_count = 0;
    reader->frame_count = 0;
    reader->next_frame = 0;
}

namespace {

// Needs a reader that opened successfully, because it indexes paths by reference.
void dng_source_meta(const DngReader &r, SourceMeta *m) {
    m->fps = r.fps;
    m->noise_profile = r.noise_profile;
    // The profile's x runs from black to white; the run's samples are the
    // file's, moved up to 16 bits.
    const int shift = justify_shift(r.bits_per_sample);
    // A white level of zero is replaced by the full range of the depth, so that the profile's
    // scale does not end at zero.
    const double white = r.white_level ? r.white_level : (1u << r.bits_per_sample) - 1u;
    // The levels get the same shift as the samples: at 12 bits a black of 256 becomes 4096 and a
    // white of 4095 becomes 65520.
    m->noise_profile_black = static_cast<float>(r.black_level) * static_cast<float>(1 << shift);
    m->noise_profile_white = static_cast<float>(white) * static_cast<float>(1 << shift);
    m->bits = r.bits_per_sample;
    m->cfa = r.cfa_pattern;
    m->wb_r_over_g = r.wb_r_over_g;
    m->wb_b_over_g = r.wb_b_over_g;
    m->time_codes = r.time_codes;
    m->dng_files = r.paths;
    m->sequence_gaps = sequence_gaps_of(r.paths, r.gaps);
    // The reference frame is the template, so it agrees with the size, depth and pattern reported
    // for the clip.
    m->dng_template = r.paths[static_cast<std::size_t>(r.reference)];
}

}  // namespace

// Binds the DngReader functions above to the general FrameSource interface at compile time.
// dng_source_meta is the part that carries the clip's values over into the source's meta.
std::int32_t frame_source_open_dng(FrameSource *src, const char *path) {
    using Source =
        ReaderSource<InPlaceReader<DngReader, dng_reader_open, dng_reader_read_frame,
                                   dng_reader_close, seek_next_frame<DngReader>, dng_source_meta>>;
    return Source::open(src, path);
}

// Answers from the stored meta without touching a file, and refuses a source that lists no DNG
// files. Each output may be null.
std::int32_t frame_source_dng_info(const FrameSource *src, std::uint32_t *bits_per_sample,
                                   std::uint32_t *cfa_pattern, const char **first_file) {
    if (!src || !src->context || src->meta.dng_files.empty()) return DNG_ERR;
    if (bits_per_sample) *bits_per_sample = src->meta.bits;
    if (cfa_pattern) *cfa_pattern = src->meta.cfa;
    // This is the reference frame, which may not be the first in the folder. The pointer belongs
    // to src and lasts only as long as its meta is unchanged.
    if (first_file) *first_file = src->meta.dng_template.c_str();
    return 0;
}

// Counts the listed files without opening them, so damaged ones are included. If the listing
// succeeds but is empty the result is 0, not an error.
std::int32_t dng_probe_frame_count(const char *path) {
    std::string folder;
    std::vector<std::string> paths;
    if (dng_folder_of_path(path, &folder) != 0 || dng_list_frames(folder, &paths) != 0)
        return DNG_ERR;
    return static_cast<std::int32_t>(paths.size());
}

// Uses the same choice of reference as dng_reader_open, and so parses frames where the count above
// does not. The outputs may be null and are written only on success.
std::int32_t dng_probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height) {
    std::string folder;
    std::vector<std::string> paths;
    DngInfo info;
    if (dng_folder_of_path(path, &folder) != 0 || dng_list_frames(folder, &paths) != 0 ||
        paths.empty() || reference_frame(path, paths, &info) < 0)
        return DNG_ERR;
    if (width) *width = info.width;
    if (height) *height = info.height;
    return 0;
}

// Sets both gains to 1 before anything can fail, so a caller that ignores the result still has
// neutral values.
std::int32_t dng_probe_wb_gains(const char *path, float *r_over_g, float *b_over_g) {
    if (r_over_g) *r_over_g = 1.0f;
    if (b_over_g) *b_over_g = 1.0f;
    std::string folder;
    std::vector<std::string> paths;
    DngInfo info;
    // Locals are needed because wb_gains_of writes through its pointers unchecked, while the
    // caller's may be null.
    float rg = 1.0f, bg = 1.0f;
    if (dng_folder_of_path(path, &folder) != 0 || dng_list_frames(folder, &paths) != 0 ||
        paths.empty() || reference_frame(path, paths, &info) < 0 || !wb_gains_of(info, &rg, &bg))
        return DNG_ERR;
    if (r_over_g) *r_over_g = rg;
    if (b_over_g) *b_over_g = bg;
    return 0;
}
