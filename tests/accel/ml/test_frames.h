// Frames of uniform random samples for the ML filter tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

inline std::vector<std::uint16_t> noise_frame(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint16_t> f(static_cast<std::size_t>(w) * h);
    for (auto &v : f) v = static_cast<std::uint16_t>(rng());
    return f;
}
