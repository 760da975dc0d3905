// An output file written under a temporary name in its own folder and renamed
// into place once finished. Until then whatever was at the final path stays
// untouched, so a run that fails before its first frame destroys nothing, and
// two runs writing one path each rename a whole file instead of sharing one.
#pragma once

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
