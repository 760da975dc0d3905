// Which RAW codec a QuickTime movie carries, for the detection of ".mov" clips.
#pragma once

#include "core/formats/frame_source.h"

// CineForm or ZRAW when the movie's bytes near either end, its movie atom or
// a track's sample description name that codec; ProRes RAW otherwise (also
// for a file that cannot be read).
InputFormat quicktime_input_format(const char *path);
