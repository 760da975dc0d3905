// Names the program gives the files it writes, so that a watched folder never
// takes them back in as new inputs, and the hidden working name a job writes
// under until its output is complete.
#pragma once

#include <QString>

namespace OutputNames {

// Stems the program gives its own outputs ("<stem>_denoised.<ext>", and
// "<stem>_denoised_r<n>_<start>-<end>.<ext>" for the ranges of one clip).
bool isOwnOutputName(const QString &fileName);

// Names an intake never queues: the program's own outputs and every hidden
// name (working files of running jobs and of the audio copy, and the "._"
// companions that other systems leave on camera cards).
bool isWorkingOrOwnName(const QString &fileName);

// A hidden, unique name beside finalPath that keeps its extension, for a job
// to write under until the output is complete; tag makes it unique.
QString workingPath(const QString &finalPath, const QString &tag);

}  // namespace OutputNames
