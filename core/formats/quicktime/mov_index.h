// The sample index of the first track of a QuickTime-structured clip: where
// each frame's bytes lie, the frame size and the frame rate.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/formats/io/file_io.h"
#include "core/formats/io/qt_atoms.h"

struct MovIndex {
    std::uint32_t frame_count;
    std::uint32_t width;   // from the first sample description, 0 when absent
    std::uint32_t height;  // idem
    double fps;            // 0 when unknown
    std::uint64_t *offsets;
    std::uint32_t *sizes;
};

// What the index's calls return.
using MovIndexResult = std::int32_t;
enum : MovIndexResult {
    MOV_INDEX_OK = 0,
    MOV_INDEX_ERR_INVALID = -1,  // a required atom missing or malformed, or no such frame
    MOV_INDEX_ERR_ALLOC = -2,
    MOV_INDEX_ERR_READ = -3,  // the file cannot be opened, or a table or frame is cut short
};
const char *mov_index_message(MovIndexResult code);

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

// Frame n's bytes in a buffer of their own; the same results.
struct MovFrameBytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint64_t size = 0;
};
std::int32_t mov_index_read_frame(const char *path, const MovIndex *index, std::uint32_t n,
                                  MovFrameBytes *frame);

// The sample tables shared by every reader of QuickTime-structured clips.

// One entry of a sample-to-chunk table: from first_chunk (1-based) on, each
// chunk holds `samples` samples.
struct MovChunkRun {
    std::uint32_t first_chunk;
    std::uint32_t samples;
};

// The entries of a sample-to-chunk atom (its payload at least 8 bytes). 0, or
// -3 when the table does not fit in the atom or the file.
std::int32_t mov_read_chunk_runs(const InputFile &f, const QtAtom &stsc,
                                 std::vector<MovChunkRun> *runs);

// Places samples in their chunks: chunk c (0-based) holds the samples of the
// last run, in table order, whose first chunk is at most c + 1 (one sample a
// chunk when there are no runs, none while no run applies yet); a chunk's
// samples lie back to back. Writes offsets[i] of each sample placed and
// returns how many were placed (at most count).
std::uint32_t mov_place_samples(const std::uint64_t *chunk_offsets, std::uint64_t chunks,
                                const std::vector<MovChunkRun> &runs, const std::uint32_t *sizes,
                                std::uint32_t count, std::uint64_t *offsets);

// Fills the index's frame_count, sizes and offsets from a track's sample
// table: sample sizes, chunk offsets (stco, else co64) and the sample-to-chunk
// table (one sample a chunk when it is absent). 0; -1 a required atom is
// missing or a count larger than the file; -2 allocation; -3 a table cut
// short. On failure the caller frees the index.
std::int32_t mov_index_read_tables(const InputFile &f, const QtAtom &stbl, MovIndex *index);

// Frames of an index that end past a file of file_size bytes (offsets of
// UINT64_MAX, frames the index gives no place, are not counted).
std::uint32_t mov_frames_past_end(const std::uint64_t *offsets, const std::uint32_t *sizes,
                                  std::uint32_t count, std::uint64_t file_size);
// The largest frame of an index that lies whole in a file of file_size bytes
// (0 when none does): what a claimed frame size is checked against.
std::uint64_t mov_largest_frame_in_file(const std::uint64_t *offsets, const std::uint32_t *sizes,
                                        std::uint32_t count, std::uint64_t file_size);
// When frames end past the file, says that the clip at path was cut short,
// how many of its frames are read and that the rest are missing; prefixed by
// who. The number of missing frames.
std::uint32_t mov_warn_cut_short(const char *who, const char *path, const std::uint64_t *offsets,
                                 const std::uint32_t *sizes, std::uint32_t count,
                                 std::uint64_t file_size);
