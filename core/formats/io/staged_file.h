// An output file written under a temporary name in its own folder and renamed
// into place once finished. Until then whatever was at the final path stays
// untouched, so a run that fails before its first frame destroys nothing, and
// two runs writing one path each rename a whole file instead of sharing one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class StagedFile {
  public:
    StagedFile() = default;
    // Removes a temporary that was neither kept nor dropped.
    ~StagedFile();
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    // Creates an empty temporary beside final_path (hidden, unique to this
    // writer). False with errno set when the folder cannot take it, or
    // EISDIR when final_path is a folder.
    bool create(const std::string &final_path);
    // Where the writer writes.
    const std::string &path() const { return temp_; }
    const std::string &final_path() const { return final_; }
    // keep: renames the temporary over the final path; false (errno set) when
    // that fails, the file then left under its temporary name with a message.
    // Otherwise removes the temporary.
    bool settle(bool keep);

  private:
    std::string final_;
    std::string temp_;
};

// The staging every movie sink shares: the writer works on path(), finish
// closes it once and keeps the movie only when it closed cleanly with at least
// one frame in it, so a run that wrote nothing leaves nothing behind.
class StagedMovie {
  public:
    // who and what shape the message printed when the temporary cannot be
    // made: "<who>: cannot open <what>output '<final_path>': <reason>".
    bool create(const std::string &final_path, const char *who, const char *what);
    const std::string &path() const { return file_.path(); }
    // The writer is open on path(); close completes it and says whether that
    // worked. From here on finish has something to close.
    void opened(std::function<bool()> close) { close_ = std::move(close); }
    bool is_open() const { return static_cast<bool>(close_); }
    // Passes a frame write's outcome through, counting the frames that went in.
    bool wrote(bool ok) {
        if (ok) ++frames_;
        return ok;
    }
    // Closes the writer and settles the file; true when there was nothing to
    // close or the movie is complete.
    bool finish();

  private:
    StagedFile file_;
    std::function<bool()> close_;
    std::int64_t frames_ = 0;
};
