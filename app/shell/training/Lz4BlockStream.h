// LZ4 in the block framing the collection service reads: a run of blocks,
// each "bv41" + u32 decoded size + u32 encoded size + one LZ4 block, or
// "bv4-" + u32 size + the bytes stored as they are (a block that does not
// shrink), closed by "bv4$". Sizes are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Lz4BlockStream {

// Input bytes per block: each block is compressed on its own.
inline constexpr std::size_t kBlockSize = 64 * 1024;

// The framed stream of input, or nothing when it would be longer than
// capacity bytes.
std::optional<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> input,
                                                std::size_t capacity);

}  // namespace Lz4BlockStream
