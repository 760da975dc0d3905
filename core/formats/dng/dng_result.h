// What the DNG and TIFF reading and writing calls return (the lossless JPEG
// decoder keeps its own codes, ljpeg_dec.h).
#pragma once

#include <cstdint>

using DngResult = std::int32_t;
enum : DngResult {
    DNG_OK = 0,
    DNG_ERR =
        -1,  // a file or folder that cannot be read, parsed or written, or the end of the clip
};
