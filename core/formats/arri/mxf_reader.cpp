#include "core/formats/arri/mxf_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/formats/io/byte_io.h"
#include "core/formats/io/folder_clip.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/reader_source.h"

namespace {

constexpr std::uint8_t kUlPrefix[4] = {0x06, 0x0E, 0x2B, 0x34};
constexpr std::uint8_t kPartitionPack[13] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01,
                                             0x01, 0x0D, 0x01, 0x02, 0x01, 0x01};
constexpr std::uint64_t kResyncWindow = 4096;
constexpr std::uint64_t kPartitionMin = 88;
// Essence containers listed per partition that are read (more are ignored).
constexpr std::uint32_t kMaxContainers = 64;

bool has_ul_prefix(const std::uint8_t *key) {
    return std::memcmp(key, kUlPrefix, 4) == 0;
}

bool is_partition_pack(const std::uint8_t *key) {
    return std::memcmp(key, kPartitionPack, sizeof kPartitionPack) == 0;
}

bool is_fill(const std::uint8_t *key) {
    static constexpr std::uint8_t head[7] = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01};
    static constexpr std::uint8_t tail[5] = {0x03, 0x01, 0x02, 0x10, 0x01};
    return std::memcmp(key, head, 7) == 0 && std::memcmp(key + 8, tail, 5) == 0;
}

bool is_picture_element(const std::uint8_t *key) {
    if (key[4] != 0x01 || key[5] != 0x02 || key[6] != 0x01) return false;
    if (key[8] == 0x0F) return key[9] == 0x01 && key[10] == 0x03 && key[11] == 0x01;
    if (key[8] == 0x0D)
        return key[9] == 0x01 && key[10] == 0x03 && key[11] == 0x01 && key[12] == 0x15;
    return false;
}

// A generic-container essence label whose mapping is a compressed picture
// coding (MPEG-2, DV, JPEG 2000, AVC, VC-3, VC-1, VC-2, ProRes) or encrypted
// essence: its elements hold no plain samples.
bool is_compressed_container(const std::uint8_t *ul) {
    static constexpr std::uint8_t head[7] = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01};
    static constexpr std::uint8_t mid[5] = {0x0D, 0x01, 0x03, 0x01, 0x02};
    if (std::memcmp(ul, head, 7) != 0 || std::memcmp(ul + 8, mid, 5) != 0) return false;
    switch (ul[13]) {
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04:
        case 0x07:
        case 0x08:
        case 0x09:
        case 0x0B:
        case 0x0C:
        case 0x10:
        case 0x11:
        case 0x12:
        case 0x15:
        case 0x1C:
            return true;
        default:
            return false;
    }
}

struct Klv {
    std::uint8_t key[16];
    std::uint64_t value_start;
    std::uint64_t length;
    bool inside;  // the value ends within the source
    std::uint64_t end() const { return value_start + length; }
};

enum class KlvRead { Ok, End, BadLength };

// Key and BER length at pos. Lengths and the value's end are computed without
// wrapping: a value that would run past the source is marked, not trusted.
KlvRead read_klv(const ByteSource &src, std::uint64_t pos, Klv *k) {
    const std::uint64_t size = src.size();
    if (pos > size || size - pos < 17) return KlvRead::End;
    std::uint8_t head[17];
    if (!src.read_at(pos, head, sizeof head)) return KlvRead::End;
    std::memcpy(k->key, head, 16);
    const std::uint8_t b = head[16];
    std::uint64_t len = 0;
    std::uint64_t header = 17;
    if (b < 0x80) {
        len = b;
    } else {
        const unsigned n = b & 0x7F;
        if (n == 0 || n > 8) return KlvRead::BadLength;
        std::uint8_t lb[8];
        if (size - pos - 17 < n || !src.read_at(pos + 17, lb, n)) return KlvRead::End;
        for (unsigned i = 0; i < n; ++i) len = (len << 8) | lb[i];
        if (len >> 63) return KlvRead::BadLength;
        header += n;
    }
    k->value_start = pos + header;
    k->length = len;
    k->inside = k->value_start <= size && len <= size - k->value_start;
    return KlvRead::Ok;
}

// Where the essence after a partition pack begins, by its header and index
// byte counts; 0 when the counts give no usable place. The counts start after
// a KLV fill that may follow the pack, and the target must lie ahead of the
// walk and begin with a key, so a wrong or wrapped count can neither send the
// walk back (a loop) nor skip frames.
std::uint64_t partition_target(const ByteSource &src, const Klv &pack, const std::uint8_t *v) {
    const std::uint32_t kag = be_load_u32(v + 4);
    const std::uint64_t header_bytes = be_load_u64(v + 32);
    const std::uint64_t index_bytes = be_load_u64(v + 40);
    const std::uint32_t body_sid = be_load_u32(v + 60);
    if (body_sid == 0 || header_bytes > UINT64_MAX - index_bytes) return 0;
    const std::uint64_t skip = header_bytes + index_bytes;
    if (skip == 0) return 0;
    std::uint64_t base = pack.end();
    Klv fill;
    if (read_klv(src, base, &fill) == KlvRead::Ok && fill.inside && is_fill(fill.key))
        base = fill.end();
    if (skip > UINT64_MAX - base) return 0;
    std::uint64_t target = base + skip;
    if (kag >= 2) {
        const std::uint64_t rem = target % kag;
        if (rem != 0) {
            if (kag - rem > UINT64_MAX - target) return 0;
            target += kag - rem;
        }
    }
    const std::uint64_t size = src.size();
    std::uint8_t key[4];
    if (target <= pack.end() || target >= size || size - target < 4 ||
        !src.read_at(target, key, 4) || !has_ul_prefix(key))
        return 0;
    return target;
}

// Whether a partition's essence-container batch names a compressed coding.
bool partition_compressed(const ByteSource &src, const Klv &pack, const std::uint8_t *v) {
    const std::uint32_t count = std::min(be_load_u32(v + 80), kMaxContainers);
    const std::uint32_t item = be_load_u32(v + 84);
    if (item < 16) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = kPartitionMin + std::uint64_t{i} * item;
        if (at > pack.length || pack.length - at < 16) break;
        std::uint8_t ul[16];
        if (!src.read_at(pack.value_start + at, ul, 16)) break;
        if (is_compressed_container(ul)) return true;
    }
    return false;
}

// From pos + 1 up to 4096 bytes ahead (but not past size - 16), the next
// place that begins with the key prefix; 0 when there is none.
std::uint64_t resync(const ByteSource &src, std::uint64_t pos) {
    const std::uint64_t size = src.size();
    if (size < 16) return 0;
    const std::uint64_t last = std::min(pos + kResyncWindow, size - 16);
    if (last < pos + 1) return 0;
    std::vector<std::uint8_t> win(static_cast<std::size_t>(last - pos + 3));
    if (!src.read_at(pos + 1, win.data(), win.size())) return 0;
    const auto it = std::search(win.begin(), win.end(), std::begin(kUlPrefix), std::end(kUlPrefix));
    if (it == win.end()) return 0;
    return pos + 1 + static_cast<std::uint64_t>(it - win.begin());
}

// The next place at or after from where the 16-byte key lies; 0 when the
// source holds it no more. Read in blocks, so a clip of any length is
// searched in bounded memory.
std::uint64_t find_key(const ByteSource &src, std::uint64_t from, const std::uint8_t *key) {
    constexpr std::uint64_t kBlock = 1 << 20;
    const std::uint64_t size = src.size();
    std::vector<std::uint8_t> buf;
    for (std::uint64_t at = from; at < size && size - at >= 16; at += kBlock) {
        const std::uint64_t n = std::min<std::uint64_t>(kBlock + 15, size - at);
        buf.resize(static_cast<std::size_t>(n));
        if (!src.read_at(at, buf.data(), buf.size())) return 0;
        const auto it = std::search(buf.begin(), buf.end(), key, key + 16);
        if (it != buf.end()) return at + static_cast<std::uint64_t>(it - buf.begin());
    }
    return 0;
}

void advice(const char *path) {
    CG_LOG_ERROR("mxf_reader: no uncompressed ARRIRAW frames in %s", path);
    CG_LOG_ERROR("mxf_reader: This MXF likely uses Codex HDE compression (lossless, proprietary).");
    CG_LOG_ERROR(
        "mxf_reader: Use DaVinci Resolve to transcode to ARRIRAW (.ari) or CinemaDNG "
        "(.dng) first.");
}

// Local sets of the header metadata: 2-byte tags and lengths.
bool is_local_set(const std::uint8_t *key) {
    static constexpr std::uint8_t head[14] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01,
                                              0x01, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01};
    return std::memcmp(key, head, sizeof head) == 0 && key[15] == 0x00;
}

// The value of a local tag in a set's value: 2-byte tags and lengths. Null
// when the tag is absent or its length is not len.
const std::uint8_t *set_item(const std::vector<std::uint8_t> &v, std::uint16_t tag,
                             std::size_t len) {
    for (std::size_t p = 0; v.size() >= 4 && p <= v.size() - 4;) {
        const std::uint16_t t = be_load_u16(&v[p]);
        const std::size_t n = be_load_u16(&v[p + 2]);
        p += 4;
        if (n > v.size() - p) break;
        if (t == tag) return n == len ? &v[p] : nullptr;
        p += n;
    }
    return nullptr;
}

// The rational of a local tag; 0 when the tag is absent or the rational is
// not a frame rate (non-positive, or above 1000).
double set_rational(const std::vector<std::uint8_t> &v, std::uint16_t tag) {
    const std::uint8_t *r = set_item(v, tag, 8);
    if (!r) return 0;
    const auto num = static_cast<std::int32_t>(be_load_u32(r));
    const auto den = static_cast<std::int32_t>(be_load_u32(r + 4));
    if (num <= 0 || den <= 0) return 0;
    const double rate = static_cast<double>(num) / den;
    return rate <= 1000.0 ? rate : 0;
}

// A 64-bit count of a local tag; 0 when absent or not positive.
std::int64_t set_count(const std::vector<std::uint8_t> &v, std::uint16_t tag) {
    const std::uint8_t *c = set_item(v, tag, 8);
    const auto n = c ? static_cast<std::int64_t>(be_load_u64(c)) : 0;
    return n > 0 ? n : 0;
}

bool is_index_segment(const std::uint8_t *key) {
    static constexpr std::uint8_t head[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01,
                                              0x0D, 0x01, 0x02, 0x01, 0x01, 0x10, 0x01, 0x00};
    return std::memcmp(key, head, sizeof head) == 0;
}

constexpr std::uint16_t kSampleRateTag = 0x3001;
constexpr std::uint16_t kContainerDurationTag = 0x3002;
constexpr std::uint16_t kEditRateTag = 0x4B01;
constexpr std::uint16_t kIndexStartTag = 0x3F0C;
constexpr std::uint16_t kIndexDurationTag = 0x3F0D;
constexpr std::uint64_t kMaxSetBytes = 65536;
constexpr int kMaxMetadataItems = 100000;

}  // namespace

MxfHeaderFacts mxf_header_facts(const ByteSource &src, std::uint64_t first_frame) {
    MxfHeaderFacts facts;
    double track_rate = 0;
    std::int64_t indexed = 0;
    std::uint64_t pos = 0;
    try {
        for (int i = 0; i < kMaxMetadataItems && pos < first_frame; ++i) {
            Klv k;
            if (read_klv(src, pos, &k) != KlvRead::Ok || !has_ul_prefix(k.key) || !k.inside) break;
            pos = k.end();
            // Generic, CDCI and RGBA picture descriptors; timeline tracks.
            const std::uint8_t kind = k.key[14];
            const bool descriptor =
                is_local_set(k.key) && (kind == 0x27 || kind == 0x28 || kind == 0x29);
            const bool track = is_local_set(k.key) && kind == 0x3B;
            const bool index = is_index_segment(k.key);
            if (!(descriptor || track || index) || k.length > kMaxSetBytes) continue;
            std::vector<std::uint8_t> v(static_cast<std::size_t>(k.length));
            if (!src.read_at(k.value_start, v.data(), v.size())) break;
            if (descriptor) {
                if (facts.rate == 0) facts.rate = set_rational(v, kSampleRateTag);
                if (facts.duration == 0) facts.duration = set_count(v, kContainerDurationTag);
            } else if (track) {
                if (track_rate == 0) track_rate = set_rational(v, kEditRateTag);
            } else {
                const std::int64_t start = set_count(v, kIndexStartTag);
                const std::int64_t n = set_count(v, kIndexDurationTag);
                if (n > 0 && start <= INT64_MAX - n) indexed = std::max(indexed, start + n);
            }
        }
    } catch (const std::bad_alloc &) {
    }
    if (facts.rate == 0) facts.rate = track_rate;
    if (facts.duration == 0) facts.duration = indexed;
    return facts;
}

void mxf_scan(const ByteSource &src, MxfScan *scan) {
    *scan = MxfScan{};
    const std::uint64_t size = src.size();
    std::uint64_t pos = 0;
    bool compressed = false;
    // The last picture element: its key and where its value starts, so a walk
    // that an element's wrong length threw off finds the next frame by key.
    std::uint8_t element_key[16];
    std::uint64_t element_start = 0;
    std::uint64_t element_end = 0;
    bool element_listed = false;
    // The next place of the element's key after its start. A search is
    // reused while it still answers (the same key, and a place past the
    // element's start, or none after an earlier start): junk after the
    // elements of a clip must not search the rest of it again and again.
    std::uint8_t searched_key[16] = {};
    std::uint64_t searched_from = 0;
    std::uint64_t key_found = 0;
    // Where the walk last jumped to a frame key; it only jumps further on.
    std::uint64_t last_key_jump = 0;
    // Listed elements with an "ARRI" header, and those (whole) without one.
    std::uint64_t marked = 0;
    std::vector<std::size_t> unmarked;
    try {
        // Every step moves pos forward, or to a frame key past every earlier
        // such jump: the walk ends.
        while (size > 20 && pos < size - 20) {
            Klv k;
            const KlvRead r = read_klv(src, pos, &k);
            if (r == KlvRead::End) break;
            if (!has_ul_prefix(k.key)) {
                const bool answered = searched_from > 0 && searched_from <= element_start + 1 &&
                                      (key_found == 0 || key_found > element_start) &&
                                      std::memcmp(searched_key, element_key, 16) == 0;
                if (element_start && !answered) {
                    key_found = find_key(src, element_start + 1, element_key);
                    searched_from = element_start + 1;
                    std::memcpy(searched_key, element_key, 16);
                }
                std::uint64_t found = key_found > last_key_jump ? key_found : 0;
                if (found > 0) {
                    last_key_jump = found;
                    if (found < element_end && element_listed) {
                        // The element's length ran into the next frame: it ends there.
                        scan->sizes.back() = found - element_start;
                        ++scan->resized;
                    }
                }
                if (found == 0) found = resync(src, pos);
                if (found == 0) break;
                pos = found;
                continue;
            }
            if (r == KlvRead::BadLength) {
                ++pos;
                continue;
            }
            if (is_partition_pack(k.key) && k.key[13] == 0x04) scan->footer = true;
            if (is_partition_pack(k.key) && k.inside && k.length >= kPartitionMin) {
                std::uint8_t v[kPartitionMin];
                if (!src.read_at(k.value_start, v, sizeof v)) break;
                compressed = partition_compressed(src, k, v);
                if (const std::uint64_t target = partition_target(src, k, v)) {
                    pos = target;
                    continue;
                }
            } else if (is_picture_element(k.key) && k.value_start > element_start) {
                std::uint8_t magic[4] = {};
                const std::uint64_t present = k.value_start < size ? size - k.value_start : 0;
                const bool has_magic = present >= 4 && src.read_at(k.value_start, magic, 4) &&
                                       std::memcmp(magic, "ARRI", 4) == 0;
                // A frame the file ends inside is listed all the same: it is
                // passed over when read, and the clip keeps its place. So is
                // a whole element whose header lost its "ARRI": among
                // ARRIRAW frames it is a damaged one, not another coding.
                const bool arri = k.inside ? k.length > kAriHeaderBytes : has_magic || present < 4;
                element_listed = arri && !compressed;
                if (element_listed) {
                    if (has_magic)
                        ++marked;
                    else if (k.inside)
                        unmarked.push_back(scan->offsets.size());
                    scan->offsets.push_back(static_cast<std::int64_t>(k.value_start));
                    scan->sizes.push_back(k.length);
                } else if (k.inside) {
                    ++scan->refused;
                }
                std::memcpy(element_key, k.key, 16);
                element_start = k.value_start;
                element_end = k.inside ? k.end() : size;
                if (!k.inside) {
                    scan->cut_size = k.length;
                    scan->cut_present = present;
                    scan->cut_listed = element_listed;
                }
            }
            if (!k.inside) break;
            pos = k.end();
        }
        // Without a single "ARRI" header the elements hold another coding.
        if (marked == 0 && !unmarked.empty()) {
            std::size_t kept = 0, u = 0;
            for (std::size_t i = 0; i < scan->offsets.size(); ++i) {
                if (u < unmarked.size() && unmarked[u] == i) {
                    ++u;
                    continue;
                }
                scan->offsets[kept] = scan->offsets[i];
                scan->sizes[kept++] = scan->sizes[i];
            }
            scan->offsets.resize(kept);
            scan->sizes.resize(kept);
            scan->refused += static_cast<std::uint32_t>(unmarked.size());
        }
    } catch (const std::bad_alloc &) {
        // Tables that cannot grow: the file counts as having no frames.
        scan->offsets.clear();
        scan->sizes.clear();
    }
}

std::int32_t mxf_reader_open(MxfReader *reader, const char *path) {
    *reader = MxfReader{};
    if (!path) return ARRI_ERR;
    reader->path = path;
    if (!reader->file.open(reader->path)) {
        CG_LOG_ERROR("mxf_reader: cannot open %s", path);
        *reader = MxfReader{};
        return ARRI_ERR;
    }
    CG_LOG_INFO("mxf_reader: scanning %s (%.1f MB)...", path,
                static_cast<double>(reader->file.size()) / 1048576.0);
    MxfScan scan;
    mxf_scan(reader->file, &scan);
    if (scan.refused > 0)
        CG_LOG_ERROR("mxf_reader: refused %u picture elements that are not uncompressed ARRIRAW",
                     scan.refused);
    if (scan.offsets.empty()) {
        advice(path);
        mxf_reader_close(reader);
        return ARRI_ERR_FORMAT;
    }
    if (scan.resized > 0)
        CG_LOG_WARNING(
            "mxf_reader: %s: %u frame elements say more bytes than they hold before the "
            "next frame; each is read up to it",
            path, scan.resized);
    if (scan.cut_size == 0 && !scan.footer)
        CG_LOG_WARNING(
            "mxf_reader: %s has no footer partition: the recording may have been cut "
            "short after its frame %zu",
            path, scan.offsets.size());
    if (scan.cut_size > 0)
        CG_LOG_WARNING(
            "mxf_reader: %s ends inside frame %zu (%llu of its %llu bytes are in the "
            "file); the %zu frames before it are read",
            path, scan.offsets.size() + (scan.cut_listed ? 0 : 1),
            static_cast<unsigned long long>(scan.cut_present),
            static_cast<unsigned long long>(scan.cut_size),
            scan.offsets.size() - (scan.cut_listed ? 1 : 0));
    reader->offsets = std::move(scan.offsets);
    reader->sizes = std::move(scan.sizes);

    // The clip's shape comes from the frames that read, as for a folder of
    // frame files: a damaged first header costs that frame, not the clip.
    struct Shape {
        std::uint32_t width, height, bits;
        bool operator==(const Shape &) const = default;
    };
    const auto header_of = [reader](std::size_t i, AriHeader *h) {
        std::uint8_t raw[kAriHeaderBytes];
        return reader->file.read_at(static_cast<std::uint64_t>(reader->offsets[i]), raw,
                                    sizeof raw) &&
               ari_parse_header(raw, h) == 0;
    };
    const long ref =
        folder_reference_frame<Shape>(reader->offsets.size(), [&](std::size_t i, Shape *shape) {
            AriHeader h;
            std::uint64_t n = 0;
            if (!header_of(i, &h) || ari_data_extent(&h, reader->sizes[i], &n) != 0) return false;
            *shape = Shape{h.width, h.height, h.bit_depth};
            return true;
        });
    AriHeader &h = reader->first;
    if (ref < 0) {
        std::uint64_t n = 0;
        if (header_of(0, &h) && ari_data_extent(&h, reader->sizes[0], &n) != 0) {
            // Less image data than the samples need: coded essence behind an
            // ARRIRAW header.
            CG_LOG_ERROR(
                "mxf_reader: the first frame's image data does not hold %ux%u %u-bit "
                "samples",
                h.width, h.height, h.bit_depth);
            advice(path);
        } else {
            CG_LOG_ERROR(
                "mxf_reader: cannot read %s: none of its first %zu frames has an ARRI "
                "header that can be read",
                path, std::min(reader->offsets.size(), kFolderShapeTries));
        }
        mxf_reader_close(reader);
        return ARRI_ERR_FORMAT;
    }
    header_of(static_cast<std::size_t>(ref), &h);
    reader->frame_count = static_cast<std::int32_t>(
        std::min<std::size_t>(reader->offsets.size(), static_cast<std::size_t>(INT32_MAX)));
    reader->width = static_cast<std::int32_t>(h.width);
    reader->height = static_cast<std::int32_t>(h.height);
    reader->bit_depth = static_cast<std::int32_t>(h.bit_depth);
    const MxfHeaderFacts facts =
        mxf_header_facts(reader->file, static_cast<std::uint64_t>(reader->offsets[0]));
    reader->fps = facts.rate;
    if (facts.duration > reader->frame_count) {
        reader->missing_frames = static_cast<std::uint32_t>(
            std::min<std::int64_t>(facts.duration - reader->frame_count, INT32_MAX));
        CG_LOG_WARNING(
            "mxf_reader: %s lists %lld frames but the file ends after %d: the last %u "
            "are missing",
            path, static_cast<long long>(facts.duration), reader->frame_count,
            reader->missing_frames);
    }
    reader->next_frame = 0;
    ari_report_clip("mxf_reader", "", reader->frame_count, &h);
    return 0;
}

std::int32_t mxf_reader_read_frame(MxfReader *reader, std::uint16_t *out) {
    if (!reader || !out || !reader->file.is_open() || reader->next_frame < 0 ||
        reader->next_frame >= reader->frame_count)
        return ARRI_ERR;
    const auto i = static_cast<std::size_t>(reader->next_frame);
    const auto offset = static_cast<std::uint64_t>(reader->offsets[i]);
    const std::uint64_t element = reader->sizes[i];
    std::uint8_t raw[kAriHeaderBytes];
    AriHeader h;
    if (!reader->file.read_at(offset, raw, sizeof raw) || ari_parse_header(raw, &h) != 0) {
        CG_LOG_ERROR("mxf_reader: frame %d: cannot read its ARRI header", reader->next_frame);
        ++reader->next_frame;
        return FRAME_SOURCE_BAD_FRAME;
    }
    // Every frame is unpacked by its own header, which must describe the
    // clip's frame size: a larger one would run past the caller's buffer.
    if (h.width != reader->first.width || h.height != reader->first.height) {
        CG_LOG_ERROR("mxf_reader: frame %d is %ux%u, the clip is %ux%u", reader->next_frame,
                     h.width, h.height, reader->first.width, reader->first.height);
        ++reader->next_frame;
        return FRAME_SOURCE_BAD_FRAME;
    }
    std::uint64_t n = 0;
    if (ari_data_extent(&h, element, &n) != 0) {
        CG_LOG_ERROR(
            "mxf_reader: frame %d: image data does not fit its element or is not "
            "uncompressed",
            reader->next_frame);
        ++reader->next_frame;
        return FRAME_SOURCE_BAD_FRAME;
    }
    h.mosaic = reader->first.mosaic;
    if (!reader->file.read_vec(offset + h.data_offset, n, &reader->buf) ||
        ari_unpack_rggb(reader->buf.data(), reader->buf.size(), &h, out, reader->width) != 0) {
        CG_LOG_ERROR("mxf_reader: frame %d: short read", reader->next_frame);
        ++reader->next_frame;
        return FRAME_SOURCE_BAD_FRAME;
    }
    ++reader->next_frame;
    return 0;
}

void mxf_reader_close(MxfReader *reader) {
    if (!reader) return;
    reader->file.close();
    reader->offsets = {};
    reader->sizes = {};
    reader->buf = {};
    reader->frame_count = 0;
    reader->next_frame = 0;
}

std::int32_t mxf_probe_frame_count(const char *path) {
    MxfReader reader;
    if (mxf_reader_open(&reader, path) != 0) return ARRI_ERR;
    const std::int32_t n = reader.frame_count;
    mxf_reader_close(&reader);
    return n;
}

std::int32_t mxf_probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height) {
    MxfReader reader;
    if (mxf_reader_open(&reader, path) != 0) return ARRI_ERR;
    if (width) *width = static_cast<std::uint32_t>(reader.width);
    if (height) *height = static_cast<std::uint32_t>(reader.height);
    mxf_reader_close(&reader);
    return 0;
}

namespace {

void mxf_source_meta(const MxfReader &r, SourceMeta *m) {
    ari_header_meta(r.first, m);
    m->fps = r.fps;
}

}  // namespace

std::int32_t frame_source_open_mxf(FrameSource *src, const char *path) {
    using Source =
        ReaderSource<InPlaceReader<MxfReader, mxf_reader_open, mxf_reader_read_frame,
                                   mxf_reader_close, seek_next_frame<MxfReader>, mxf_source_meta>>;
    return Source::open(src, path);
}
