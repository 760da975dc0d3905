// ProRes RAW movies: QuickTime files whose video samples are "prrf" frames.
// The native path indexes the video track's sample tables and decodes each
// frame itself; a movie it cannot index goes through ffmpeg (raw Bayer samples
// through a pipe), with frame count and size from ffprobe (io/ffprobe.h),
// which also answers the format's frame-count and size probes; the
// white-balance gains come from the movie's metadata atoms.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/formats/frame_source.h"
#include "core/formats/io/child_process.h"
#include "core/formats/io/file_io.h"
#include "core/formats/prores_raw/prores_raw_result.h"

struct MovReader {
    std::unique_ptr<ChildProcess> pipe;  // ffmpeg's output (fallback), else null
    std::unique_ptr<InputFile> file;     // the open movie (native path), else null
    std::vector<std::uint32_t> sizes;    // byte size of each frame (native path)
    std::vector<std::uint64_t> offsets;  // file offset of each frame (native path)
    std::vector<std::uint8_t> frame_buffer;
    std::uint32_t frame_buffer_size = 0;  // the largest frame (native) or one raw frame (pipe)
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frame_count = 0;
    std::uint32_t next_frame = 0;
    std::string path;
    // Frames per second from the track's media time scale and sample
    // durations; 0 when the movie gives none.
    double fps = 0;
    // Pipe: the first frame, read at open to know that ffmpeg decodes at all.
    bool frame_pending = false;
};

// 0 on success (native or fallback), -1 when both paths fail.
std::int32_t mov_reader_open(MovReader *reader, const char *path);
// 0 and width x height samples in out; FRAME_SOURCE_BAD_FRAME for an indexed
// frame that cannot be read or decoded (passed over); -1 otherwise.
std::int32_t mov_reader_read_frame(MovReader *reader, std::uint16_t *out);
// The next read delivers frame n: 0, or -1 when n is past the clip or the
// movie is read through ffmpeg (in order only).
std::int32_t mov_reader_seek(MovReader *reader, std::uint32_t n);
void mov_reader_close(MovReader *reader);

// White-balance gains R/G and B/G at 5000 K from the camera's table in the
// movie's metadata; both 1.0 and -1 when the movie has none.
std::int32_t mov_reader_wb_gains(const char *path, float *r_over_g, float *b_over_g);

// The offset of the first atom of the given type among the siblings that
// start at start and lie wholly before end (64-bit sizes understood); -1 when
// there is none.
std::int64_t mov_find_atom(std::FILE *file, std::int64_t start, std::int64_t end,
                           std::uint32_t type);
// The same over a memory buffer: a pointer to the atom's header, or null.
const std::uint8_t *mov_find_atom_in_buffer(const std::uint8_t *data, std::uint64_t length,
                                            std::uint32_t type);

// The clip as a FrameSource, and its probes by path: the hooks its record in
// the format catalogue names.
std::int32_t frame_source_open_mov(FrameSource *src, const char *path);
