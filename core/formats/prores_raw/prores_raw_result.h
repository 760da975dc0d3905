// What the ProRes RAW reader, decoder, encoder and movie writer return, and
// FRAME_SOURCE_BAD_FRAME for a frame the reader passes over.
#pragma once

#include <cstdint>

using ProResRawResult = std::int32_t;
enum : ProResRawResult {
    PRORES_RAW_OK = 0,
    PRORES_RAW_ERR =
        -1,  // a movie or frame that cannot be opened, read, decoded, encoded or written
    PRORES_RAW_ERR_CREATE = -2,   // the preview movie cannot be created
    PRORES_RAW_ERR_WRITE = -4,    // the preview movie could not be written
    PRORES_RAW_ERR_SHORTER = -5,  // the movie closed without its last frames: no room for its index
};
