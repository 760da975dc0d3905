// The sample index of the first track of a QuickTime-structured clip: where
// each frame's bytes lie, the frame size and the frame rate.
#pragma once

#include <cstdint>
#include <cstdio>

struct MovIndex {
    std::uint32_t frame_count;
    std::uint32_t width;   // from the first sample description, 0 when absent
    std::uint32_t height;  // idem
    double fps;            // 0 when unknown
    std::uint64_t *offsets;
    std::uint32_t *sizes;
};

// 0; -1 a required atom is missing or malformed; -2 allocation; -3 the file
// cannot be opened or a table is cut short. Nothing stays allocated on failure.
std::int32_t mov_index_open(const char *path, MovIndex *index);
// Offset of the payload of the first sibling atom of the given type that starts
// at or after start and whose header lies before end; -1 when there is none.
std::int64_t mov_index_find_atom(std::FILE *file, std::uint64_t start, std::int64_t end,
                                 std::uint32_t type, std::uint64_t *payload_size);
void mov_index_free(MovIndex *index);
// Reads frame n into a new buffer (delete[] by the caller). 0; -1 n out of
// range; -2 allocation; -3 open or short read.
std::int32_t mov_index_read_frame(const char *path, const MovIndex *index, std::int32_t n,
                                  std::uint8_t **bytes, std::uint64_t *size);
