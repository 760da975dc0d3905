// The video track of a QuickTime-structured movie: where its media and sample
// tables lie, for the readers and for the encoder that takes a template frame
// from a source movie.
#pragma once

#include "core/formats/io/file_io.h"
#include "core/formats/io/qt_atoms.h"

// The media and sample-table atoms of the movie's video track (the first
// track with a video handler, else the first track).
bool mov_video_track_tables(const ByteSource &src, QtAtom *mdia, QtAtom *stbl);
