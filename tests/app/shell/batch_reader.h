// An independent reader of training batch files for the tests: parses the
// layout byte by byte and undoes the LZ4 block framing with liblz4.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testkit {

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at);
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at);

// The decoded bytes of a framed LZ4 stream, nothing when it is malformed;
// tags lists the block tags in order ("bv41", "bv4-", "bv4$").
std::optional<std::vector<std::uint8_t>> decode_block_stream(
    std::span<const std::uint8_t> s, std::vector<std::string> *tags = nullptr);

struct BatchRecord {
    std::uint16_t patchW, patchH, frameW, frameH, patchX, patchY;
    std::uint32_t frameIdx, noiseSigmaBits, flowMagBits, iso, modelHash, l1, l2;
    std::vector<std::uint8_t> noisyBlob, denoisedBlob;
    std::vector<std::uint8_t> noisy, denoised;  // planes after undoing the blob form
};

struct BatchFile {
    std::string magic;
    std::uint16_t version = 0, count = 0;
    std::vector<std::uint8_t> reserved;
    std::vector<BatchRecord> records;
    bool trailing = false;  // bytes after the last record
};

std::optional<BatchFile> read_batch(std::span<const std::uint8_t> file);

}  // namespace testkit
