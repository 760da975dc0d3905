// The person mask behind the preview's subject-protection overlay, made by a
// segmenter the engine is handed (the engine knows no accelerator).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/engine/FrameImage.h"

// A mask at the size its maker chose: 255 where a person is, row-major with
// no gap between rows. A picture with no person gives a mask of zeros, or an
// empty one.
struct PersonMask {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// Makes the person mask of a rendered picture; no value when no mask can be
// made. Called on a job's worker thread, possibly by several jobs at once.
using PersonMasker = std::function<std::optional<PersonMask>(const FrameImage &picture)>;
