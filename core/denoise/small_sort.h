// Sorting of the few same-colour neighbours of a pixel (at most nine):
// insertion sort, faster than std::sort at this size.
#pragma once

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
