/*
 * Reads atom headers one at a time and steps from sibling to sibling by size, without reading
 * payloads. qt_find scans one range with the iterator, qt_find_child scans a parent's payload, and
 * the path lookups repeat that level by level. The lookups return false alike for an absent atom
 * and a malformed header; only the iterator's error() tells them apart.
 */
#include "core/formats/io/qt_atoms.h"

#include "core/formats/io/byte_io.h"

QtAtomIter::QtAtomIter(const ByteSource &src, std::uint64_t begin, std::uint64_t end)
    : src_(src), pos_(begin), end_(end < src.size() ? end : src.size()) {}

bool QtAtomIter::next(QtAtom *out) {
    if (done_ || pos_ >= end_) return false;
    std::uint64_t avail = end_ - pos_;
    std::uint8_t h[16];
    if (avail < 8 || !src_.read_at(pos_, h, 8)) {
        // Trailing bytes too short for a header: the range simply ends.
        done_ = true;
        return false;
    }
    QtAtom a;
    a.start = pos_;
    a.type = be_load_u32(h + 4);
    std::uint64_t size = be_load_u32(h);
    a.header_size = 8;
    if (size == 1) {
        if (avail < 16 || !src_.read_at(pos_ + 8, h + 8, 8)) {
            done_ = error_ = true;
            return false;
        }
        size = be_load_u64(h + 8);
        a.header_size = 16;
        // The size counts its own 16-byte header, so a smaller one would make payload_size() wrap.
        if (size < 16) {
            done_ = error_ = true;
            return false;
        }
    } else if (size == 0) {
        size = avail;  // runs to the end of the parent
    } else if (size < 8) {
        done_ = error_ = true;
        return false;
    }
    // Comparing with avail avoids overflow in pos_ + size. With 100 bytes left, a declared 140
    // becomes 100.
    if (size > avail) {
        a.overrun = true;
        size = avail;
        done_ = true;
    }
    a.size = size;
    pos_ += size;
    *out = a;
    return true;
}

bool qt_find(const ByteSource &src, std::uint64_t begin, std::uint64_t end, std::uint32_t type,
             QtAtom *out) {
    QtAtomIter it(src, begin, end);
    QtAtom a;
    while (it.next(&a)) {
        if (a.type == type) {
            *out = a;
            return true;
        }
    }
    return false;
}

bool qt_find_child(const ByteSource &src, const QtAtom &parent, std::uint32_t type, QtAtom *out) {
    return qt_find(src, parent.payload(), parent.end(), type, out);
}

bool qt_find_path(const ByteSource &src, std::initializer_list<std::uint32_t> path, QtAtom *out) {
    QtAtom cur;
    bool first = true;
    for (std::uint32_t t : path) {
        // cur can be both parent and result: its bounds are passed by value before a match
        // overwrites it.
        bool found =
            first ? qt_find(src, 0, src.size(), t, &cur) : qt_find_child(src, cur, t, &cur);
        if (!found) return false;
        first = false;
    }
    // An empty path finds nothing here, while qt_find_path_in returns the parent itself.
    if (first) return false;
    *out = cur;
    return true;
}

bool qt_find_path_in(const ByteSource &src, const QtAtom &parent,
                     std::initializer_list<std::uint32_t> path, QtAtom *out) {
    QtAtom cur = parent;
    for (std::uint32_t t : path) {
        if (!qt_find_child(src, cur, t, &cur)) return false;
    }
    *out = cur;
    return true;
}
