// Where a run's output is written and where it stays. One rule for every
// writer of an output, the window application's included:
//
// 1. The output is written under a hidden temporary beside its target,
//    ".<name>.<pid>-<n>-<k>-<random>.part" (a folder for a frame sequence).
//    While the run lasts, whatever is at the target stays untouched.
// 2. A run that succeeded moves its output to the target. A movie replaces a
//    file there. A frame sequence takes the target's place when nothing or an
//    empty folder is there; a folder that holds anything (another clip's
//    frames, an earlier output) is never written into or removed, so the new
//    sequence is kept under the first free numbered name beside it,
//    "<name>_2", "<name>_3", ...
// 3. A run that failed, was cancelled or was interrupted keeps what it wrote,
//    a valid, shorter clip, as "<stem>_incomplete<ext>" beside the target
//    ("<name>_incomplete" for a folder), or "<stem>_incomplete_2<ext>", ...
//    when that name is taken: it never replaces an existing file or folder.
//    A run that wrote no frame leaves nothing.
// 4. Where the output went is printed on standard error when it is not the
//    target, and given back to the caller (StagedOutput::settle).
// 5. Temporaries that a killed process left behind are removed when an output
//    is next staged beside them, and a process that must end at once removes
//    its own with staged_outputs_discard_now.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

enum class StageKind { File, Folder };

// How a run ended, for settling its output.
enum class StageEnd {
    Complete,    // the run succeeded: the output goes to its target
    Incomplete,  // the run stopped early: what was written is kept on the side
    Discard,     // nothing worth keeping was written
};

class StagedOutput {
  public:
    StagedOutput() = default;
    // Removes a temporary that was never settled (with its files, for a folder).
    ~StagedOutput();
    StagedOutput(const StagedOutput &) = delete;
    StagedOutput &operator=(const StagedOutput &) = delete;

    // Makes the hidden temporary beside target. False with errno set when the
    // folder cannot take it, EISDIR when a file output's target is a folder,
    // ENOTDIR when a folder output's target is a file, ENAMETOOLONG when the
    // target's name is longer than a name can be (refused before the run,
    // not when it moves its finished output). A target ending in "/", or
    // ".", "..", is the folder it names (a movie's: EISDIR).
    bool create(const std::string &target, StageKind kind);
    // Where the writer writes: the file, or the folder to write frames into.
    const std::string &path() const { return temp_; }
    const std::string &target() const { return target_; }
    // Moves or removes the temporary by the rule above; returns where the
    // output is now, empty when nothing was kept. A move that fails keeps the
    // output under its temporary name, with a message.
    std::string settle(StageEnd end);

  private:
    std::string target_;
    std::string temp_;
    StageKind kind_ = StageKind::File;
    int slot_ = -1;  // this temporary's entry for staged_outputs_discard_now
};

// How a movie's writer closed.
enum class MovieClosed {
    Whole,    // with every frame written
    Shorter,  // valid, but without its last frames (no room was left for its index)
    Failed,   // not a playable movie
};

// The staging every sink shares: a movie written through one writer, or a
// folder of frame files. finish closes the writer once (a movie) and settles
// the output, kept only when it closed cleanly with a frame in it.
class SinkStage {
  public:
    // who and what shape the message printed when the temporary cannot be
    // made: "<who>: cannot open <what>output '<target>': <reason>".
    bool create(const std::string &target, StageKind kind, const char *who, const char *what);
    // The movie file, or the folder the frame files go into.
    const std::string &path() const { return stage_.path(); }
    const std::string &target() const { return stage_.target(); }
    // Says on standard error that frame number could not be written as
    // "<target>/<name>" (name empty for a movie), with errno's reason.
    void tell_write_failed(std::int32_t number, const char *who,
                           const std::string &name = {}) const;
    // The writer is open on path(); close completes it and says how.
    void opened(std::function<MovieClosed()> close) { close_ = std::move(close); }
    // Passes a frame write's outcome through, counting the frames that went in.
    bool wrote(bool ok) {
        if (ok) ++frames_;
        return ok;
    }
    // Closes the writer and settles the output (complete: the run
    // succeeded); only the first call does anything. False when the writer
    // did not close whole or the output could not leave its temporary name;
    // a movie that closed shorter is kept as incomplete.
    bool finish(bool complete);
    // Where the output is after finish; empty when nothing was kept.
    const std::string &output_path() const { return kept_; }

  private:
    StagedOutput stage_;
    std::function<MovieClosed()> close_;
    std::int64_t frames_ = 0;
    bool finished_ = false;
    std::string kept_;
};

// What a run keeps of a frame sequence or movie: the target when the run is
// complete, else the "_incomplete" name; nothing when no frame was written.
StageEnd stage_end(bool complete, std::int64_t frames_written);

// stem + tail, the stem shortened (by whole UTF-8 characters) so the name
// fits the file system's limit on a name's length.
std::string name_within_limit(const std::string &stem, const std::string &tail);

// "<stem>_incomplete<ext>" for target (a folder's whole name is its stem),
// numbered from 2 when number is above 1; kept within the file system's
// name length by shortening the stem.
std::string incomplete_output_name(const std::string &target, bool folder, int number = 1);

// Removes every temporary of this process that is not settled yet. Safe to
// call from a signal handler (system calls only), for a process that ends at
// once.
void staged_outputs_discard_now();
