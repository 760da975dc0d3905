// Which RAW codec a QuickTime movie carries, for the detection of ".mov" clips.
#pragma once

#include <cstdint>
#include <string>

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

// Why a QuickTime-structured file cannot be indexed when it was cut short
// before its movie atom (the index of its frames) was written, or inside it:
// which atom the file ends in, and that no frame can be located. Empty when
// the file holds a whole movie atom, or does not begin like a QuickTime file.
std::string quicktime_cut_short(const char *path);
