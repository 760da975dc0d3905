// Walks QuickTime atoms (boxes) over any ByteSource, with 64-bit sizes, atoms
// that run to the end of their parent, truncated files and atoms that overrun
// their parent all handled without reading outside the source.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/formats/io/file_io.h"

struct QtAtom {
    std::uint32_t type = 0;
    std::uint64_t start = 0;        // offset of the atom's header
    std::uint64_t header_size = 0;  // 8, or 16 for the 64-bit size form
    std::uint64_t size = 0;         // whole atom, header included, clamped to the parent
    bool overrun = false;           // the declared size ran past the parent (or the file)

    std::uint64_t payload() const { return start + header_size; }
    std::uint64_t payload_size() const { return size - header_size; }
    std::uint64_t end() const { return start + size; }
};

// Iterates the sibling atoms that start at begin, within [begin, end).
class QtAtomIter {
  public:
    QtAtomIter(const ByteSource &src, std::uint64_t begin, std::uint64_t end);
    // Parent range given by an atom's payload.
    QtAtomIter(const ByteSource &src, const QtAtom &parent)
        : QtAtomIter(src, parent.payload(), parent.end()) {}

    // The next atom, or false at the end of the range or on a malformed header
    // (then error() is true). An atom whose declared size overruns the range is
    // returned clamped, with overrun set, and ends the iteration.
    bool next(QtAtom *out);
    bool error() const { return error_; }

  private:
    const ByteSource &src_;
    std::uint64_t pos_;
    std::uint64_t end_;
    bool done_ = false;
    bool error_ = false;
};

// The first child of the given type in [begin, end); false when absent.
bool qt_find(const ByteSource &src, std::uint64_t begin, std::uint64_t end, std::uint32_t type,
             QtAtom *out);
bool qt_find_child(const ByteSource &src, const QtAtom &parent, std::uint32_t type, QtAtom *out);
// Descends a path of types from the top level of the source ("moov", "trak", ...),
// taking the first match at each level.
bool qt_find_path(const ByteSource &src, std::initializer_list<std::uint32_t> path, QtAtom *out);
bool qt_find_path_in(const ByteSource &src, const QtAtom &parent,
                     std::initializer_list<std::uint32_t> path, QtAtom *out);
