// Applies a cube table to an RGBA picture for the preview: trilinear for 3D
// tables, per channel for 1D ones, blended with the original by an intensity.
#pragma once

#include <array>
#include <cstdint>

#include "app/workspace/model/CubeLUT.h"
#include "app/workspace/model/RgbaImage.h"

namespace LutApplier {

using Scale = std::array<float, 3>;

// The image itself for a blend of at most 0.001; nothing when the image or
// the table cannot be used (no pixels, fewer than two entries per axis, a row
// count that does not fit the size).
ImageRef applyLUT(const CubeLUT &lut, const ImageRef &image, float blend);

// The per-pixel passes, in place on width * height RGBA pixels. They do
// nothing for a table they cannot index safely.
void applyLUT3D(std::uint8_t *pixels, std::int64_t width, std::int64_t height, const CubeLUT &lut,
                Scale scale, float blend);
void applyLUT1D(std::uint8_t *pixels, std::int64_t width, std::int64_t height, const CubeLUT &lut,
                Scale scale, float blend);

// Applies the table in place at an intensity above 0.001; false (pixels
// untouched) when the table cannot be used.
bool applyInPlace(const CubeLUT &lut, std::uint8_t *pixels, std::int64_t width, std::int64_t height,
                  float blend);

// Whether the passes can index the table.
bool usable(const CubeLUT &lut);

}  // namespace LutApplier
