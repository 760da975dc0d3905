// What the CineForm reader and decoder, and the encoder and movie writer,
// return. The two sides number their failures differently, so each has its
// own codes.
#pragma once

#include <cstdint>

using CineformReadResult = std::int32_t;
enum : CineformReadResult {
    CINEFORM_READ_OK = 0,
    CINEFORM_READ_ERR = -1,  // a bad argument, a file or sample that cannot be read or decoded
    CINEFORM_READ_ERR_FORMAT = -2,  // not a CineForm movie
    CINEFORM_READ_ERR_ALLOC = -3,
};
const char *cineform_read_message(CineformReadResult code);

using CineformWriteResult = std::int32_t;
enum : CineformWriteResult {
    CINEFORM_WRITE_OK = 0,
    CINEFORM_WRITE_ERR =
        -1,  // refused arguments, size or quality, or a file that cannot be created
    CINEFORM_WRITE_ERR_ALLOC = -2,
    CINEFORM_WRITE_ERR_FULL = -3,  // the sample does not fit, or the movie cannot hold more frames
    CINEFORM_WRITE_ERR_IO = -4,    // the movie could not be written
    CINEFORM_WRITE_ERR_SHORTER = -5,  // closed without its last frames: no room for its index
};
