/*
 * Keeps one process-wide set of damaged frames behind a single mutex; live BadFrameRun objects are
 * counted, and notes are stored only while that count is above zero.
 */
#include "core/formats/io/bad_frames.h"

#include <mutex>
#include <set>
#include <utility>

namespace {

struct List {
    std::mutex lock;
    int runs = 0;
    std::set<std::pair<std::string, std::uint32_t>> frames;
};

// Sources of one run read from several threads at once.
List &list() {
    static List l;
    return l;
}

}  // namespace

BadFrameRun::BadFrameRun() {
    List &l = list();
    std::lock_guard guard(l.lock);
    // Only the first of overlapping runs starts with an empty set; a nested one keeps what is
    // already noted.
    if (l.runs++ == 0) l.frames.clear();
}

BadFrameRun::~BadFrameRun() {
    List &l = list();
    std::lock_guard guard(l.lock);
    if (--l.runs == 0) l.frames.clear();
}

bool bad_frame_known(const std::string &path, std::uint32_t n) {
    List &l = list();
    std::lock_guard guard(l.lock);
    return l.frames.count({path, n}) != 0;
}

void bad_frame_note(const std::string &path, std::uint32_t n) {
    List &l = list();
    std::lock_guard guard(l.lock);
    if (l.runs > 0) l.frames.insert({path, n});
}
