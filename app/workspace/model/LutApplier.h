// Applies a cube table to an RGBA picture for the preview: trilinear for 3D
// tables, per channel for 1D ones, blended with the original by an intensity.
#pragma once

#include <cstdint>

#include "app/workspace/model/CubeLUT.h"
#include "app/workspace/model/RgbaImage.h"

namespace LutApplier {

// The image itself for a blend of at most 0.001; nothing when the image or
// the table cannot be used (no pixels, fewer than two entries per axis, a row
// count that does not fit the size).
ImageRef applyLUT(const CubeLUT &lut, const ImageRef &image, float blend);

// Writes width * height RGBA pixels of `src` through the table into `dst`
// (alpha copied). `dst` may be `src`; otherwise the two must not overlap.
// False, and `dst` untouched, when the table cannot be used.
bool applyInto(const CubeLUT &lut, const std::uint8_t *src, std::uint8_t *dst, std::int64_t width,
               std::int64_t height, float blend);

// The same, in place.
bool applyInPlace(const CubeLUT &lut, std::uint8_t *pixels, std::int64_t width, std::int64_t height,
                  float blend);

// Whether the passes can index the table.
bool usable(const CubeLUT &lut);

}  // namespace LutApplier
