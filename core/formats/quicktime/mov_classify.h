// Which RAW codec a QuickTime movie carries, for the detection of ".mov" clips.
#pragma once

#include <cstdint>

#include "core/formats/frame_source.h"

// CineForm or ZRAW when the movie's bytes near either end, its movie atom or
// a track's sample description name that codec; ProRes RAW otherwise (also
// for a file that cannot be read).
InputFormat quicktime_input_format(const char *path);

// The sample-entry code of the movie's video track (the first track whose
// handler is "vide"); 0 when there is none or the movie cannot be read.
std::uint32_t quicktime_video_codec(const char *path);

// The name of a common video codec that is not RAW video ("H.264", "ProRes
// 422" ...), to refuse such a movie by; null for the RAW codecs and for codes
// not known here, which are left to the readers to try.
const char *quicktime_non_raw_codec_name(std::uint32_t codec);
