// Reading a clip forward to a chosen frame, keeping only the last one read.
#pragma once

#include <cstdint>

#include "core/formats/frame_source.h"

// Reads frames *next .. target into buf (each over the one before), advancing
// *next; false at the first read failure.
inline bool read_through(FrameSource *src, std::int64_t target, std::int64_t *next,
                         std::uint16_t *buf) {
    while (*next <= target) {
        if (frame_source_read(src, buf) != 0) return false;
        ++*next;
    }
    return true;
}
