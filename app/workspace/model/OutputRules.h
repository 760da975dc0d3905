// Where an output goes, what it is called and which output format code the
// core gets (whether it is remuxed is the engine's rule).
// Folders are injected so the rules stay free of the machine they run on.
#pragma once

#include <QString>
#include <optional>

#include "app/engine/FormatCatalogue.h"
#include "app/engine/OutputNames.h"
#include "app/workspace/model/FrameRange.h"

namespace OutputRules {

// The code passed as the run's output format, for the output the window's
// picker holds (kept across clips of any kind).
OutputFormat formatCode(int inputKind, OutputFormat choice);

// The default file or folder name of the output; "output_denoised.mov"
// without input.
QString defaultOutputName(const std::optional<QString> &inputPath, int inputKind,
                          OutputFormat choice);

struct Places {
    QString moviesDir;  // empty when the system names none
    QString tempDir;
    QString defaultOutputDirectory;  // the preference; empty means unset
    // The folder holding the selected library bundle while library placement
    // is on and a library is selected.
    std::optional<QString> libraryFolder;
};

// The folder default outputs go to (CinemaDNG inputs aside).
QString baseFolder(const Places &places);

// The default output location, including its name.
QString resolveOutputPath(const std::optional<QString> &inputPath, int inputKind,
                          OutputFormat choice, const Places &places);

// True when the output is a folder of frames (CinemaDNG or EXR sequence).
bool writesFolder(int inputKind, OutputFormat formatCode);

// The output of range number index (from 1) of a several-range run: placed
// beside location, named <stem>_r<index>_<start>-<end>.<ext>.
QString rangeOutputPath(const QString &location, int index, const FrameRange &range);

// Before a run: the folder that will hold the output must exist, and an
// existing target must be of the kind the format writes. The problem's text,
// or nothing when the location can be used.
std::optional<QString> checkOutputTarget(const QString &path, bool folderOutput);

// Stems the program gives its own outputs; a watched folder must not take
// them back in as new inputs.
using OutputNames::isOwnOutputName;

}  // namespace OutputRules
