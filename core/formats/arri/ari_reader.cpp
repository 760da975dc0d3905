/*
 * Reads folders of ARRIRAW frames, one file per frame, and turns their packed 12- or 13-bit
 * samples into 16-bit ones. The header comes first, since its size, depth and mosaic decide how
 * many bytes are read and which way the unpacker moves the picture to reach RGGB. The reader lists
 * the folder, takes one reference frame's header as the clip's, then serves the frames in turn
 * through next_frame, stepping past those it cannot read. It has to be opened before it is read,
 * and closing it leaves nothing to read.
 */
#include "core/formats/arri/ari_reader.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include <dirent.h>

#include "core/formats/io/byte_io.h"
#include "core/formats/io/dir_list.h"
#include "core/formats/io/file_io.h"
#include "core/formats/io/folder_clip.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/reader_source.h"

namespace {

// Upper-case letters and digits only, so "Alexa LF", "ALEXA_LF" and "ALEXALF"
// all read the same.
std::string normalise_name(const char *s) {
    std::string n;
    for (; *s; ++s) {
        // The character tests of the C library are undefined for negative values, which a plain
        // char gives for bytes above 127.
        const auto c = static_cast<unsigned char>(*s);
        if (std::isalnum(c)) n.push_back(static_cast<char>(std::toupper(c)));
    }
    return n;
}

bool contains(const std::string &s, const char *what) {
    return s.find(what) != std::string::npos;
}

// The large-format sensors (LF, Mini LF, 65) read out one row later than the
// ALEXA/AMIRA family, so their stored mosaic starts on a green-blue row.
void classify_camera(AriHeader *h) {
    const std::string names[2] = {normalise_name(h->camera), normalise_name(h->software)};
    // The large-format names are tried on both strings before the general ones, because "ALEXALF"
    // also contains "ALEXA" and would otherwise be taken for GRBG. The software name can settle
    // the matter when the camera name is empty.
    for (const std::string &n : names) {
        if (contains(n, "MINILF") || contains(n, "ALEXALF") || contains(n, "ALEXA65")) {
            h->mosaic = ARI_MOSAIC_GBRG;
            h->known_camera = 1;
            return;
        }
    }
    for (const std::string &n : names) {
        // ALEXA 35 is a later sensor whose mosaic has not been checked.
        if (contains(n, "ALEXA35")) break;
        if (contains(n, "ALEXA") || contains(n, "AMIRA")) {
            h->mosaic = ARI_MOSAIC_GRBG;
            h->known_camera = 1;
            return;
        }
    }
    // Reached when neither name is recognised, or when the break above ends the search. GRBG is
    // then only a guess, and known_camera = 0 makes ari_report_clip warn about it.
    h->mosaic = ARI_MOSAIC_GRBG;
    h->known_camera = 0;
}

void copy_name(const std::uint8_t *src, char (&dst)[64]) {
    // Takes 63 bytes whatever the length of the name, which leaves the last place for the
    // terminator; a zero byte within them ends the text earlier.
    std::memcpy(dst, src, 63);
    dst[63] = 0;
    // An unset field is filled with 0xFF.
    if (static_cast<std::uint8_t>(dst[0]) == 0xFF) dst[0] = 0;
}

// Samples packed most significant bit first into 32-bit little-endian words;
// when fewer than four bytes remain, the rest are taken one by one.
class PackedStream {
  public:
    PackedStream(const std::uint8_t *data, std::uint64_t size) : p_(data), size_(size) {}
    // Returns the next d bits, filling the accumulator only when it holds fewer than d. With d at
    // most 13 there are up to 12 bits left over, so a refill brings it to 44 at most, well inside
    // 64. Taking 12 bits from a fresh word gives its top 12 and leaves 20.
    std::uint32_t take(int d) {
        while (bits_ < d) {
            // pos_ never passes size_, so this unsigned difference cannot wrap.
            if (size_ - pos_ >= 4) {
                acc_ = (acc_ << 32) | le_load_u32(p_ + pos_);
                pos_ += 4;
                bits_ += 32;
            } else if (pos_ < size_) {
                acc_ = (acc_ << 8) | p_[pos_++];
                bits_ += 8;
            } else {
                return 0;  // callers check the size first; never reached
            }
        }
        bits_ -= d;
        // Bits already handed out stay above the wanted ones in the accumulator, and the mask
        // removes them.
        return static_cast<std::uint32_t>(acc_ >> bits_) & ((1u << d) - 1);
    }

  private:
    const std::uint8_t *p_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
    std::uint64_t acc_ = 0;
    int bits_ = 0;
};

// One row from a stream. 12-bit pairs are stored right-hand sample first.
void unpack_row_stream(PackedStream &s, int bit_depth, std::uint32_t width, std::uint16_t *dst) {
    // Writes both samples of a pair at once, so an odd width would run one sample past the row;
    // unpack_checked refuses that before it gets here.
    if (bit_depth == 12) {
        for (std::uint32_t c = 0; c < width; c += 2) {
            const std::uint32_t right = s.take(12);
            const std::uint32_t left = s.take(12);
            // The bits are taken even when the row has no destination, because the stream has to
            // move past a dropped row to reach the next one.
            if (dst) {
                dst[c + 1] = static_cast<std::uint16_t>(right << 4);
                dst[c] = static_cast<std::uint16_t>(left << 4);
            }
        }
    } else {
        for (std::uint32_t c = 0; c < width; ++c) {
            const std::uint32_t v = s.take(13);
            // Shifting by 3 puts a 13-bit sample at the top of 16 bits, as 4 does for 12 bits:
            // 8191 becomes 65528.
            if (dst) dst[c] = static_cast<std::uint16_t>(v << 3);
        }
    }
}

// A 12-bit row of whole groups: eight samples in three words.
void unpack_row_12_groups(const std::uint8_t *src, std::uint32_t width, std::uint16_t *dst) {
    const std::uint32_t groups = width / 8;
    for (std::uint32_t g = 0; g < groups; ++g) {
        const std::uint8_t *q = src + 12 * std::size_t{g};
        const std::uint32_t w0 = le_load_u32(q);
        const std::uint32_t w1 = le_load_u32(q + 4);
        const std::uint32_t w2 = le_load_u32(q + 8);
        std::uint16_t *o = dst + 8 * std::size_t{g};
        // Each mask keeps a 12-bit sample in the upper bits of its 16. With w0 = 0x12345678 the
        // right-hand sample comes out as 0x1230 and the left-hand one as 0x4560; the remaining
        // 0x78 is the start of o[3], whose last four bits are the top of w1.
        o[1] = static_cast<std::uint16_t>((w0 >> 16) & 0xFFF0);
        o[0] = static_cast<std::uint16_t>((w0 >> 4) & 0xFFF0);
        o[3] = static_cast<std::uint16_t>(((w0 << 8) & 0xFF00) | ((w1 >> 24) & 0xF0));
        o[2] = static_cast<std::uint16_t>((w1 >> 12) & 0xFFF0);
        o[5] = static_cast<std::uint16_t>(w1 & 0xFFF0);
        o[4] = static_cast<std::uint16_t>(((w1 << 12) & 0xF000) | ((w2 >> 20) & 0x0FF0));
        o[7] = static_cast<std::uint16_t>((w2 >> 8) & 0xFFF0);
        o[6] = static_cast<std::uint16_t>((w2 << 4) & 0xFFF0);
    }
}

// The column that runs out takes the nearest one of its colours, two to the
// left: the frames go on in RGGB, so the picture's own edge can only be
// continued there, never left black.
void shift_row_left(std::uint16_t *row, std::uint32_t width) {
    // The ranges overlap, hence memmove. A row a b c d becomes b c d d, and the next line turns
    // the last value into c, which has the colour that belongs in that column. Rows of one or two
    // samples have no such neighbour and end in 0.
    std::memmove(row, row + 1, (std::size_t{width} - 1) * sizeof(std::uint16_t));
    row[width - 1] = width >= 3 ? row[width - 3] : 0;
}

// Unpacks into out, moving the image up by row_shift and left by col_shift
// (each 0 or 1); the row or column that runs out repeats the nearest one of
// its colours.
void unpack_shifted(const std::uint8_t *data, std::uint64_t size, const AriHeader &h,
                    std::uint16_t *out, std::size_t stride, int row_shift, int col_shift) {
    const std::uint32_t w = h.width;
    const std::uint32_t rows = h.height;
    const int d = static_cast<int>(h.bit_depth);
    // Gives the output row for stored row r, or null for the row that moves off the top. With
    // row_shift = 1, stored row 0 is dropped and stored row 1 lands in output row 0.
    auto dst_row = [&](std::uint32_t r) -> std::uint16_t * {
        return r < static_cast<std::uint32_t>(row_shift)
                   ? nullptr
                   : out + std::size_t{r - static_cast<std::uint32_t>(row_shift)} * stride;
    };
    auto finish_row = [&](std::uint16_t *dst) {
        if (dst && col_shift) shift_row_left(dst, w);
    };

    const std::uint64_t row_bits = std::uint64_t{w} * static_cast<std::uint64_t>(d);
    // True for widths that are multiples of 8 at 12 bits and of 32 at 13 bits. That is also why
    // the 12-bit branch below can work in whole groups of eight and leave no samples over.
    if (row_bits % 32 == 0) {
        // Rows start on word boundaries: each decodes on its own.
        const std::uint64_t row_bytes = row_bits / 8;
        tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, rows, 16),
                          [&](const tbb::blocked_range<std::uint32_t> &range) {
                              for (std::uint32_t r = range.begin(); r != range.end(); ++r) {
                                  std::uint16_t *dst = dst_row(r);
                                  if (!dst) continue;
                                  const std::uint64_t off = r * row_bytes;
                                  if (d == 12) {
                                      unpack_row_12_groups(data + off, w, dst);
                                  } else {
                                      PackedStream s(data + off, size - off);
                                      unpack_row_stream(s, d, w, dst);
                                  }
                                  finish_row(dst);
                              }
                          });
    } else {
        // Here a row can end inside a word, as with 1924 samples of 12 bits, which fill 721.5
        // words. The next row starts in the middle of that word, so one stream has to go through
        // all rows in order.
        PackedStream s(data, size);
        for (std::uint32_t r = 0; r < rows; ++r) {
            std::uint16_t *dst = dst_row(r);
            unpack_row_stream(s, d, w, dst);
            finish_row(dst);
        }
    }
    // Runs after all rows are decoded, since it copies a finished one. Going back two rows keeps
    // the colour pattern: of 8 rows, row 7 repeats row 5. With no row shift the loop does nothing.
    for (std::uint32_t r = rows - static_cast<std::uint32_t>(row_shift); r < rows; ++r) {
        std::uint16_t *dst = out + std::size_t{r} * stride;
        if (r >= 2)
            std::copy_n(dst - 2 * stride, w, dst);
        else
            std::fill_n(dst, w, std::uint16_t{0});
    }
}

std::int32_t unpack_checked(const std::uint8_t *data, std::uint64_t size, const AriHeader *h,
                            std::uint16_t *out, std::int32_t stride, bool rggb) {
    // The unpackers below do no checking of their own and rely on these conditions: a known depth,
    // whole pairs at 12 bits, and rows that do not overlap in out. Nothing is written before they
    // hold.
    if (!data || !h || !out || h->width == 0 || h->height == 0 ||
        (h->bit_depth != 12 && h->bit_depth != 13) || (h->bit_depth == 12 && (h->width & 1)) ||
        stride < 0 || static_cast<std::uint32_t>(stride) < h->width)
        return ARRI_ERR;
    if (size < ari_frame_bytes(h)) return ARRI_ERR;
    int row_shift = 0, col_shift = 0;
    if (rggb) {
        // A cell stored as GB over RG becomes RG over GB when it moves up one row; one stored as
        // GR over BG gets there by moving left one column.
        if (h->mosaic == ARI_MOSAIC_GBRG)
            row_shift = 1;
        else
            col_shift = 1;
    }
    unpack_shifted(data, size, *h, out, static_cast<std::size_t>(stride), row_shift, col_shift);
    return 0;
}

// The image data of one frame file: checked against the file's size, read
// into buf and unpacked.
std::int32_t read_frame_data(const InputFile &f, const AriHeader &h, std::vector<std::uint8_t> *buf,
                             std::uint16_t *out, std::int32_t stride, bool rggb) {
    std::uint64_t n = 0;
    // The extent is checked against the real file size before reading, so a header that claims too
    // much is refused before a buffer is filled for it.
    if (ari_data_extent(&h, f.size(), &n) != 0) return ARRI_ERR;
    if (!f.read_vec(h.data_offset, n, buf)) return ARRI_ERR;
    return unpack_checked(buf->data(), buf->size(), &h, out, stride, rggb);
}

std::int32_t list_frames(const char *path, std::string *folder, std::vector<std::string> *paths,
                         std::vector<std::uint32_t> *gaps = nullptr) {
    // An empty folder counts as a failure, so callers that get 0 can rely on at least one path.
    if (!path || folder_of_path(path, folder) != 0) return ARRI_ERR;
    if (list_frame_files(*folder, ".ari", paths, gaps) != 0 || paths->empty()) return ARRI_ERR;
    return 0;
}

}  // namespace

std::int32_t ari_parse_header(const std::uint8_t header[kAriHeaderBytes], AriHeader *out) {
    *out = AriHeader{};
    // The fields are filled in only after all checks have passed, so a refused header leaves out
    // all zero. out itself has to be valid even when header is null.
    if (!header || std::memcmp(header, "ARRI", 4) != 0) return ARRI_ERR_FORMAT;
    const std::uint32_t header_size = le_load_u32(header + 8);
    const std::uint32_t w = le_load_u32(header + 20);
    const std::uint32_t h = le_load_u32(header + 24);
    if (header_size < kAriHeaderBytes) return ARRI_ERR_FORMAT;
    if (w == 0 || w > kAriMaxDimension || h == 0 || h > kAriMaxDimension) return ARRI_ERR_FORMAT;
    // Samples are stored in horizontal pairs.
    if (w & 1) return ARRI_ERR_FORMAT;
    out->width = w;
    out->height = h;
    out->data_offset = header_size;
    out->data_size = le_load_u32(header + 72);
    // At most 16384 x 16384 x 1.5 + 1024: fits in 32 bits.
    const std::uint32_t px = w * h;
    // The depth is told from the data size: 12-bit samples take 1.5 bytes each and 13-bit ones
    // 1.625, with 1024 bytes of leeway. For 2880 x 1620 the limit is 6999424; 12-bit data takes
    // 6998400 bytes and 13-bit data 7581600.
    out->bit_depth = out->data_size > px + (px >> 1) + 1024 ? 13 : 12;
    out->wb_kelvin = le_load_u32(header + 92);
    out->exposure_index = le_load_u32(header + 116);
    copy_name(header + 668, out->camera);
    copy_name(header + 760, out->software);
    // Has to follow the two copies above, as it decides by those names.
    classify_camera(out);
    return 0;
}

std::int32_t ari_read_header_file(const char *path, AriHeader *out) {
    *out = AriHeader{};
    InputFile f;
    std::uint8_t buf[kAriHeaderBytes];
    if (!path || !f.open(path) || !f.read_at(0, buf, sizeof buf)) return ARRI_ERR;
    return ari_parse_header(buf, out);
}

std::uint64_t ari_frame_bytes(const AriHeader *h) {
    // Rows follow one another without padding, so rounding up to a byte happens once for the whole
    // frame: 2 x 1 samples of 13 bits are 26 bits and need 4 bytes.
    return (std::uint64_t{h->width} * h->height * h->bit_depth + 7) / 8;
}

std::int32_t ari_data_extent(const AriHeader *h, std::uint64_t available,
                             std::uint64_t *read_bytes) {
    const std::uint64_t need = ari_frame_bytes(h);
    const std::uint64_t off = h->data_offset;
    const std::uint64_t size = h->data_size;
    // off is compared first, so that available - off cannot wrap below zero in the last test.
    if (size < need || off > available || size > available - off) return ARRI_ERR;
    // Whole words are unpacked differently from a tail of single bytes, so
    // the last partial word is read as far as the data goes.
    *read_bytes = std::min(size, (need + 3) & ~std::uint64_t{3});
    return 0;
}

std::int32_t ari_unpack(const std::uint8_t *data, std::uint64_t size, const AriHeader *header,
                        std::uint16_t *out, std::int32_t stride) {
    return unpack_checked(data, size, header, out, stride, false);
}

std::int32_t ari_unpack_rggb(const std::uint8_t *data, std::uint64_t size, const AriHeader *header,
                             std::uint16_t *out, std::int32_t stride) {
    return unpack_checked(data, size, header, out, stride, true);
}

void ari_header_meta(const AriHeader &first, SourceMeta *meta) {
    meta->camera = first.camera;
    meta->iso = first.exposure_index;
}

void ari_report_clip(const char *prefix, const char *verb, std::int32_t frames,
                     const AriHeader *h) {
    CG_LOG_INFO("%s: %s%d frames, %ux%u, %u-bit, camera=%s, EI=%u, WB=%uK", prefix, verb, frames,
                h->width, h->height, h->bit_depth, h->camera, h->exposure_index, h->wb_kelvin);
    if (!h->known_camera)
        CG_LOG_WARNING("%s: unknown camera \"%s\" (software \"%s\"), reading its mosaic as GRBG",
                       prefix, h->camera, h->software);
}

namespace {

// A frame's size and depth as one comparable value, which reference_frame hands to
// folder_clip_reference. Depth counts here, while ari_reader_read_frame later insists only on
// width and height.
struct AriShape {
    std::uint32_t width, height, bit_depth;
    bool operator==(const AriShape &) const = default;
};

// Whether a frame file can stand for the clip: its header parses and the
// image data it claims is in the file (the clip's frame buffers are sized by
// it). tell: say why not.
bool readable_frame(const std::string &path, AriHeader *h, bool tell) {
    if (ari_read_header_file(path.c_str(), h) != 0) {
        if (tell) CG_LOG_ERROR("ari_reader: failed to parse frame header: %s", path.c_str());
        return false;
    }
    // The file is opened again because ari_read_header_file keeps its own to itself and the extent
    // check needs the size.
    InputFile f;
    std::uint64_t n = 0;
    if (!f.open(path) || ari_data_extent(h, f.size(), &n) != 0) {
        if (tell)
            CG_LOG_ERROR(
                "ari_reader: %s claims %ux%u %u-bit samples (%llu bytes), more image "
                "data than the file holds (%llu bytes)",
                path.c_str(), h->width, h->height, h->bit_depth,
                static_cast<unsigned long long>(ari_frame_bytes(h)),
                static_cast<unsigned long long>(f.size()));
        return false;
    }
    return true;
}

// The clip's reference frame (folder_clip.h) and its header.
long reference_frame(const char *path, const std::vector<std::string> &paths, AriHeader *h) {
    // A negative result means that no frame can stand for the clip, and callers test for it before
    // they use h.
    return folder_clip_reference(path, paths, h, readable_frame, [](const AriHeader &in) {
        return AriShape{in.width, in.height, in.bit_depth};
    });
}

}  // namespace

// Every failure puts the reader back to its empty state, where frame_count is 0 and a later read
// returns ARRI_ERR at once.
std::int32_t ari_reader_open(AriReader *reader, const char *path) {
    *reader = AriReader{};
    if (list_frames(path, &reader->folder, &reader->paths, &reader->gaps) != 0) {
        CG_LOG_ERROR("ari_reader: no .ari frames found for %s", path ? path : "(null)");
        *reader = AriReader{};
        return ARRI_ERR;
    }
    // The clip's width, height, depth and mosaic all come from this one header, whichever file it
    // was taken from.
    if (reference_frame(path, reader->paths, &reader->first) < 0) {
        *reader = AriReader{};
        return ARRI_ERR;
    }
    const AriHeader &h = reader->first;
    reader->frame_count = static_cast<std::int32_t>(reader->paths.size());
    reader->width = static_cast<std::int32_t>(h.width);
    reader->height = static_cast<std::int32_t>(h.height);
    reader->bit_depth = static_cast<std::int32_t>(h.bit_depth);
    reader->next_frame = 0;
    ari_report_clip("ari_reader", "opened ", reader->frame_count, &h);
    return 0;
}

// out is written only when 0 is returned. A bad frame still moves next_frame on, so the caller can
// simply read again: three files with a broken second one give 0, FRAME_SOURCE_BAD_FRAME, 0 and
// then ARRI_ERR.
std::int32_t ari_reader_read_frame(AriReader *reader, std::uint16_t *out) {
    if (!reader || !out || reader->next_frame < 0 || reader->next_frame >= reader->frame_count)
        return ARRI_ERR;
    const std::string &path = reader->paths[static_cast<std::size_t>(reader->next_frame)];
    // The search needs gaps in ascending order, and its entries are compared with positions in
    // paths, not with the numbers in the file names. A missing frame thus keeps its place in the
    // clip.
    if (std::binary_search(reader->gaps.begin(), reader->gaps.end(),
                           static_cast<std::uint32_t>(reader->next_frame))) {
        CG_LOG_ERROR("ari_reader: %s is missing from the numbered sequence", path.c_str());
        ++reader->next_frame;
        return FRAME_SOURCE_BAD_FRAME;
    }
    InputFile f;
    std::uint8_t raw[kAriHeaderBytes];
    AriHeader h;
    if (!f.open(path) || !f.read_at(0, raw, sizeof raw) || ari_parse_header(raw, &h) != 0) {
        CG_LOG_ERROR("ari_reader: cannot read frame header: %s", path.c_str());
        ++reader->next_frame;
        return FRAME_SOURCE_BAD_FRAME;
    }
    // Each file is read by its own header, but the frame must fit the clip's
    // frame buffers, and the whole clip keeps the first frame's mosaic.
    if (h.width != reader->first.width || h.height != reader->first.height) {
        CG_LOG_ERROR("ari_reader: %s is %ux%u, the clip is %ux%u", path.c_str(), h.width, h.height,
                     reader->first.width, reader->first.height);
        ++reader->next_frame;
        return FRAME_SOURCE_BAD_FRAME;
    }
    h.mosaic = reader->first.mosaic;
    // The clip's width serves as the stride, so rows lie in out without space between them. The
    // depth is still the file's own, which lets 12- and 13-bit files follow one another.
    if (read_frame_data(f, h, &reader->buf, out, reader->width, true) != 0) {
        CG_LOG_ERROR("ari_reader: image data of %s is cut short or misplaced", path.c_str());
        ++reader->next_frame;
        return FRAME_SOURCE_BAD_FRAME;
    }
    ++reader->next_frame;
    return 0;
}

void ari_reader_close(AriReader *reader) {
    if (!reader) return;
    // clear alone would keep the memory, so shrink_to_fit asks for its release. With both counters
    // at 0, a read after closing returns ARRI_ERR.
    reader->paths.clear();
    reader->paths.shrink_to_fit();
    reader->buf.clear();
    reader->buf.shrink_to_fit();
    reader->frame_count = 0;
    reader->next_frame = 0;
}

// Only lists the folder and parses no header, so a count does not promise that the frames can be
// read.
std::int32_t ari_probe_frame_count(const char *path) {
    std::string folder;
    std::vector<std::string> paths;
    if (list_frames(path, &folder, &paths) != 0) return ARRI_ERR;
    return static_cast<std::int32_t>(paths.size());
}

std::int32_t ari_probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height) {
    std::string folder;
    std::vector<std::string> paths;
    AriHeader h;
    // Uses the same choice of reference frame as ari_reader_open, so that the probed size is the
    // one the opened clip will have.
    if (list_frames(path, &folder, &paths) != 0 || reference_frame(path, paths, &h) < 0)
        return ARRI_ERR;
    if (width) *width = h.width;
    if (height) *height = h.height;
    return 0;
}

namespace {

// Needs an opened reader: the camera details come from its reference header and the gaps from its
// folder listing.
void ari_source_meta(const AriReader &r, SourceMeta *m) {
    ari_header_meta(r.first, m);
    m->sequence_gaps = sequence_gaps_of(r.paths, r.gaps);
}

}  // namespace

std::int32_t frame_source_open_ari(FrameSource *src, const char *path) {
    using Source =
        ReaderSource<InPlaceReader<AriReader, ari_reader_open, ari_reader_read_frame,
                                   ari_reader_close, seek_next_frame<AriReader>, ari_source_meta>>;
    // ari_reader_read_frame takes its position from next_frame alone, so a seek has no other
    // reader state to set right.
    return Source::open(src, path);
}

bool folder_holds_ari_frames(const char *path) {
    DIR *dir = opendir(path);
    if (!dir) return false;
    bool ari = false;
    // The first frame file listed decides, as a folder holds one kind.
    while (dirent *e = readdir(dir)) {
        // Also passes over the "." and ".." entries that readdir returns.
        if (e->d_name[0] == '.') continue;
        if (has_suffix_ci(e->d_name, ".ari")) {
            ari = true;
            break;
        }
        if (has_suffix_ci(e->d_name, ".dng")) break;
    }
    // Both breaks and the end of the listing lead here, so the directory is closed on each path. A
    // folder with neither kind of frame gives false.
    closedir(dir);
    return ari;
}
