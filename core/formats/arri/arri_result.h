// What the ARRIRAW file and MXF readers return, and FRAME_SOURCE_BAD_FRAME
// for a frame they pass over.
#pragma once

#include <cstdint>

using ArriResult = std::int32_t;
enum : ArriResult {
    ARRI_OK = 0,
    ARRI_ERR = -1,  // cannot open or read, data shorter than its samples, or the end of the clip
    ARRI_ERR_FORMAT = -2,  // a header refused, or no uncompressed ARRIRAW frames
};
