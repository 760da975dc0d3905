/*
 * Reads a 32-byte header and then as many records as it announces, each a 40-byte head followed by
 * two blobs. read_batch cuts the blobs out by their lengths, plane_of tells raw planes from framed
 * ones, and decode_block_stream unpacks the latter. A length that runs past the input or a plane
 * of the wrong size makes the whole result empty, while magic, version and reserved bytes are
 * handed on unchecked.
 */
#include "tests/app/shell/batch_reader.h"

#include <lz4.h>

namespace testkit {

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint16_t(b[at] | (b[at + 1] << 8));
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as int
    // would reach the sign bit. The caller checks that four bytes are there.
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

std::optional<std::vector<std::uint8_t>> decode_block_stream(std::span<const std::uint8_t> s,
                                                             std::vector<std::string> *tags) {
    std::vector<std::uint8_t> out;
    std::size_t pos = 0;
    while (pos + 4 <= s.size()) {
        std::string tag(reinterpret_cast<const char *>(s.data() + pos), 4);
        if (tags) tags->push_back(tag);
        pos += 4;
        // The end marker must be the last four bytes; anything after it spoils the stream.
        if (tag == "bv4$") return pos == s.size() ? std::optional(out) : std::nullopt;
        if (tag == "bv41") {
            if (pos + 8 > s.size()) return std::nullopt;
            std::uint32_t n = le32(s, pos), packed = le32(s, pos + 4);
            pos += 8;
            if (pos + packed > s.size()) return std::nullopt;
            std::size_t at = out.size();
            out.resize(at + n);
            int got =
                LZ4_decompress_safe(reinterpret_cast<const char *>(s.data() + pos),
                                    reinterpret_cast<char *>(out.data() + at), int(packed), int(n));
            // The result is negative on corrupt data and smaller than n when the block holds fewer
            // bytes than it announced.
            if (got != int(n)) return std::nullopt;
            pos += packed;
        } else if (tag == "bv4-") {
            if (pos + 4 > s.size()) return std::nullopt;
            std::uint32_t n = le32(s, pos);
            pos += 4;
            if (pos + n > s.size()) return std::nullopt;
            out.insert(out.end(), s.begin() + std::ptrdiff_t(pos),
                       s.begin() + std::ptrdiff_t(pos + n));
            pos += n;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;  // no end marker
}

namespace {

std::optional<std::vector<std::uint8_t>> plane_of(const std::vector<std::uint8_t> &blob,
                                                  std::size_t planeBytes) {
    // A blob of exactly P bytes is raw unless it starts with P and decodes.
    if (blob.size() >= 4 && le32(blob, 0) == planeBytes) {
        auto d = decode_block_stream(std::span(blob).subspan(4));
        // A failed decode falls through to the raw case: a raw 64x64 plane is 8192 bytes and may
        // itself begin with 00 20 00 00, which reads as 8192.
        if (d && d->size() == planeBytes) return d;
    }
    if (blob.size() == planeBytes) return blob;
    return std::nullopt;
}

}  // namespace

std::optional<BatchFile> read_batch(std::span<const std::uint8_t> f) {
    if (f.size() < 32) return std::nullopt;
    BatchFile b;
    b.magic.assign(reinterpret_cast<const char *>(f.data()), 4);
    b.version = le16(f, 4);
    b.count = le16(f, 6);
    b.reserved.assign(f.begin() + 8, f.begin() + 32);
    std::size_t pos = 32;
    for (unsigned i = 0; i < b.count; ++i) {
        if (pos + 40 > f.size()) return std::nullopt;
        BatchRecord r;
        r.patchW = le16(f, pos);
        r.patchH = le16(f, pos + 2);
        r.frameW = le16(f, pos + 4);
        r.frameH = le16(f, pos + 6);
        r.patchX = le16(f, pos + 8);
        r.patchY = le16(f, pos + 10);
        r.frameIdx = le32(f, pos + 12);
        r.noiseSigmaBits = le32(f, pos + 16);
        r.flowMagBits = le32(f, pos + 20);
        r.iso = le32(f, pos + 24);
        r.modelHash = le32(f, pos + 28);
        r.l1 = le32(f, pos + 32);
        r.l2 = le32(f, pos + 36);
        pos += 40;
        // Widened to 64 bits, as l1 = 0xFFFFFFFF and l2 = 1 would add up to 0 in 32 bits and pass.
        if (pos + std::uint64_t(r.l1) + r.l2 > f.size()) return std::nullopt;
        r.noisyBlob.assign(f.begin() + std::ptrdiff_t(pos), f.begin() + std::ptrdiff_t(pos + r.l1));
        pos += r.l1;
        r.denoisedBlob.assign(f.begin() + std::ptrdiff_t(pos),
                              f.begin() + std::ptrdiff_t(pos + r.l2));
        pos += r.l2;
        // Two bytes a pixel, so a 64x64 patch takes 8192.
        std::size_t planeBytes = 2ull * r.patchW * r.patchH;
        auto n = plane_of(r.noisyBlob, planeBytes);
        auto d = plane_of(r.denoisedBlob, planeBytes);
        if (!n || !d) return std::nullopt;
        r.noisy = *n;
        r.denoised = *d;
        b.records.push_back(std::move(r));
    }
    // Extra bytes are reported, not treated as an error.
    b.trailing = pos != f.size();
    return b;
}

}  // namespace testkit
