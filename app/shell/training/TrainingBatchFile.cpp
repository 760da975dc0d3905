/*
 * Turns a list of training patches into the bytes of one batch file. serializeBatch() checks all
 * patches first, then writes the file header and, for each patch, a record header and two blobs
 * through Writer, which appends to a vector it does not own. compressPlane() supplies the blobs,
 * and where it returns nothing the raw plane is written instead.
 */
#include "app/shell/training/TrainingBatchFile.h"

#include <bit>
#include <limits>

#include "app/shell/training/Lz4BlockStream.h"

namespace TrainingBatchFile {

namespace {

constexpr std::int64_t kU16Max = std::numeric_limits<std::uint16_t>::max();
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

bool inRange(std::int64_t v, std::int64_t max) {
    return v >= 0 && v <= max;
}

struct Writer {
    std::vector<std::uint8_t> &out;
    void u16(std::int64_t v) {
        out.push_back(std::uint8_t(v));
        out.push_back(std::uint8_t(v >> 8));
    }
    void u32(std::uint64_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    }
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
    void bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
};

}  // namespace

bool fitsRecord(const TrainingPatch &p) {
    // The ranges come first, so no negative size reaches the unsigned multiplication below. Two
    // sides of 65,535 pass here but give about 8.6 billion plane bytes, which the u32 limit then
    // refuses.
    if (!inRange(p.patchW, kU16Max) || !inRange(p.patchH, kU16Max) || !inRange(p.frameW, kU16Max) ||
        !inRange(p.frameH, kU16Max) || !inRange(p.patchX, kU16Max) || !inRange(p.patchY, kU16Max) ||
        !inRange(p.frameIdx, kU32Max) || !inRange(p.iso, kU32Max))
        return false;
    // The blob lengths are u32 too; a compressed blob can be 4 bytes longer.
    const std::uint64_t planeBytes = 2ull * std::uint64_t(p.patchW) * std::uint64_t(p.patchH);
    return planeBytes + 4 <= std::uint64_t(kU32Max) && p.noisyData.size() == planeBytes &&
           p.denoisedData.size() == planeBytes;
}

std::uint32_t cameraModelHash(std::string_view model) {
    std::uint32_t h = 2166136261u;
    // Read as unsigned, since a negative char would flip the upper bits of the hash.
    for (unsigned char c : model) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::optional<std::vector<std::uint8_t>> compressPlane(std::span<const std::uint8_t> plane) {
    // A plane of 131,072 bytes may give a stream of up to 131,072, so the blob can reach 131,076
    // with its length in front. An empty plane yields nothing, as the end tag alone exceeds a
    // capacity of 0.
    auto stream = Lz4BlockStream::encode(plane, plane.size());
    if (!stream || stream->empty()) return std::nullopt;
    std::vector<std::uint8_t> blob;
    blob.reserve(4 + stream->size());
    Writer{blob}.u32(plane.size());
    blob.insert(blob.end(), stream->begin(), stream->end());
    return blob;
}

std::optional<std::vector<std::uint8_t>> serializeBatch(const std::vector<TrainingPatch> &patches) {
    if (patches.empty() || patches.size() > std::size_t(kU16Max)) return std::nullopt;
    // One patch that does not fit refuses the whole batch, before any byte is written.
    for (const auto &p : patches)
        if (!fitsRecord(p)) return std::nullopt;
    std::vector<std::uint8_t> out;
    Writer w{out};
    w.bytes(std::span(reinterpret_cast<const std::uint8_t *>("CGPT"), 4));
    w.u16(1);
    w.u16(std::int64_t(patches.size()));
    // 8 bytes are written so far; this adds the 24 zero bytes.
    out.resize(kHeaderSize, 0);
    for (const auto &p : patches) {
        auto noisy = compressPlane(p.noisyData);
        auto denoised = compressPlane(p.denoisedData);
        // The spans only point into noisy, denoised or the patch, so those must live until the
        // blobs are written below.
        std::span<const std::uint8_t> b1 = noisy ? std::span(*noisy) : std::span(p.noisyData);
        std::span<const std::uint8_t> b2 =
            denoised ? std::span(*denoised) : std::span(p.denoisedData);
        w.u16(p.patchW);
        w.u16(p.patchH);
        w.u16(p.frameW);
        w.u16(p.frameH);
        w.u16(p.patchX);
        w.u16(p.patchY);
        w.u32(std::uint64_t(p.frameIdx));
        w.f32(p.noiseSigma);
        w.f32(p.flowMag);
        w.u32(std::uint64_t(p.iso));
        w.u32(cameraModelHash(p.cameraModel));
        w.u32(b1.size());
        w.u32(b2.size());
        w.bytes(b1);
        w.bytes(b2);
    }
    return out;
}

}  // namespace TrainingBatchFile
