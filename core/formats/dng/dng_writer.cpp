#include "core/formats/dng/dng_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "core/formats/dng/dng_reader.h"
#include "core/formats/dng/dng_timecode.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/dir_list.h"
#include "core/formats/io/file_io.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/partial_file.h"

namespace {

// IFDs reached through pointers are followed this deep (IFD 0 -> Exif ->
// Interoperability needs 2).
constexpr int kMaxIfdDepth = 4;

using namespace tiff_tag;

bool is_ifd_pointer(std::uint16_t tag, std::uint16_t type) {
    return tag == ExifIFD || tag == GPSInfo || tag == InteroperabilityIFD ||
           (type == TIFF_IFD && tag != SubIFDs);
}

// An offset tag and the tag holding the sizes of the blocks it locates.
std::uint16_t size_tag_of(std::uint16_t tag) {
    switch (tag) {
        case StripOffsets:
            return StripByteCounts;
        case TileOffsets:
            return TileByteCounts;
        case JPEGInterchangeFormat:
            return JPEGInterchangeFormatLength;
        default:
            return 0;
    }
}

// Tags describing the image data of the image IFD: written anew.
bool is_image_layout_tag(std::uint16_t tag) {
    switch (tag) {
        case ImageWidth:
        case ImageLength:
        case BitsPerSample:
        case Compression:
        case StripOffsets:
        case RowsPerStrip:
        case StripByteCounts:
        case TileWidth:
        case TileLength:
        case TileOffsets:
        case TileByteCounts:
        case WhiteLevel:
            return true;
        default:
            return false;
    }
}

TiffEntry entry_of(const DngTag &t) {
    TiffEntry e{t.tag, t.type, t.count, {}};
    std::copy(t.value, t.value + 4, e.value);
    return e;
}

int read_ifd(const TiffFile &tf, std::uint32_t offset, bool image, int depth,
             std::vector<std::uint32_t> *visited, std::vector<DngTag> *tags,
             std::uint32_t *subifd_offset, const char *name) {
    tags->clear();
    std::vector<TiffEntry> entries;
    if (tiff_read_ifd(tf, offset, &entries, nullptr) != 0) return DNG_ERR;
    visited->push_back(offset);
    for (const TiffEntry &e : entries) {
        DngTag t;
        t.tag = e.tag;
        t.type = e.type;
        t.count = e.count;
        std::copy(e.value, e.value + 4, t.value);
        // Lists of free space in the source mean nothing in a new file.
        if (e.tag == FreeOffsets || e.tag == FreeByteCounts) continue;
        if (e.tag == SubIFDs) {
            // Rewritten to the one sub-IFD written, or left out: its value is not kept.
            std::vector<std::uint32_t> first;
            if (subifd_offset && (e.type == TIFF_LONG || e.type == TIFF_IFD) &&
                tiff_read_array(tf, e, &first, 1) && !first.empty())
                *subifd_offset = first[0];
            tags->push_back(std::move(t));
            continue;
        }
        if (is_ifd_pointer(e.tag, e.type)) {
            const std::uint32_t child = tiff_load_u32(tf, e.value);
            const bool loop = std::find(visited->begin(), visited->end(), child) != visited->end();
            if (e.count != 1 || depth + 1 >= kMaxIfdDepth || loop ||
                read_ifd(tf, child, false, depth + 1, visited, &t.ifd, nullptr, name) != 0) {
                CG_LOG_WARNING("dng_writer: leaving out tag %u of %s: its IFD cannot be read",
                               static_cast<unsigned>(e.tag), name);
                continue;
            }
            t.is_ifd_pointer = true;
            tags->push_back(std::move(t));
            continue;
        }
        const std::uint64_t n = tiff_entry_bytes(e);
        if (n > 4) {
            if (n > UINT32_MAX || !tiff_read_bytes(tf, e, &t.data)) {
                CG_LOG_WARNING(
                    "dng_writer: leaving out tag %u of %s: its value lies outside the "
                    "file",
                    static_cast<unsigned>(e.tag), name);
                continue;
            }
            t.data_len = static_cast<std::uint32_t>(n);
        }
        tags->push_back(std::move(t));
    }
    // Data blocks of the IFD that is not the raw image (a thumbnail, a preview).
    for (DngTag &t : *tags) {
        const std::uint16_t size_tag = size_tag_of(t.tag);
        if (!size_tag || (image && t.tag != JPEGInterchangeFormat)) continue;
        const auto sizes_it = std::find_if(tags->begin(), tags->end(),
                                           [&](const DngTag &s) { return s.tag == size_tag; });
        std::vector<std::uint32_t> offs, sizes;
        bool ok = sizes_it != tags->end() && tiff_read_array(tf, entry_of(t), &offs) &&
                  tiff_read_array(tf, entry_of(*sizes_it), &sizes) && offs.size() == sizes.size();
        for (std::size_t i = 0; ok && i < offs.size(); ++i) {
            std::vector<std::uint8_t> block;
            const std::uint64_t off = offs[i], len = sizes[i];
            ok = off <= tf.size() && len <= tf.size() - off;
            if (ok) {
                block.resize(static_cast<std::size_t>(len));
                ok = len == 0 || tf.src->read_at(off, block.data(), block.size());
            }
            t.blocks.push_back(std::move(block));
        }
        if (!ok) {
            CG_LOG_WARNING("dng_writer: the data of tag %u in %s lies outside the file",
                           static_cast<unsigned>(t.tag), name);
            return DNG_ERR;
        }
    }
    return 0;
}

std::string parent_folder(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string canonical(const std::string &path) {
    char *p = realpath(path.c_str(), nullptr);
    if (!p) return std::string();
    std::string s(p);
    std::free(p);
    return s;
}

// ---- Writing ----

struct OutTag {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::vector<std::uint8_t> bytes;           // the whole value in the file's byte order
    const std::vector<DngTag> *ifd = nullptr;  // an IFD to write and point at
    const std::vector<std::vector<std::uint8_t>> *blocks = nullptr;  // blocks to write and point at
    bool points_to_subifd = false;
    bool strip_offset = false;
};

struct Ctx {
    bool be;
    std::uint32_t width, height;
    int shift;  // 16 - source bits, 0 for 16-bit sources
    bool has_subifd;
    const std::vector<std::uint8_t> *time_codes;  // IFD 0's, null: the template's
};

OutTag plain(const Ctx &c, std::uint16_t tag, std::uint16_t type, std::uint32_t v) {
    OutTag o{tag, type, 1, {}};
    o.bytes.resize(type == TIFF_SHORT ? 2 : 4);
    if (type == TIFF_SHORT)
        tiff_store_u16(c.be, o.bytes.data(), static_cast<std::uint16_t>(v));
    else
        tiff_store_u32(c.be, o.bytes.data(), v);
    return o;
}

std::vector<std::uint8_t> value_bytes(const DngTag &t) {
    const std::uint64_t n = std::uint64_t{tiff_type_size(t.type)} * t.count;
    if (n <= 4) return std::vector<std::uint8_t>(t.value, t.value + n);
    return t.data;
}

std::uint16_t load16(bool be, const std::uint8_t *p) {
    return be ? be_load_u16(p) : le_load_u16(p);
}
std::uint32_t load32(bool be, const std::uint8_t *p) {
    return be ? be_load_u32(p) : le_load_u32(p);
}

// Black levels scaled with the samples: every value (of a rational the
// numerator) times 2^shift, held within its type instead of wrapping.
void scale_levels(const Ctx &c, std::uint16_t type, std::vector<std::uint8_t> *b) {
    const std::uint32_t size = tiff_type_size(type);
    const std::size_t n = b->size() / size;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t *p = b->data() + i * size;
        switch (type) {
            case TIFF_SHORT: {
                const std::uint32_t v = std::uint32_t{load16(c.be, p)} << c.shift;
                tiff_store_u16(c.be, p,
                               static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)));
                break;
            }
            case TIFF_LONG:
            case TIFF_RATIONAL: {
                const std::uint64_t v = std::uint64_t{load32(c.be, p)} << c.shift;
                tiff_store_u32(c.be, p,
                               static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)));
                break;
            }
            case TIFF_SRATIONAL: {
                const std::int64_t v =
                    static_cast<std::int64_t>(static_cast<std::int32_t>(load32(c.be, p))) *
                    (std::int64_t{1} << c.shift);
                const std::int64_t cl = std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX);
                tiff_store_u32(c.be, p, static_cast<std::uint32_t>(static_cast<std::int32_t>(cl)));
                break;
            }
            default:
                break;  // other types are not level values; kept as stored
        }
    }
}

// A linearization table indexed by the left-justified samples: entry v is
// the source's entry v >> shift, interpolated towards the next for the low
// bits a denoised sample gains, so the samples the source stored map as they
// did. 65535 entries, the most libtiff accepts; the last one (65535) would
// only repeat it, as every value past a table maps to its last entry.
std::vector<std::uint8_t> expand_table(const Ctx &c, const DngTag &t) {
    const std::vector<std::uint8_t> src = value_bytes(t);
    const std::size_t n = src.size() / 2;
    if (t.type != TIFF_SHORT || n == 0) return src;
    // Entries past the source's range are never used by its samples.
    const std::size_t last = std::min(n, std::size_t{1} << (16 - c.shift)) - 1;
    const auto at = [&](std::size_t i) -> std::uint32_t {
        return load16(c.be, src.data() + 2 * std::min(i, last));
    };
    const std::uint32_t one = 1u << c.shift;
    std::vector<std::uint8_t> out(65535 * 2);
    for (std::uint32_t v = 0; v < 65535; ++v) {
        const std::uint32_t i = v >> c.shift, f = v & (one - 1);
        const std::uint32_t y = (at(i) * (one - f) + at(i + 1) * f + one / 2) >> c.shift;
        tiff_store_u16(c.be, out.data() + 2 * v, static_cast<std::uint16_t>(y));
    }
    return out;
}

// The entries written for one source IFD.
std::vector<OutTag> out_tags(const Ctx &c, const std::vector<DngTag> &tags, bool image, bool ifd0) {
    std::vector<OutTag> out;
    const auto find = [&](std::uint16_t tag) {
        return std::find_if(tags.begin(), tags.end(),
                            [&](const DngTag &t) { return t.tag == tag; });
    };
    const bool linearized = image && c.shift > 0 && find(LinearizationTable) != tags.end();
    const bool own_time_codes = ifd0 && c.time_codes;
    if (own_time_codes && !c.time_codes->empty())
        out.push_back({TimeCodes, TIFF_BYTE, static_cast<std::uint32_t>(c.time_codes->size()),
                       *c.time_codes});
    for (const DngTag &t : tags) {
        if (own_time_codes && t.tag == TimeCodes) continue;
        if (t.tag == SubIFDs) {
            // Only IFD 0 keeps it, pointing at the image's sub-IFD; other sub-IFDs
            // (previews) are not written.
            if (ifd0 && c.has_subifd) {
                OutTag o{t.tag, t.type == TIFF_IFD ? TIFF_IFD : TIFF_LONG, 1, {0, 0, 0, 0}};
                o.points_to_subifd = true;
                out.push_back(std::move(o));
            }
            continue;
        }
        if (image && is_image_layout_tag(t.tag)) {
            // The white level moves with the samples, as the black level does;
            // with a linearization table it is of the linear values and stays.
            if (t.tag == WhiteLevel) {
                OutTag o{t.tag, t.type, t.count, value_bytes(t)};
                if (!linearized && c.shift > 0) scale_levels(c, t.type, &o.bytes);
                out.push_back(std::move(o));
            }
            continue;
        }
        OutTag o{t.tag, t.type, t.count, {}};
        if (t.is_ifd_pointer) {
            o.bytes.assign(4, 0);
            o.ifd = &t.ifd;
        } else if (!t.blocks.empty() || (size_tag_of(t.tag) && !image)) {
            // Offsets of copied blocks: LONG, whatever the source used.
            o.type = TIFF_LONG;
            o.count = static_cast<std::uint32_t>(t.blocks.size());
            o.bytes.assign(4 * t.blocks.size(), 0);
            o.blocks = &t.blocks;
        } else {
            o.bytes = value_bytes(t);
            if (image && c.shift > 0 && !linearized &&
                (t.tag == BlackLevel || t.tag == BlackLevelDeltaH || t.tag == BlackLevelDeltaV))
                scale_levels(c, t.type, &o.bytes);
            if (linearized && t.tag == LinearizationTable) {
                o.bytes = expand_table(c, t);
                o.count = static_cast<std::uint32_t>(o.bytes.size() / 2);
            }
        }
        out.push_back(std::move(o));
    }
    if (image) {
        out.push_back(plain(c, ImageWidth, TIFF_LONG, c.width));
        out.push_back(plain(c, ImageLength, TIFF_LONG, c.height));
        out.push_back(plain(c, BitsPerSample, TIFF_SHORT, 16));
        out.push_back(plain(c, Compression, TIFF_SHORT, TIFF_COMPRESSION_NONE));
        OutTag strip = plain(c, StripOffsets, TIFF_LONG, 0);
        strip.strip_offset = true;
        out.push_back(std::move(strip));
        out.push_back(plain(c, RowsPerStrip, TIFF_LONG, c.height));
        out.push_back(plain(c, StripByteCounts, TIFF_LONG,
                            static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                std::uint64_t{2} * c.width * c.height, UINT32_MAX))));
        // Without a WhiteLevel the source's white is the top of its bit depth.
        if (find(WhiteLevel) == tags.end()) {
            const std::uint32_t top = (1u << (16 - c.shift)) - 1;
            out.push_back(plain(c, WhiteLevel, TIFF_LONG, linearized ? top : top << c.shift));
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const OutTag &a, const OutTag &b) { return a.tag < b.tag; });
    return out;
}

// Lays out the header and every IFD with its values and blocks; the image
// follows at an even offset.
class Layout {
  public:
    explicit Layout(const Ctx &c) : c_(c) {
        buf_.resize(8);
        buf_[0] = buf_[1] = c.be ? 'M' : 'I';
        tiff_store_u16(c.be, &buf_[2], 42);
        tiff_store_u32(c.be, &buf_[4], 8);
    }

    // ifds[0] is IFD 0, ifds[1] (when present) the image sub-IFD; IFDs that
    // pointers lead to are queued behind them.
    bool build(std::vector<std::vector<OutTag>> ifds, std::uint64_t image_bytes) {
        queue_ = std::move(ifds);
        for (std::size_t i = 0; i < queue_.size(); ++i) {
            ifd_at_.push_back(buf_.size());
            write_ifd(i);
        }
        for (const Patch &p : ifd_patches_) put32(p.at, ifd_at_[p.index]);
        for (const BlockPatch &p : block_patches_) {
            if (buf_.size() & 1) buf_.push_back(0);
            put32(p.at, buf_.size());
            buf_.insert(buf_.end(), p.block->begin(), p.block->end());
        }
        if (buf_.size() & 1) buf_.push_back(0);
        image_at_ = buf_.size();
        for (std::size_t at : strip_patches_) put32(at, image_at_);
        // Every offset is 32-bit.
        return image_at_ + image_bytes <= UINT32_MAX;
    }
    const std::vector<std::uint8_t> &bytes() const { return buf_; }
    std::uint64_t image_at() const { return image_at_; }

  private:
    struct Patch {
        std::size_t at;
        std::size_t index;
    };
    struct BlockPatch {
        std::size_t at;
        const std::vector<std::uint8_t> *block;
    };

    void put32(std::size_t at, std::uint64_t v) {
        tiff_store_u32(c_.be, &buf_[at],
                       static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)));
    }

    void write_ifd(std::size_t index) {
        const std::vector<OutTag> tags = queue_[index];  // the queue may grow below
        const std::size_t at = buf_.size();
        buf_.resize(at + 2 + 12 * tags.size() + 4, 0);
        tiff_store_u16(c_.be, &buf_[at], static_cast<std::uint16_t>(tags.size()));
        for (std::size_t k = 0; k < tags.size(); ++k) {
            const OutTag &t = tags[k];
            const std::size_t e = at + 2 + 12 * k;
            tiff_store_u16(c_.be, &buf_[e], t.tag);
            tiff_store_u16(c_.be, &buf_[e + 2], t.type);
            tiff_store_u32(c_.be, &buf_[e + 4], t.count);
            std::size_t value_at;
            if (t.bytes.size() <= 4) {
                std::copy(t.bytes.begin(), t.bytes.end(), buf_.begin() + static_cast<long>(e + 8));
                value_at = e + 8;
            } else {
                value_at = buf_.size();
                put32(e + 8, value_at);
                buf_.insert(buf_.end(), t.bytes.begin(), t.bytes.end());
                if (buf_.size() & 1) buf_.push_back(0);
            }
            if (t.points_to_subifd) ifd_patches_.push_back({value_at, 1});
            if (t.strip_offset) strip_patches_.push_back(value_at);
            if (t.ifd) {
                ifd_patches_.push_back({value_at, queue_.size()});
                queue_.push_back(out_tags(c_, *t.ifd, false, false));
            }
            if (t.blocks)
                for (std::size_t b = 0; b < t.blocks->size(); ++b)
                    block_patches_.push_back({value_at + 4 * b, &(*t.blocks)[b]});
        }
        // The next-IFD offset stays 0.
    }

    const Ctx &c_;
    std::vector<std::uint8_t> buf_;
    std::vector<std::vector<OutTag>> queue_;
    std::vector<std::uint64_t> ifd_at_;
    std::vector<Patch> ifd_patches_;
    std::vector<BlockPatch> block_patches_;
    std::vector<std::size_t> strip_patches_;
    std::uint64_t image_at_ = 0;
};

// Rows of the output image: the frame moved back to the source's CFA phase
// (down by dr rows, right by dc columns, the last row and column going round
// to the first, as the reader took them) in the file's byte order.
bool write_samples(OutputFile &out, const std::uint16_t *frame, std::uint32_t w, std::uint32_t h,
                   std::uint32_t dr, std::uint32_t dc, bool be) {
    if (!be && dr == 0 && dc == 0 && std::endian::native == std::endian::little)
        return out.write(frame, std::size_t{w} * h * 2);
    const std::size_t row_bytes = std::size_t{w} * 2;
    const std::size_t rows_per_chunk = std::max<std::size_t>(1, (std::size_t{1} << 20) / row_bytes);
    std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow)
                                              std::uint8_t[rows_per_chunk * row_bytes]);
    if (!chunk) return false;
    for (std::uint32_t r0 = 0; r0 < h; r0 += static_cast<std::uint32_t>(rows_per_chunk)) {
        const std::uint32_t r1 =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(h, r0 + rows_per_chunk));
        for (std::uint32_t r = r0; r < r1; ++r) {
            std::uint8_t *dst = chunk.get() + (r - r0) * row_bytes;
            const std::uint16_t *src = frame + std::size_t{(r + h - dr) % h} * w;
            const auto at = [&](std::uint32_t x) { return src[(x + w - dc) % w]; };
            if (be)
                for (std::uint32_t x = 0; x < w; ++x) be_store_u16(dst + 2 * x, at(x));
            else
                for (std::uint32_t x = 0; x < w; ++x) le_store_u16(dst + 2 * x, at(x));
        }
        if (!out.write(chunk.get(), (r1 - r0) * row_bytes)) return false;
    }
    return true;
}

// True when writing path would replace a source frame: an existing file in
// the source's folder, or the source file itself under another name.
bool would_overwrite_source(const DngTemplate &t, const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    if (st.st_dev == t.source_dev && st.st_ino == t.source_ino) return true;
    return !t.source_folder.empty() && canonical(parent_folder(path)) == t.source_folder;
}

}  // namespace

DngTemplate *dng_template_open(const char *path) {
    if (!path) return nullptr;
    InputFile f;
    if (!f.open(path)) return nullptr;
    TiffFile tf;
    std::uint32_t ifd0 = 0;
    if (tiff_open(f, &tf, &ifd0) != 0) return nullptr;
    // The raw image's IFD by the reader's own rule, so both agree on it.
    DngInfo info;
    if (dng_locate_raw_ifd(tf, ifd0, &info) != 0) return nullptr;
    std::unique_ptr<DngTemplate> t(new (std::nothrow) DngTemplate);
    if (!t) return nullptr;
    t->big_endian = tf.big_endian ? 1 : 0;
    std::vector<std::uint32_t> visited;
    std::uint32_t first_sub = 0;
    if (read_ifd(tf, ifd0, !info.in_sub_ifd, 0, &visited, &t->ifd0_tags, &first_sub, path) != 0)
        return nullptr;
    if (info.in_sub_ifd) {
        if (read_ifd(tf, info.ifd_offset, true, 0, &visited, &t->subifd_tags, nullptr, path) != 0)
            return nullptr;
        t->has_subifd = 1;
        t->image_in_subifd = 1;
    }
    t->ifd0_count = static_cast<std::int32_t>(t->ifd0_tags.size());
    t->subifd_count = static_cast<std::int32_t>(t->subifd_tags.size());
    t->source_path = path;
    t->source_folder = canonical(parent_folder(path));
    struct stat st;
    if (stat(path, &st) == 0) {
        t->source_dev = st.st_dev;
        t->source_ino = st.st_ino;
    }
    return t.release();
}

void dng_template_free(DngTemplate *tmpl) {
    delete tmpl;
}

int dng_write_frame(const DngTemplate *tmpl, const std::uint16_t *frame, int width, int height,
                    const char *path, int bits, int cfa_phase,
                    const std::vector<std::uint8_t> *time_codes) {
    if (!tmpl || !frame || !path || width < 1 || height < 1) return DNG_ERR;
    const std::uint32_t w = static_cast<std::uint32_t>(width);
    const std::uint32_t h = static_cast<std::uint32_t>(height);
    const std::uint64_t image_bytes = std::uint64_t{w} * h * 2;
    if (would_overwrite_source(*tmpl, path)) {
        CG_LOG_ERROR("dng_writer: refusing to overwrite the source frame %s", path);
        return DNG_ERR;
    }
    const Ctx c{.be = tmpl->big_endian != 0,
                .width = w,
                .height = h,
                .shift = bits >= 1 && bits <= 15 ? 16 - bits : 0,
                .has_subifd = tmpl->has_subifd != 0,
                .time_codes = time_codes};
    std::vector<std::vector<OutTag>> ifds;
    ifds.push_back(out_tags(c, tmpl->ifd0_tags, !tmpl->image_in_subifd, true));
    if (tmpl->has_subifd) ifds.push_back(out_tags(c, tmpl->subifd_tags, true, false));
    Layout layout(c);
    if (!layout.build(std::move(ifds), image_bytes)) {
        CG_LOG_ERROR("dng_writer: %ux%u frame too large for a DNG file", w, h);
        return DNG_ERR;
    }
    OutputFile out;
    if (!out.open(path)) return DNG_ERR;
    const std::uint32_t dr = cfa_phase == 2 || cfa_phase == 3;
    const std::uint32_t dc = cfa_phase == 1 || cfa_phase == 3;
    const std::vector<std::uint8_t> &meta = layout.bytes();
    const bool ok = out.write(meta.data(), meta.size()) &&
                    write_samples(out, frame, w, h, std::min(dr, h), std::min(dc, w), c.be);
    if (!out.close() || !ok) {
        // The caller says which frame failed and why.
        const int err = errno;
        partial_file_remove(path);
        errno = err;
        return DNG_ERR;
    }
    return 0;
}
