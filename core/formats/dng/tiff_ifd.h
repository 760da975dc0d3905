// TIFF structure shared by the DNG reader and writer: the header, IFD entries
// and their values, every read checked against the file size with 64-bit
// arithmetic.
#pragma once

#include <cstdint>
#include <vector>

#include "core/formats/dng/dng_result.h"
#include "core/formats/dng/tiff_tags.h"
#include "core/formats/io/file_io.h"

// Field types.
inline constexpr std::uint16_t TIFF_BYTE = 1;
inline constexpr std::uint16_t TIFF_ASCII = 2;
inline constexpr std::uint16_t TIFF_SHORT = 3;
inline constexpr std::uint16_t TIFF_LONG = 4;
inline constexpr std::uint16_t TIFF_RATIONAL = 5;
inline constexpr std::uint16_t TIFF_SBYTE = 6;
inline constexpr std::uint16_t TIFF_UNDEFINED = 7;
inline constexpr std::uint16_t TIFF_SSHORT = 8;
inline constexpr std::uint16_t TIFF_SLONG = 9;
inline constexpr std::uint16_t TIFF_SRATIONAL = 10;
inline constexpr std::uint16_t TIFF_FLOAT = 11;
inline constexpr std::uint16_t TIFF_DOUBLE = 12;
inline constexpr std::uint16_t TIFF_IFD = 13;

// More entries than any real IFD holds: such a count means a damaged file.
inline constexpr std::uint32_t kTiffMaxEntries = 500;

struct TiffFile {
    const ByteSource *src = nullptr;
    bool big_endian = false;
    std::uint64_t size() const { return src ? src->size() : 0; }
};

// One 12-byte IFD entry; value holds the 4 value bytes as stored (the inline
// value or the offset of an out-of-line one).
struct TiffEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint8_t value[4];
};

// Reads the 8-byte header ("II" or "MM", 42, IFD 0 offset); -1 when it is not one.
int tiff_open(const ByteSource &src, TiffFile *tf, std::uint32_t *ifd0_offset);

// Numbers in the file's byte order; 0 when the read fails.
std::uint32_t tiff_read_u32(const TiffFile &tf, std::uint64_t off);
std::uint16_t tiff_load_u16(const TiffFile &tf, const std::uint8_t *p);
std::uint32_t tiff_load_u32(const TiffFile &tf, const std::uint8_t *p);
void tiff_store_u16(bool big_endian, std::uint8_t *p, std::uint16_t v);
void tiff_store_u32(bool big_endian, std::uint8_t *p, std::uint32_t v);

// Bytes per value of a TIFF type (unknown types count 1).
std::uint32_t tiff_type_size(std::uint16_t type);
// The size of an entry's value in bytes, in 64 bits.
std::uint64_t tiff_entry_bytes(const TiffEntry &e);
inline bool tiff_entry_inline(const TiffEntry &e) {
    return tiff_entry_bytes(e) <= 4;
}

// The entries of the IFD at offset (count 1 .. kTiffMaxEntries, all inside the
// file); next_ifd (may be null) gets the offset of the following IFD, 0 when
// it cannot be read. -1 on a bad IFD.
int tiff_read_ifd(const TiffFile &tf, std::uint64_t offset, std::vector<TiffEntry> *entries,
                  std::uint32_t *next_ifd);

// The raw bytes of an entry's value (inline or out of line), checked against
// the file size; false when they lie outside the file.
bool tiff_read_bytes(const TiffFile &tf, const TiffEntry &e, std::vector<std::uint8_t> *out);

// The first value of a BYTE, SHORT, LONG or IFD entry; for any other type the
// entry's 32-bit value word. 0 when an out-of-line value cannot be read.
std::uint32_t tiff_read_value(const TiffFile &tf, const TiffEntry &e);

// Every value of an integer entry (BYTE, SHORT, LONG, IFD; others read as
// LONG), at most max_count of them; false when they lie outside the file.
bool tiff_read_array(const TiffFile &tf, const TiffEntry &e, std::vector<std::uint32_t> *out,
                     std::uint32_t max_count = UINT32_MAX);

// Numerator and denominator pairs of a RATIONAL or SRATIONAL entry.
bool tiff_read_rationals(const TiffFile &tf, const TiffEntry &e, std::vector<std::uint32_t> *pairs,
                         std::uint32_t max_count);
