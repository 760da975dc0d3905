// OpenEXR writer: one planar 16-bit RGB frame as an uncompressed single-part
// scanline file of three half-float channels (B, G, R), samples mapped 0..1.
#pragma once

#include <cstdint>

#include "core/formats/exr/exr_result.h"

// rgb: three planes of width x height samples, R then G then B. 0, or -1 for
// a null path or data, a size below 1, a file that cannot be created, memory
// that runs out or a failed write (the partial file is then removed).
int exr_write(const char *path, const std::uint16_t *rgb, int width, int height);

// The binary16 value of f, rounded to nearest, ties to even; values below
// 2^-14 (the smallest normal) become 0.
std::uint16_t exr_float_to_half(float f);
