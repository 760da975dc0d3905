// The TIFF, TIFF/EP, Exif and DNG tags and field values the DNG reader and
// writer look at, by the names their standards give them.
#pragma once

#include <cstdint>

namespace tiff_tag {
// These are the numbers TiffEntry::tag holds as stored in the file, so they cannot be renumbered.
// Several exceed 32767, which a signed 16-bit type could not hold.
inline constexpr std::uint16_t NewSubfileType = 254;
inline constexpr std::uint16_t ImageWidth = 256;
inline constexpr std::uint16_t ImageLength = 257;
inline constexpr std::uint16_t BitsPerSample = 258;
inline constexpr std::uint16_t Compression = 259;
inline constexpr std::uint16_t PhotometricInterpretation = 262;
// Strip i needs item i of both StripOffsets and StripByteCounts, so the two arrays must keep the
// same length and order; the tile pair works the same way.
inline constexpr std::uint16_t StripOffsets = 273;
inline constexpr std::uint16_t SamplesPerPixel = 277;
inline constexpr std::uint16_t RowsPerStrip = 278;
inline constexpr std::uint16_t StripByteCounts = 279;
inline constexpr std::uint16_t FreeOffsets = 288;
inline constexpr std::uint16_t FreeByteCounts = 289;
inline constexpr std::uint16_t TileWidth = 322;
inline constexpr std::uint16_t TileLength = 323;
inline constexpr std::uint16_t TileOffsets = 324;
inline constexpr std::uint16_t TileByteCounts = 325;
// The value is the file offset of one or more further IFDs, as with ExifIFD and GPSInfo, so it
// goes stale when those IFDs move.
inline constexpr std::uint16_t SubIFDs = 330;
inline constexpr std::uint16_t JPEGInterchangeFormat = 513;
inline constexpr std::uint16_t JPEGInterchangeFormatLength = 514;
inline constexpr std::uint16_t CFAPattern = 33422;
inline constexpr std::uint16_t ExifIFD = 34665;
inline constexpr std::uint16_t GPSInfo = 34853;
inline constexpr std::uint16_t InteroperabilityIFD = 40965;
inline constexpr std::uint16_t LinearizationTable = 50712;
inline constexpr std::uint16_t BlackLevel = 50714;
inline constexpr std::uint16_t BlackLevelDeltaH = 50715;
inline constexpr std::uint16_t BlackLevelDeltaV = 50716;
inline constexpr std::uint16_t WhiteLevel = 50717;
inline constexpr std::uint16_t AsShotNeutral = 50728;
inline constexpr std::uint16_t NoiseProfile = 51041;
inline constexpr std::uint16_t TimeCodes = 51043;
inline constexpr std::uint16_t FrameRate = 51044;
}  // namespace tiff_tag

// Values of the Compression field.
inline constexpr std::uint16_t TIFF_COMPRESSION_NONE = 1;
// The value 7 alone does not prove that the data is lossless: ljpeg_decode returns LJPEG_ERR_FRAME
// when the stream has no valid SOF3.
inline constexpr std::uint16_t TIFF_COMPRESSION_LOSSLESS_JPEG = 7;

// Values of the PhotometricInterpretation field.
inline constexpr std::uint16_t TIFF_PHOTOMETRIC_CFA = 32803;
inline constexpr std::uint16_t TIFF_PHOTOMETRIC_LINEAR_RAW = 34892;
