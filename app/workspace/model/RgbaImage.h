// An 8-bit RGBA picture (alpha premultiplied, rows without padding), the form
// previews, LUT results and scope measurements share. Shared read-only: a
// result that changes nothing is the same object.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct RgbaImage {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4

    bool valid() const {
        return width > 0 && height > 0 &&
               pixels.size() ==
                   static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    }
};

using ImageRef = std::shared_ptr<const RgbaImage>;
