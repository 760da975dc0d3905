// What the BRAW reader, decoder, encoder and writer return.
#pragma once

#include <cstdint>

using BrawResult = std::int32_t;
enum : BrawResult {
    BRAW_OK = 0,
    BRAW_ERR = -1,  // a bad argument, a refused header or tile layout, a file that cannot be used
    BRAW_ERR_ALLOC = -2,
    BRAW_ERR_CAPACITY = -3,  // an encoded frame that does not fit its buffer
    BRAW_ERR_DATA = -4,      // corrupt tile data
    BRAW_ERR_SHORTER = -5,   // the clip closed without its last frames: no room for its index
};
const char *braw_message(BrawResult code);
