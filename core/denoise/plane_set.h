// Equal planes in one block: a block of planes faults in as a few huge pages
// where single planes just under 2 MB (a 1080p flow plane) would take 4 KB
// pages one by one.
#pragma once

#include <cstddef>

#include "platform/big_buffer.h"

template <typename T>
struct PlaneSet {
    big_buffer::Vector<T> block;
    std::size_t samples = 0;
    // Left unset: every plane is written before it is read.
    void fit(int count, std::size_t plane_samples) {
        samples = plane_samples;
        block.resize(static_cast<std::size_t>(count) * plane_samples);
    }
    T *operator[](int k) { return block.data() + static_cast<std::size_t>(k) * samples; }
    const T *operator[](int k) const {
        return block.data() + static_cast<std::size_t>(k) * samples;
    }
};
