// The batch file the training store writes and the collection service reads.
// Little-endian throughout:
//   header, 32 bytes: "CGPT", u16 version 1, u16 record count, 24 zero bytes;
//   per patch a 40-byte record header (u16 patchW, patchH, frameW, frameH,
//   patchX, patchY; u32 frameIdx; f32 noiseSigma, flowMag; u32 iso, camera
//   model hash, L1, L2) followed by the noisy blob (L1 bytes) and the
//   denoised blob (L2 bytes).
// A blob is either u32 P followed by the plane's LZ4 block stream, or, when
// that stream would not fit in P bytes, the plane's P bytes as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/shell/training/TrainingPatch.h"

namespace TrainingBatchFile {

inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kRecordHeaderSize = 40;

// Whether every value of the patch fits its field (u16 sizes and positions,
// u32 frame index, ISO and blob lengths) and its planes hold 2 x W x H bytes.
// A patch that does not is refused rather than written wrapped.
bool fitsRecord(const TrainingPatch &patch);

// The file's bytes; nothing when there are no patches, more than 65,535, or
// one that does not fit its record.
std::optional<std::vector<std::uint8_t>> serializeBatch(const std::vector<TrainingPatch> &patches);

// u32 P followed by the LZ4 block stream of the plane, or nothing when the
// stream does not fit in P bytes.
std::optional<std::vector<std::uint8_t>> compressPlane(std::span<const std::uint8_t> plane);

// 32-bit FNV-1a over the model's UTF-8 bytes.
std::uint32_t cameraModelHash(std::string_view model);

}  // namespace TrainingBatchFile
