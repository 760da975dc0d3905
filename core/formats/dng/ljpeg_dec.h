// Lossless JPEG (ITU-T T.81 process 14, SOF3) decoder for the tiles and
// strips of compressed DNG files. Kept apart from the DNG container so it can
// be tested and fuzzed on its own.
#pragma once

#include <cstdint>

inline constexpr int LJPEG_OK = 0;
inline constexpr int LJPEG_ERR_ARGS = -1;     // null data or output, bad output size
inline constexpr int LJPEG_ERR_MARKERS = -2;  // no SOI, damaged marker structure, no scan
inline constexpr int LJPEG_ERR_TABLE = -3;    // a Huffman table the standard does not allow
inline constexpr int LJPEG_ERR_FRAME = -4;    // missing or invalid SOF3
inline constexpr int LJPEG_ERR_SCAN = -5;     // invalid scan header or restart interval
inline constexpr int LJPEG_ERR_DATA =
    -6;  // entropy-coded data damaged, cut short or lacking a restart
inline constexpr int LJPEG_ERR_SIZE = -7;  // the image holds fewer samples than the output

// Decodes one lossless JPEG image into out_width x out_height samples. The
// decoded samples (the components of a line interleaved) fill the output row
// after row, so an image of X samples and Nf components per line fills
// X * Nf / out_width output rows per line; samples past the output are
// dropped. Returns LJPEG_OK or one of the negative codes above.
int ljpeg_decode(const std::uint8_t *data, std::uint64_t size, std::uint16_t *out,
                 std::int32_t out_width, std::int32_t out_height);
