// Bringing a Bayer mosaic into the RGGB phase that every frame source hands
// the pipeline, without losing a row or a column.
#pragma once

#include <cstdint>

// Colour-filter patterns by where red sits in the 2 x 2 cell.
inline constexpr std::uint32_t BAYER_RGGB = 0;
inline constexpr std::uint32_t BAYER_GRBG = 1;
inline constexpr std::uint32_t BAYER_GBRG = 2;
inline constexpr std::uint32_t BAYER_BGGR = 3;

// Moves a width x height mosaic of the given pattern up a row and/or left a
// column so that it starts with R G / G B, the first row or column going
// round to the last, where (in a mosaic of even size) its colours fall
// again. No sample is lost, so a writer can move them back. Other patterns
// are left as they are.
void bayer_rotate_to_rggb(std::uint16_t *frame, std::uint32_t width, std::uint32_t height,
                          std::uint32_t pattern);
