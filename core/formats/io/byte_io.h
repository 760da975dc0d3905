// Endian loads and stores, and bounds-checked byte readers and writers shared
// by every format module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

inline std::uint16_t be_load_u16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t be_load_u32(const std::uint8_t *p) {
    // Widening comes before the shift: as a plain int, a first byte of 0x80 or more shifted by 24
    // would reach the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
inline std::uint64_t be_load_u64(const std::uint8_t *p) {
    return (std::uint64_t{be_load_u32(p)} << 32) | be_load_u32(p + 4);
}
inline std::uint16_t le_load_u16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le_load_u32(const std::uint8_t *p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t le_load_u64(const std::uint8_t *p) {
    return std::uint64_t{le_load_u32(p)} | (std::uint64_t{le_load_u32(p + 4)} << 32);
}
inline void be_store_u16(std::uint8_t *p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void be_store_u32(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void be_store_u64(std::uint8_t *p, std::uint64_t v) {
    be_store_u32(p, static_cast<std::uint32_t>(v >> 32));
    be_store_u32(p + 4, static_cast<std::uint32_t>(v));
}
inline void le_store_u16(std::uint8_t *p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void le_store_u32(std::uint8_t *p, std::uint32_t v) {
    // The low half goes first: 0x11223344 is stored as 44 33 22 11.
    le_store_u16(p, static_cast<std::uint16_t>(v));
    le_store_u16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void le_store_u64(std::uint8_t *p, std::uint64_t v) {
    le_store_u32(p, static_cast<std::uint32_t>(v));
    le_store_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// The four-character code of a QuickTime/MXF/... tag as a big-endian word.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
    // The array of 5 includes the terminating zero, so a string literal must have exactly four
    // characters. Going through uint8_t keeps a character above 0x7F from sign-extending over the
    // others: fourcc("moov") is 0x6D6F6F76.
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// Reads fields from a byte span. A read past the end returns 0 and sets a
// sticky error flag, so a parser checks ok() once after a group of reads.
class ByteReader {
  public:
    ByteReader() = default;
    ByteReader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    // The reader only borrows the bytes, so they must outlive it and the pointers take() gives
    // out.
    explicit ByteReader(std::span<const std::uint8_t> s) : data_(s.data()), size_(s.size()) {}

    bool ok() const { return !error_; }
    std::size_t pos() const { return pos_; }
    std::size_t size() const { return size_; }
    std::size_t remaining() const { return pos_ <= size_ ? size_ - pos_ : 0; }
    const std::uint8_t *data() const { return data_; }
    const std::uint8_t *cur() const { return data_ + pos_; }

    bool seek(std::uint64_t p) {
        // Compared in 64 bits before narrowing, so an oversized offset fails instead of wrapping
        // where size_t is narrower. A p equal to size_ is allowed and leaves nothing to read.
        if (p > size_) return fail();
        pos_ = static_cast<std::size_t>(p);
        return true;
    }
    bool skip(std::uint64_t n) {
        // Comparing n with what is left, not pos_ + n with size_, keeps a huge n from wrapping
        // round past the check.
        if (n > remaining()) return fail();
        pos_ += static_cast<std::size_t>(n);
        return true;
    }
    // A pointer to the next n bytes, advancing past them; null when fewer remain.
    const std::uint8_t *take(std::uint64_t n) {
        if (n > remaining()) {
            fail();
            return nullptr;
        }
        const std::uint8_t *p = data_ + pos_;
        pos_ += static_cast<std::size_t>(n);
        return p;
    }
    bool copy(void *dst, std::size_t n) {
        const std::uint8_t *p = take(n);
        if (!p) return false;
        std::memcpy(dst, p, n);
        return true;
    }

    std::uint8_t u8() { return have(1) ? data_[pos_++] : 0; }
    std::uint16_t be16() { return load<std::uint16_t>(be_load_u16); }
    std::uint32_t be32() { return load<std::uint32_t>(be_load_u32); }
    std::uint64_t be64() { return load<std::uint64_t>(be_load_u64); }
    std::uint16_t le16() { return load<std::uint16_t>(le_load_u16); }
    std::uint32_t le32() { return load<std::uint32_t>(le_load_u32); }
    std::uint64_t le64() { return load<std::uint64_t>(le_load_u64); }

  private:
    bool fail() {
        error_ = true;
        return false;
    }
    bool have(std::size_t n) { return n <= remaining() ? true : fail(); }
    template <typename T>
    T load(T (*f)(const std::uint8_t *)) {
        // A read that does not fit consumes nothing: with 3 bytes left, be32() gives 0 and the
        // position stays, so a following u8() still returns a real byte. Zero may thus be data or
        // failure, and ok() tells them apart.
        if (!have(sizeof(T))) return 0;
        T v = f(data_ + pos_);
        pos_ += sizeof(T);
        return v;
    }

    const std::uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
    // Stays at or below size_, since each move is checked first; a failed one leaves it where it
    // was.
    std::size_t pos_ = 0;
    // No method clears this, so a later successful seek() leaves ok() false.
    bool error_ = false;
};

// Appends fields to a growing byte vector; patch_* rewrite earlier fields
// (sizes and offsets known only later).
class ByteWriter {
  public:
    // Holds a reference, so `out` must outlive the writer. Bytes already in the vector stay, and
    // pos() and the patch offsets count from its start.
    explicit ByteWriter(std::vector<std::uint8_t> &out) : out_(out) {}
    std::size_t pos() const { return out_.size(); }

    void u8(std::uint8_t v) { out_.push_back(v); }
    void be16(std::uint16_t v) { store<2>(v, be_store_u16); }
    void be32(std::uint32_t v) { store<4>(v, be_store_u32); }
    void be64(std::uint64_t v) { store<8>(v, be_store_u64); }
    void le16(std::uint16_t v) { store<2>(v, le_store_u16); }
    void le32(std::uint32_t v) { store<4>(v, le_store_u32); }
    void le64(std::uint64_t v) { store<8>(v, le_store_u64); }
    void bytes(const void *p, std::size_t n) {
        const auto *b = static_cast<const std::uint8_t *>(p);
        // The range must not lie inside out_ itself, because insert() may reallocate it.
        out_.insert(out_.end(), b, b + n);
    }
    void tag(const char (&s)[5]) { bytes(s, 4); }
    void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }

    // QuickTime atoms: begin_atom writes a size placeholder and the type and
    // returns where the atom starts; end_atom patches its 32-bit size.
    std::size_t begin_atom(const char (&type)[5]) {
        std::size_t at = pos();
        be32(0);
        tag(type);
        return at;
    }
    // The size covers the 8-byte header too: an atom begun at 100 and ended at 140 gets 40. Call
    // this right after the atom's last byte, for inner atoms before outer ones, since the size
    // runs to the current end of the vector.
    void end_atom(std::size_t at) { patch_be32(at, static_cast<std::uint32_t>(pos() - at)); }
    // Version and flags of a "full" atom.
    void version_flags(std::uint8_t version, std::uint32_t flags) {
        // The version takes the top byte and the flags the lower 24 bits: version 1 with flags 3
        // gives 01 00 00 03.
        be32((std::uint32_t{version} << 24) | (flags & 0xFFFFFFu));
    }

    // Overwrites in place without growing the vector, so the whole field must have been written
    // already: at + 4 <= pos() here.
    void patch_be32(std::size_t at, std::uint32_t v) { be_store_u32(out_.data() + at, v); }
    void patch_be64(std::size_t at, std::uint64_t v) { be_store_u64(out_.data() + at, v); }
    void patch_le32(std::size_t at, std::uint32_t v) { le_store_u32(out_.data() + at, v); }

  private:
    template <std::size_t N, typename T, typename F>
    void store(T v, F f) {
        // N must equal the number of bytes f stores, as the buffer is copied out whole.
        std::uint8_t b[N];
        f(b, v);
        out_.insert(out_.end(), b, b + N);
    }
    std::vector<std::uint8_t> &out_;
};
