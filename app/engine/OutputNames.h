// Names the program gives the files it writes, so that a watched folder never
// takes them back in as new inputs.
#pragma once

#include <QString>

namespace OutputNames {

// Stems the program gives its own outputs ("<stem>_denoised.<ext>", and
// "<stem>_denoised_r<n>_<start>-<end>.<ext>" for the ranges of one clip),
// numbered ("_2") when the name was taken and "_incomplete" for the frames of
// a run that stopped.
bool isOwnOutputName(const QString &fileName);

// The audio and timecode copy writes its temporary movie beside the output
// under a name that starts with this.
inline constexpr const char *kRemuxTemporaryPrefix = "_remux_";

// Names an intake never queues: the program's own outputs, the audio copy's
// temporaries and every hidden name (working files of running jobs, and the
// "._" companions that other systems leave on camera cards).
bool isWorkingOrOwnName(const QString &fileName);

}  // namespace OutputNames
