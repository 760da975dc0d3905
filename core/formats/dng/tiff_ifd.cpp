/*
 * Parses the TIFF structure of a file in either byte order. tiff_open checks the header and fills
 * a TiffFile, whose source pointer and byte-order flag the reading functions depend on.
 * tiff_read_ifd turns an offset into a list of entries, and the value readers then fetch what an
 * entry holds, from its own four bytes or from the offset stored in them. Damaged input is
 * reported through DNG_ERR, false or 0.
 */
#include "core/formats/dng/tiff_ifd.h"

#include <algorithm>

#include "core/formats/io/byte_io.h"

int tiff_open(const ByteSource &src, TiffFile *tf, std::uint32_t *ifd0_offset) {
    std::uint8_t h[8];
    if (!src.read_at(0, h, sizeof h)) return DNG_ERR;
    bool be;
    if (h[0] == 'I' && h[1] == 'I')
        be = false;
    else if (h[0] == 'M' && h[1] == 'M')
        be = true;
    else
        return DNG_ERR;
    // Both fields are set before the 42 is checked because tiff_load_u16 takes the byte order from
    // tf, so a failed check leaves tf filled in. Only the address of src is kept: the source must
    // outlive tf.
    tf->src = &src;
    tf->big_endian = be;
    if (tiff_load_u16(*tf, h + 2) != 42) return DNG_ERR;
    *ifd0_offset = tiff_load_u32(*tf, h + 4);
    return 0;
}

std::uint16_t tiff_load_u16(const TiffFile &tf, const std::uint8_t *p) {
    return tf.big_endian ? be_load_u16(p) : le_load_u16(p);
}
std::uint32_t tiff_load_u32(const TiffFile &tf, const std::uint8_t *p) {
    return tf.big_endian ? be_load_u32(p) : le_load_u32(p);
}
void tiff_store_u16(bool big_endian, std::uint8_t *p, std::uint16_t v) {
    big_endian ? be_store_u16(p, v) : le_store_u16(p, v);
}
void tiff_store_u32(bool big_endian, std::uint8_t *p, std::uint32_t v) {
    big_endian ? be_store_u32(p, v) : le_store_u32(p, v);
}

std::uint32_t tiff_read_u32(const TiffFile &tf, std::uint64_t off) {
    std::uint8_t b[4];
    if (!tf.src || !tf.src->read_at(off, b, 4)) return 0;
    return tiff_load_u32(tf, b);
}

std::uint32_t tiff_type_size(std::uint16_t type) {
    switch (type) {
        case TIFF_SHORT:
        case TIFF_SSHORT:
            return 2;
        case TIFF_LONG:
        case TIFF_SLONG:
        case TIFF_FLOAT:
        case TIFF_IFD:
            return 4;
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
        case TIFF_DOUBLE:
            return 8;
        default:  // BYTE, ASCII, SBYTE, UNDEFINED and unknown types
            return 1;
    }
}

std::uint64_t tiff_entry_bytes(const TiffEntry &e) {
    return std::uint64_t{tiff_type_size(e.type)} * e.count;
}

int tiff_read_ifd(const TiffFile &tf, std::uint64_t offset, std::vector<TiffEntry> *entries,
                  std::uint32_t *next_ifd) {
    entries->clear();
    if (next_ifd) *next_ifd = 0;
    if (!tf.src || offset == 0) return DNG_ERR;
    std::uint8_t cb[2];
    if (!tf.src->read_at(offset, cb, 2)) return DNG_ERR;
    const std::uint32_t n = tiff_load_u16(tf, cb);
    // The cap holds the next read to 500 * 12 = 6000 bytes whatever a damaged count says. entries
    // is filled only after that read succeeds, so an error leaves it empty.
    if (n == 0 || n > kTiffMaxEntries) return DNG_ERR;
    std::vector<std::uint8_t> raw;
    raw.resize(std::size_t{n} * 12);
    if (!tf.src->read_at(offset + 2, raw.data(), raw.size())) return DNG_ERR;
    entries->resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t *p = raw.data() + std::size_t{i} * 12;
        TiffEntry &e = (*entries)[i];
        e.tag = tiff_load_u16(tf, p);
        e.type = tiff_load_u16(tf, p + 2);
        e.count = tiff_load_u32(tf, p + 4);
        std::copy(p + 8, p + 12, e.value);
    }
    // The link follows the last entry: for 3 entries at offset 8 it lies at 8 + 2 + 36 = 46. If it
    // cannot be read it becomes 0 and the IFD is still accepted.
    if (next_ifd) *next_ifd = tiff_read_u32(tf, offset + 2 + std::uint64_t{n} * 12);
    return 0;
}

bool tiff_read_bytes(const TiffFile &tf, const TiffEntry &e, std::vector<std::uint8_t> *out) {
    const std::uint64_t n = tiff_entry_bytes(e);
    // Two SHORTs make 4 bytes and sit in the entry itself; three make 6, and value is then a file
    // offset.
    if (n <= 4) {
        out->assign(e.value, e.value + n);
        return true;
    }
    const std::uint64_t off = tiff_load_u32(tf, e.value);
    // off is compared first so that the subtraction cannot wrap. The check precedes the resize, so
    // a count larger than the file allocates nothing.
    if (!tf.src || off > tf.size() || n > tf.size() - off) return false;
    out->resize(static_cast<std::size_t>(n));
    return tf.src->read_at(off, out->data(), out->size());
}

namespace {

// Reads the first n values' bytes of an entry whose values are size bytes each.
bool read_prefix(const TiffFile &tf, const TiffEntry &e, std::uint32_t size, std::uint32_t n,
                 std::vector<std::uint8_t> *bytes) {
    // The full count decides where the values live, not n: the first of three SHORTs is still out
    // of line, since all three take 6 bytes. n must not exceed e.count, or the copy would run past
    // value.
    if (std::uint64_t{size} * e.count <= 4) {
        bytes->assign(e.value, e.value + std::uint64_t{size} * n);
        return true;
    }
    // Out of line: the values start at the offset whatever the prefix length.
    const std::uint64_t off = tiff_load_u32(tf, e.value);
    const std::uint64_t len = std::uint64_t{size} * n;
    if (!tf.src || off > tf.size() || len > tf.size() - off) return false;
    bytes->resize(static_cast<std::size_t>(len));
    return len == 0 || tf.src->read_at(off, bytes->data(), bytes->size());
}

}  // namespace

std::uint32_t tiff_read_value(const TiffFile &tf, const TiffEntry &e) {
    if (e.count == 0) return 0;
    std::vector<std::uint32_t> v;
    switch (e.type) {
        case TIFF_BYTE:
        case TIFF_SHORT:
        case TIFF_LONG:
        case TIFF_IFD:
            if (!tiff_read_array(tf, e, &v, 1) || v.empty()) return 0;
            return v[0];
        default:
            // For a RATIONAL this word is the offset of the value, not the value itself.
            return tiff_load_u32(tf, e.value);
    }
}

bool tiff_read_array(const TiffFile &tf, const TiffEntry &e, std::vector<std::uint32_t> *out,
                     std::uint32_t max_count) {
    out->clear();
    // BYTE-sized and SHORT-sized types by their size; everything else as LONG.
    const std::uint32_t ts = tiff_type_size(e.type);
    const std::uint32_t size = ts == 1 ? 1 : ts == 2 ? 2 : 4;
    const std::uint32_t n = std::min(e.count, max_count);
    std::vector<std::uint8_t> bytes;
    if (!read_prefix(tf, e, size, n, &bytes)) return false;
    out->resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t *p = bytes.data() + std::size_t{i} * size;
        (*out)[i] = size == 1 ? *p : size == 2 ? tiff_load_u16(tf, p) : tiff_load_u32(tf, p);
    }
    return true;
}

bool tiff_read_rationals(const TiffFile &tf, const TiffEntry &e, std::vector<std::uint32_t> *pairs,
                         std::uint32_t max_count) {
    pairs->clear();
    if (e.type != TIFF_RATIONAL && e.type != TIFF_SRATIONAL) return false;
    const std::uint32_t n = std::min(e.count, max_count);
    std::vector<std::uint8_t> bytes;
    if (!read_prefix(tf, e, 8, n, &bytes)) return false;
    pairs->resize(std::size_t{n} * 2);
    // Even indices get numerators, odd ones denominators: two rationals give four words, at bytes
    // 0, 4, 8 and 12. SRATIONAL words keep their bit pattern, so a caller has to reinterpret them
    // as signed.
    for (std::size_t i = 0; i < pairs->size(); ++i) (*pairs)[i] = tiff_load_u32(tf, &bytes[i * 4]);
    return true;
}
