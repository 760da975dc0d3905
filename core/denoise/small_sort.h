// Sorting of the few same-colour neighbours of a pixel (at most nine):
// insertion sort, faster than std::sort at this size.
#pragma once

#include <cstddef>
#include <cstdint>

inline void small_sort_u16(std::uint16_t *v, int n) {
    for (int i = 1; i < n; ++i) {
        const std::uint16_t x = v[i];
        int j = i - 1;
        while (j >= 0 && v[j] > x) {
            v[j + 1] = v[j];
            --j;
        }
        v[j + 1] = x;
    }
}

// The samples of img (w x h) of the colour of (x, y) around it, two rows
// and/or columns away and inside the frame, into out (room for nine), with
// the sample itself when `self`; returns how many.
inline int same_colour_around(const std::uint16_t *img, int w, int h, int x, int y, bool self,
                              std::uint16_t *out) {
    int n = 0;
    for (int dy = -2; dy <= 2; dy += 2) {
        const int yy = y + dy;
        if (yy < 0 || yy >= h) continue;
        for (int dx = -2; dx <= 2; dx += 2) {
            const int xx = x + dx;
            if ((self || dx || dy) && xx >= 0 && xx < w)
                out[n++] = img[static_cast<std::size_t>(yy) * static_cast<std::size_t>(w) + xx];
        }
    }
    return n;
}

// The middle of n (at least 1) sorted values: the middle one, or the
// truncated mean of the two in the middle.
inline std::uint16_t sorted_middle(const std::uint16_t *v, int n) {
    return (n & 1) ? v[n / 2]
                   : static_cast<std::uint16_t>((std::uint32_t{v[n / 2 - 1]} + v[n / 2]) / 2);
}
