// The movie atom of a QuickTime file with one video track (and, where the
// source had one, a timecode track) whose samples lie in the file's media
// data, one sample per chunk: what the ProRes RAW,
// CineForm and Blackmagic RAW writers append after their frames. Each writer
// says how its track differs (handlers, sample description, what follows the
// track); the header atoms and sample tables are built here.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/formats/io/byte_io.h"
#include "core/formats/io/file_io.h"

struct QtVideoTrack {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t timescale = 0;
    std::uint32_t frame_duration = 0;
    std::uint32_t header_flags = 0x00000F;  // tkhd: enabled, in movie, preview, poster
    std::uint16_t volume = 0;
    bool edit_list = true;
    // Whole hdlr atoms; no data handler is written when it is empty.
    std::vector<std::uint8_t> media_handler;
    std::vector<std::uint8_t> data_handler;
    // The data reference's entry type: "alis" or "url " (self-contained).
    char data_reference[5] = "alis";
    // The sample description's one entry, a whole atom.
    std::vector<std::uint8_t> sample_entry;
    // Atoms written in the movie atom after the track (metadata).
    std::vector<std::uint8_t> trailer;
};

// A track of the given size and time base with the defaults above.
QtVideoTrack qt_video_track(std::uint32_t width, std::uint32_t height, std::uint32_t timescale,
                            std::uint32_t frame_duration);

// A handler reference atom with an empty name; a null component type is
// written as zeros.
std::vector<std::uint8_t> qt_handler_atom(const char *component, const char (&subtype)[5]);

// Starts a video sample entry of the given type (its common fields, a
// 32-byte Pascal compressor name, depth 24, no colour table) and returns
// where it begins; the caller appends any extension atoms and ends it with
// w.end_atom.
std::size_t qt_begin_video_sample_entry(ByteWriter &w, const char (&type)[5], const char *vendor,
                                        std::uint32_t spatial_quality, std::uint32_t width,
                                        std::uint32_t height, const char *compressor_name);

// A timecode track beside the video: its one sample, the 32-bit frame number
// of the movie's first frame, lies in the file at sample_offset.
struct QtTimecodeTrack {
    std::uint32_t first_frame = 0;  // the sample: frames since midnight
    std::uint64_t sample_offset = 0;
    std::uint8_t frames_per_second = 0;  // the frames the code counts a second
    bool drop_frame = false;
};

// Appends the timecode track's sample at the file's position and notes where
// it lies; false on a failed write.
bool qt_write_timecode_sample(OutputFile &file, QtTimecodeTrack *tc);

// The movie atom for a track of sizes.size() samples at the given offsets,
// and the timecode track when tc is given.
std::vector<std::uint8_t> qt_movie_atom(const QtVideoTrack &track,
                                        const std::vector<std::uint32_t> &sizes,
                                        const std::vector<std::uint64_t> &offsets,
                                        const QtTimecodeTrack *tc = nullptr);

// Closes a movie whose index follows its frames: write_end appends the movie
// atom for the tables as they stand at the file's position and completes the
// media data's header. Where there is no room for it (a full disk, a
// file-size limit), frames are given up from the end, the file cut back to
// where each began, until it fits, so the frames before stay a playable
// movie; who names the writer in the message. Returns the frames the movie
// keeps, -1 when not even a movie without frames could be closed.
std::int64_t qt_finish_movie(OutputFile &file, std::vector<std::uint32_t> &sizes,
                             std::vector<std::uint64_t> &offsets,
                             const std::function<bool()> &write_end, const char *who);
