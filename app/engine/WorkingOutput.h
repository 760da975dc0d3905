// A queue job writes its output under a hidden working name beside the final
// one and moves it into place when the job ends, so that a job stopped at quit
// (or when its session closes) leaves nothing under the final name, and an
// existing file there is replaced only by a finished output.
#pragma once

#include <string>

namespace WorkingOutput {

enum class Outcome {
    Finished,   // the job succeeded: the output replaces whatever is there
    Stopped,    // failed or cancelled: a shorter output is kept only where nothing is
    Abandoned,  // the program or its session is going away: nothing is kept
};

// Moves (or removes) what the job wrote under working to final. A folder of
// frames is merged into an existing folder frame by frame. False when a
// finished output could not be moved into place (the working files are then
// removed).
bool settle(const std::string &working, const std::string &final, Outcome outcome);

// True when path names an existing file that is input itself.
bool isSameFile(const std::string &path, const std::string &input);

}  // namespace WorkingOutput
