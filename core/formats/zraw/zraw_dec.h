// ZRAW codec: a frame's bytes (a header, then rows of entropy-coded
// 64-sample groups) into samples. The clip around the frames is zraw_reader's.
#pragma once

#include <cstdint>

#include "core/formats/zraw/zraw_result.h"

// Decodes one frame's bytes (header included) into width x height samples,
// left-justified to 16 bits. 0; -1 bad argument; -2 a frame under 64 bytes;
// -3 allocation; -4 an encrypted frame; -5 coded rows that do not end where
// the frame's bytes do (at most 15 zero bytes after them): the bytes of
// another place, as a misplaced or cut frame gives.
// The fewest bytes a frame of width x height is coded in: its header and
// rows of coded groups of one bit a sample, each row on 128 bits.
std::uint64_t zraw_least_frame_bytes(std::uint32_t width, std::uint32_t height);

std::int32_t zraw_decode_frame(const std::uint8_t *frame, std::uint64_t size, std::uint32_t width,
                               std::uint32_t height, std::uint32_t bit_depth, std::uint16_t *out);
