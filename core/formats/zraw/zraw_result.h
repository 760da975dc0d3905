// What the ZRAW reader and decoder return.
#pragma once

#include <cstdint>

using ZrawResult = std::int32_t;
enum : ZrawResult {
    ZRAW_OK = 0,
    ZRAW_ERR = -1,         // a bad argument, a file that cannot be read, or no such frame
    ZRAW_ERR_FORMAT = -2,  // not a ZRAW clip, or a frame too short to be one
    ZRAW_ERR_ALLOC = -3,
    ZRAW_ERR_ENCRYPTED = -4,
    ZRAW_ERR_DATA = -5,  // the coded rows do not end where the frame's bytes do
};
const char *zraw_message(ZrawResult code);
