// The TimeCodes tag of CinemaDNG frames: up to ten 8-byte SMPTE time codes
// (frames, seconds, minutes, hours as BCD with their flag bits, then four
// bytes of binary groups), the first the frame's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/formats/dng/dng_result.h"
#include "core/formats/quicktime/movie_atom.h"

inline constexpr std::size_t kDngTimeCodeBytes = 8;
inline constexpr std::size_t kDngMaxTimeCodes = 10;

// IFD 0's TimeCodes of the DNG file at path: 8 to 80 bytes, whole codes only.
// DNG_ERR when the file cannot be read or holds none.
DngResult dng_read_time_codes(const char *path, std::vector<std::uint8_t> *codes);

// Where an SMPTE time code stands at fps: its frames since midnight
// (counted without the numbers a drop-frame code skips), the frames it
// counts a second (round(fps)) and whether it drops numbers (its flag, at
// 29.97 only). False as for smpte_time_code_advance.
struct SmpteCount {
    std::int64_t frames;
    std::int64_t base;
    bool drop;
};
bool smpte_time_code_count(const std::uint8_t in[kDngTimeCodeBytes], double fps, SmpteCount *out);

// A movie's timecode track that starts at this code, counted at fps; false
// for a code that is not one at that rate.
bool smpte_timecode_track(const std::uint8_t code[kDngTimeCodeBytes], double fps,
                          QtTimecodeTrack *out);

// The timecode track of a movie whose first frame is frame `number` of a
// CinemaDNG sequence: from that frame's own file's first code, else from the
// first file's codes moved on by `number` frames; false when neither gives one.
bool dng_sequence_timecode_track(const std::vector<std::string> &files,
                                 const std::vector<std::uint8_t> &first_codes, std::int32_t number,
                                 double fps, QtTimecodeTrack *out);

// One SMPTE time code moved on by `frames` frames (may be negative) at `fps`
// frames per second, wrapping at 24 hours: the code counts round(fps) frames
// a second, dropping frame numbers 0 and 1 of most minutes when its
// drop-frame flag is set at 29.97. Flag bits and binary groups are kept.
// False when fps is no rate or above 30 (such codes count frame pairs), or
// the code is not valid BCD for the rate.
bool smpte_time_code_advance(const std::uint8_t in[kDngTimeCodeBytes], std::int64_t frames,
                             double fps, std::uint8_t out[kDngTimeCodeBytes]);

// Every code of a TimeCodes value advanced alike; false (out cleared) when
// one of them cannot be.
bool dng_time_codes_advance(const std::vector<std::uint8_t> &codes, std::int64_t frames, double fps,
                            std::vector<std::uint8_t> *out);
