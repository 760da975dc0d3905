/*
 * Turns the mosaic in place, each row left by one sample and then the whole frame up by one row,
 * as the pattern requires.
 */
#include "core/formats/io/bayer_phase.h"

#include <algorithm>
#include <cstddef>

void bayer_rotate_to_rggb(std::uint16_t *frame, std::uint32_t width, std::uint32_t height,
                          std::uint32_t pattern) {
    const bool dr = pattern == BAYER_GBRG || pattern == BAYER_BGGR;
    const bool dc = pattern == BAYER_GRBG || pattern == BAYER_BGGR;
    if ((!dr && !dc) || !frame || width == 0 || height == 0) return;
    const std::size_t w = width;
    if (dc)
        for (std::size_t y = 0; y < height; ++y)
            std::rotate(frame + y * w, frame + y * w + 1, frame + (y + 1) * w);
    // Rows are contiguous, so rotating by w samples moves row 0 to the end.
    if (dr) std::rotate(frame, frame + w, frame + height * w);
}
