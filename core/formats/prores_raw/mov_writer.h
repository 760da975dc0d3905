// Writes ProRes RAW frames as a QuickTime movie: a file-type atom, one media
// data atom the frames are appended to, and at the end a movie atom that
// describes one ProRes RAW HQ video track (and a timecode track when the
// source had a time code), followed by the source movie's
// metadata atoms when they were copied.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/formats/io/file_io.h"
#include "core/formats/prores_raw/prores_raw_result.h"
#include "core/formats/quicktime/movie_atom.h"

inline constexpr std::uint32_t kMovWriterMaxFrames = 100000;

struct MovWriter {
    std::unique_ptr<OutputFile> file;  // null when no movie is open
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frame_count = 0;
    std::vector<std::uint32_t> sizes;    // of each frame
    std::vector<std::uint64_t> offsets;  // of each frame in the file
    std::int64_t mdat_start = 0;
    std::vector<std::uint8_t> meta;  // the source's meta atom, header included, or empty
    std::vector<std::uint8_t> udta;  // the source's udta atom, header included, or empty
    // Time base: time scale and units per frame.
    std::uint32_t timescale = 0;
    std::uint32_t frame_duration = 0;
    // The timecode track, when the movie has one.
    bool has_time_code = false;
    QtTimecodeTrack time_code;
};

// The time base of a frame rate: 1001-based for the NTSC rates (23.976,
// 29.97, 59.94, ...), 1000-based for integer and other rates, and 90000 /
// 3003 (29.97) when fps is 0 or not a rate.
void mov_writer_time_base(double fps, std::uint32_t *timescale, std::uint32_t *frame_duration);

// Creates the file and writes the file type and the media data header; the
// movie runs at fps frames per second (the source's rate; 0 when it gives
// none). 0 or -1 with a message.
std::int32_t mov_writer_open(MovWriter *writer, const char *path, std::uint32_t width,
                             std::uint32_t height, double fps = 0.0);
// Keeps copies of the source movie's meta and udta atoms for the close.
std::int32_t mov_writer_copy_metadata(MovWriter *writer, const char *source_path);
// Gives the movie this timecode track.
void mov_writer_set_time_code(MovWriter *writer, const QtTimecodeTrack &track);
// Appends one frame; 0 or -1 with a message (frame_count unchanged).
std::int32_t mov_writer_write_frame(MovWriter *writer, const std::uint8_t *frame,
                                    std::uint32_t size);
// Writes the movie atom, patches the media data size and closes the file: 0,
// or -1 when the writer holds no file or any write failed.
std::int32_t mov_writer_close(MovWriter *writer);
