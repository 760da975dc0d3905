/*
 * Decides what becomes of a job's working file or folder once the job ends. settle picks by
 * outcome between moveInto and discard, and whatever was not moved into place is removed.
 */
#include "app/engine/WorkingOutput.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace WorkingOutput {

namespace {

void discard(const fs::path &working) {
    std::error_code ec;
    fs::remove_all(working, ec);
}

bool moveInto(const fs::path &working, const fs::path &final) {
    std::error_code ec;
    const fs::file_status there = fs::symlink_status(final, ec);
    // symlink_status does not follow links, so only two real folders are merged; a link under the
    // final name takes the plain rename below.
    if (fs::is_directory(fs::symlink_status(working, ec)) && fs::is_directory(there)) {
        // The frames replace frames of the same name; other entries stay.
        for (const fs::directory_entry &e : fs::directory_iterator(working, ec)) {
            std::error_code mv;
            // The first frame that cannot be moved ends the merge; frames moved before it stay in
            // the final folder.
            fs::rename(e.path(), final / e.path().filename(), mv);
            if (mv) return false;
        }
        if (ec) return false;
        fs::remove(working, ec);
        return true;
    }
    fs::rename(working, final, ec);
    return !ec;
}

}  // namespace

bool settle(const std::string &workingPath, const std::string &finalPath, Outcome outcome) {
    const fs::path working(workingPath);
    const fs::path final(finalPath);
    std::error_code ec;
    // A job that wrote nothing counts as settled unless it claims to have finished.
    if (!fs::exists(fs::symlink_status(working, ec))) return outcome != Outcome::Finished;
    bool moved = false;
    switch (outcome) {
        case Outcome::Finished:
            moved = moveInto(working, final);
            break;
        case Outcome::Stopped:
            // A dangling link also counts as something being there, so the shorter output is then
            // discarded.
            if (!fs::exists(fs::symlink_status(final, ec))) moved = moveInto(working, final);
            break;
        case Outcome::Abandoned:
            break;
    }
    if (!moved) discard(working);
    return moved || outcome != Outcome::Finished;
}

bool isSameFile(const std::string &path, const std::string &input) {
    std::error_code ec;
    return fs::equivalent(path, input, ec) && !ec;
}

}  // namespace WorkingOutput
