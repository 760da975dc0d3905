// Colour planes of a Bayer frame: phase (p, q) is the (width/2) x (height/2)
// samples frame[(2r + p) * width + 2c + q]. The ML filters handle the phases
// in the order (0,0), (0,1), (1,0), (1,1).
#pragma once

#include <cstdint>

// Copies phase (p, q) of frame into plane; a null frame gives zeros.
void colour_plane_extract(const std::uint16_t *frame, std::int64_t width, std::int64_t height,
                          int p, int q, std::uint16_t *plane);
// Writes plane back at the positions of phase (p, q).
void colour_plane_insert(const std::uint16_t *plane, std::int64_t width, std::int64_t height, int p,
                         int q, std::uint16_t *frame);
