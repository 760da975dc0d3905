/*
 * Reports files once they have finished arriving in a folder, using inotify and a poll loop on one
 * thread. start opens the descriptors, takes a first listing as the known names and hands it to
 * run. Events there only push back a deadline; when it passes, the folder is listed again and
 * names not yet known are stamped twice, a settle time apart. stop wakes either wait through the
 * eventfd, joins the thread and only then closes the descriptors. Callbacks run on that thread, so
 * they must not call stop, which would join the thread from within itself.
 */
#include "app/engine/FolderWatcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "core/formats/format_catalogue.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both fields must match for a file to count as still; the time catches a rewrite that leaves the
// size unchanged.
struct Stamp {
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const Stamp &) const = default;
};

// None for what is not a regular file: a named pipe or a device (or a link
// to one) is never ready, so it is never taken in and read.
std::optional<Stamp> stampOf(const std::string &path) {
    // stat follows links, so a link is judged by its target, and a dangling one gives none.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Stamp{static_cast<std::int64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Entry changes in the folder: added, removed, renamed, or a file written and
// closed (the end of most copies).
constexpr std::uint32_t kEntryEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE;
// The folder itself went away.
constexpr std::uint32_t kGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

}  // namespace

FolderWatcher::FolderWatcher(std::string folder, Timing timing)
    : folder_(std::move(folder)), timing_(timing) {}

FolderWatcher::~FolderWatcher() {
    stop();
}

bool FolderWatcher::hasWatchedExtension(const std::string &name) {
    const std::size_t dot = name.rfind('.');
    // Rejects "clip" and "clip."; a name such as ".mov" passes with "mov".
    if (dot == std::string::npos || dot + 1 >= name.size()) return false;
    std::string ext = name.substr(dot + 1);
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // of UTF-8 names can be.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::vector<std::string> watched = input_suffixes();
    return std::find(watched.begin(), watched.end(), ext) != watched.end();
}

std::set<std::string> FolderWatcher::scanDirectory(const std::string &folder, bool *listed) {
    std::set<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    // Lets a caller tell an unreadable folder from one with no matching names.
    if (listed) *listed = dir != nullptr;
    if (!dir) return names;
    while (const dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Only the name is tested here; run leaves out folders and devices later through stampOf.
        if (hasWatchedExtension(name)) names.insert(name);
    }
    ::closedir(dir);
    return names;
}

bool FolderWatcher::start() {
    // Ends an earlier watch first, so a restart neither leaks descriptors nor assigns over a
    // running thread.
    stop();
    error_.clear();
    // Non-blocking, so the read loop in run ends when the queue is empty instead of hanging there.
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    if (::inotify_add_watch(inotifyFd_, folder_.c_str(),
                            kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        error_ = std::strerror(errno);
        ::close(inotifyFd_);
        inotifyFd_ = -1;
        return false;
    }
    // Nothing reads this counter, so once written it stays readable, and whichever wait comes next
    // sees the stop.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        error_ = std::strerror(errno);
        ::close(inotifyFd_);
        inotifyFd_ = -1;
        return false;
    }
    // Listed after the watch exists, so nothing arrives unseen in between.
    thread_ =
        std::thread([this, known = scanDirectory(folder_)]() mutable { run(std::move(known)); });
    return true;
}

void FolderWatcher::stop() {
    // Also true for a thread that ended by itself, which still has to be joined.
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    // Closed after the join, since the thread polls both; setting them to -1 makes a second stop
    // harmless.
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    inotifyFd_ = -1;
    stopFd_ = -1;
}

bool FolderWatcher::waitForStop(std::chrono::milliseconds timeout) const {
    pollfd p{stopFd_, POLLIN, 0};
    const auto end = Clock::now() + timeout;
    for (;;) {
        // Measured against a fixed end, so a signal does not restart the wait: interrupted after
        // 400 of 1000 ms, it goes on for 600.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

void FolderWatcher::run(std::set<std::string> known) {
    std::set<std::string> unready;  // new names that were still being written
    bool checkPending = false;
    Clock::time_point checkAt{};
    alignas(inotify_event) char buffer[16 * 1024];
    const std::string prefix = folder_ + "/";

    for (;;) {
        // With no check pending, poll sleeps until an event or a stop.
        int timeout = -1;
        if (checkPending) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(checkAt - Clock::now());
            // The cast rounds down, so 0.7 ms left would become 0 and the loop would spin; the
            // extra millisecond makes poll wake after the deadline.
            timeout = static_cast<int>(std::max<std::int64_t>(0, left.count() + 1));
        }
        pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        const int r = ::poll(fds, 2, timeout);
        if (r < 0 && errno != EINTR) return;
        if (r > 0 && (fds[1].revents & POLLIN)) return;

        bool gone = false;
        if (r > 0 && (fds[0].revents & POLLIN)) {
            for (;;) {
                const ssize_t len = ::read(inotifyFd_, buffer, sizeof buffer);
                if (len <= 0) break;
                for (ssize_t off = 0; off < len;) {
                    const auto *ev = reinterpret_cast<const inotify_event *>(buffer + off);
                    if (ev->mask & kGoneEvents) gone = true;
                    // A lost event (queue overflow) is handled like any change.
                    checkPending = true;
                    // Each event moves the deadline: with a quiet period of 2 s, events at 0 and
                    // 1.5 s lead to one check at 3.5 s.
                    checkAt = Clock::now() + timing_.quiet;
                    // Records vary in length: ev->len counts the name bytes, padding included,
                    // that follow the fixed part.
                    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
        }
        if (gone) {
            if (onEnded_)
                onEnded_("The watched folder " + folder_ +
                         " was removed or moved away; watching has stopped.");
            return;
        }
        if (!checkPending || Clock::now() < checkAt) continue;
        checkPending = false;

        const std::set<std::string> current = scanDirectory(folder_);
        // The known set follows the listing: a name removed and copied in
        // again is new again.
        std::erase_if(known, [&](const std::string &n) { return !current.count(n); });
        std::map<std::string, std::optional<Stamp>> first;
        for (const std::string &name : current) {
            // A skipped name is not added to known, so the filter is asked again at the next
            // listing.
            if (known.count(name) || (skip_ && skip_(name))) continue;
            first[name] = stampOf(prefix + name);
        }
        unready.clear();
        if (first.empty()) continue;
        // One wait for the whole batch: fifty files take one wait, not fifty.
        if (waitForStop(timing_.settle)) return;
        for (const auto &[name, before] : first) {
            const std::optional<Stamp> after = stampOf(prefix + name);
            // An empty file counts as unfinished, because a copy often creates the file before
            // writing any data.
            if (before && after && before->size > 0 && *before == *after) {
                known.insert(name);
                if (onNewFile_) onNewFile_(prefix + name);
            } else if (after) {
                // Not added to known, so the next listing treats it as new. A name with no second
                // stamp is dropped until another check finds it.
                unready.insert(name);
            }
        }
        // Still growing: look again after another quiet period even if the
        // folder itself stays silent.
        if (!unready.empty()) {
            // With the default timing a growing file is stamped about every 3 s: 2 s quiet, then 1
            // s settle.
            checkPending = true;
            checkAt = Clock::now() + timing_.quiet;
        }
    }
}
