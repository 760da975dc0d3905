/*
 * Cuts the input into blocks, lets LZ4 compress each on its own and appends the results to one
 * growing vector. A block that LZ4 cannot make smaller is copied unchanged. The length so far is
 * compared with the capacity after each block, so a stream that grows too long is given up early.
 */
#include "app/shell/training/Lz4BlockStream.h"

#include <lz4.h>

#include <algorithm>

namespace Lz4BlockStream {

namespace {

void putTag(std::vector<std::uint8_t> &out, const char (&tag)[5]) {
    out.insert(out.end(), tag, tag + 4);
}

void putU32(std::vector<std::uint8_t> &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> input,
                                                std::size_t capacity) {
    std::vector<std::uint8_t> out;
    std::vector<char> scratch(static_cast<std::size_t>(LZ4_compressBound(int(kBlockSize))));
    for (std::size_t pos = 0; pos < input.size(); pos += kBlockSize) {
        // The last block takes what remains: 70,000 input bytes make blocks of 65,536 and 4,464.
        const std::size_t n = std::min(kBlockSize, input.size() - pos);
        const char *src = reinterpret_cast<const char *>(input.data() + pos);
        const int packed = LZ4_compress_default(src, scratch.data(), int(n), int(scratch.size()));
        if (packed > 0 && std::size_t(packed) < n) {
            putTag(out, "bv41");
            putU32(out, std::uint32_t(n));
            putU32(out, std::uint32_t(packed));
            out.insert(out.end(), scratch.begin(), scratch.begin() + packed);
        } else {
            putTag(out, "bv4-");
            putU32(out, std::uint32_t(n));
            out.insert(out.end(), input.begin() + std::ptrdiff_t(pos),
                       input.begin() + std::ptrdiff_t(pos + n));
        }
        if (out.size() > capacity) return std::nullopt;
    }
    // The end tag counts against the capacity too: empty input needs 4 bytes.
    putTag(out, "bv4$");
    if (out.size() > capacity) return std::nullopt;
    return out;
}

}  // namespace Lz4BlockStream
