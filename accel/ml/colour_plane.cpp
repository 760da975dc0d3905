/*
 * Gathers every second sample of every second row of a Bayer frame into a packed plane, and
 * scatters such a plane back to the same positions.
 */
#include "accel/ml/colour_plane.h"

#include <algorithm>

void colour_plane_extract(const std::uint16_t *frame, std::int64_t width, std::int64_t height,
                          int p, int q, std::uint16_t *plane) {
    // Odd sides round down: a 5 x 5 frame gives a 2 x 2 plane, and its last row and column are
    // skipped.
    const std::int64_t pw = width / 2, ph = height / 2;
    if (!frame) {
        std::fill(plane, plane + pw * ph, std::uint16_t{0});
        return;
    }
    for (std::int64_t r = 0; r < ph; ++r) {
        const std::uint16_t *src = frame + (2 * r + p) * width + q;
        std::uint16_t *dst = plane + r * pw;
        for (std::int64_t c = 0; c < pw; ++c) dst[c] = src[2 * c];
    }
}

void colour_plane_insert(const std::uint16_t *plane, std::int64_t width, std::int64_t height, int p,
                         int q, std::uint16_t *frame) {
    const std::int64_t pw = width / 2, ph = height / 2;
    for (std::int64_t r = 0; r < ph; ++r) {
        const std::uint16_t *src = plane + r * pw;
        std::uint16_t *dst = frame + (2 * r + p) * width + q;
        for (std::int64_t c = 0; c < pw; ++c) dst[2 * c] = src[c];
    }
}
