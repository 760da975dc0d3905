#include "core/formats/io/staged_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/formats/io/log_sink.h"

namespace {

constexpr std::size_t kNameMax = NAME_MAX;

struct Split {
    std::string folder;  // with its trailing "/", empty for the working folder
    std::string name;
};

Split split(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {std::string(), path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// At most n bytes of s, cut before a UTF-8 continuation byte so no character
// is split.
std::string cut(const std::string &s, std::size_t n) {
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// name as stem and extension; a folder's whole name is its stem, and so is a
// name whose only dot leads it.
void stem_and_ext(const std::string &name, bool folder, std::string *stem, std::string *ext) {
    const std::size_t dot = folder ? std::string::npos : name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        *stem = name;
        ext->clear();
    } else {
        *stem = name.substr(0, dot);
        *ext = name.substr(dot);
    }
}

// "<stem><tail><ext>" beside target, the stem shortened so the name fits.
std::string sibling(const std::string &target, bool folder, const std::string &tail) {
    const Split s = split(target);
    std::string stem, ext;
    stem_and_ext(s.name, folder, &stem, &ext);
    return s.folder + name_within_limit(stem, tail + ext);
}

std::string numbered_name(const std::string &target, bool folder, int number) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "_%d", number);
    return sibling(target, folder, tail);
}

// The temporary's tag: the process id (so a later run can tell a dead
// process's leftovers), a counter and a random part; O_EXCL or mkdir settles
// any remaining clash.
std::string temporary_name(const std::string &target, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    static thread_local std::mt19937 rng{std::random_device{}()};
    char tag[64];
    std::snprintf(tag, sizeof tag, ".%ld-%u-%u-%08x.part", static_cast<long>(::getpid()),
                  counter.fetch_add(1), attempt, static_cast<unsigned>(rng()));
    const Split s = split(target);
    return s.folder + "." + cut(s.name, kNameMax - 1 - std::strlen(tag)) + tag;
}

// The process id in a temporary's name ".<base>.<pid>-<n>-<k>-<8 hex>.part",
// and its base; false for any other name.
bool parse_temporary(const std::string &name, std::string *base, long *pid) {
    const std::string suffix = ".part";
    if (name.size() < 2 + suffix.size() || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string body = name.substr(1, name.size() - 1 - suffix.size());
    // From the end: 8 hex digits, '-', digits, '-', digits, '-', digits, '.'.
    std::size_t end = body.size();
    if (end < 9) return false;
    for (std::size_t i = end - 8; i < end; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(body[i]))) return false;
    end -= 8;
    std::size_t fields[3];
    for (int f = 2; f >= 0; --f) {
        if (end == 0 || body[end - 1] != '-') return false;
        --end;
        std::size_t start = end;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(body[start - 1]))) --start;
        if (start == end || end - start > 18) return false;
        fields[f] = start;
        end = start;
    }
    if (end < 2 || body[end - 1] != '.') return false;
    *base = body.substr(0, end - 1);
    *pid = std::strtol(body.c_str() + fields[0], nullptr, 10);
    return *pid > 0;
}

// Removes a folder of files (what a sequence output holds) or a file, with
// system calls only, so a signal handler may call it.
void remove_now(const char *path, bool folder) {
    if (!folder) {
        ::unlink(path);
        return;
    }
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char buf[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                struct Entry {
                    std::uint64_t ino;
                    std::int64_t off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                const auto *e = reinterpret_cast<const Entry *>(buf + at);
                const char *nm = e->name;
                if (!(nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))))
                    ::unlinkat(fd, nm, 0);
                at += e->reclen;
            }
        }
        ::close(fd);
    }
    ::rmdir(path);
}

// The temporaries of this process not settled yet, for staged_outputs_discard_now:
// signals are process-wide, so this list is too. A slot is 0 (free), 1 (being
// filled) or 2 (live).
struct LiveSlot {
    std::atomic<int> state{0};
    bool folder = false;
    char path[PATH_MAX] = {};
};
constexpr int kSlots = 32;
LiveSlot g_live[kSlots];

int register_live(const std::string &path, bool folder) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (!g_live[i].state.compare_exchange_strong(expected, 1)) continue;
        std::memcpy(g_live[i].path, path.c_str(), path.size() + 1);
        g_live[i].folder = folder;
        g_live[i].state.store(2, std::memory_order_release);
        return i;
    }
    return -1;
}

void unregister_live(int slot) {
    if (slot >= 0) g_live[slot].state.store(0, std::memory_order_release);
}

// Removes what processes that no longer run left staged beside target: a
// process killed outright, or ended at once by a second signal, settles
// nothing. Temporaries of running processes are left alone.
void remove_stale_temporaries(const std::string &target) {
    const Split s = split(target);
    DIR *dir = ::opendir(s.folder.empty() ? "." : s.folder.c_str());
    if (!dir) return;
    const long self = static_cast<long>(::getpid());
    while (const struct dirent *e = ::readdir(dir)) {
        std::string base;
        long pid = 0;
        if (!parse_temporary(e->d_name, &base, &pid) || pid == self) continue;
        // Its own target's, whole or shortened to fit (only long names are).
        const bool ours =
            base == s.name || (base.size() >= 128 && s.name.compare(0, base.size(), base) == 0);
        if (!ours || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        const std::string path = s.folder + e->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))
            remove_now(path.c_str(), S_ISDIR(st.st_mode));
    }
    ::closedir(dir);
}

// rename that never replaces: 0, or -1 with errno (EEXIST when to is taken).
int rename_noreplace(const std::string &from, const std::string &to, bool folder) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a hard link claims a file's name at
    // once; a folder's name is checked first.
    if (!folder) {
        if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()), 0;
        if (errno == EEXIST) return -1;
    }
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

// The target a path names, as one name in a folder: "seq/" is the folder
// "seq", and ".", ".." or "/" stand for the folder they name, so a sequence
// written there follows the folder rule (never into a folder of files) and
// its temporary and numbered names lie beside that folder, not inside it. A
// movie whose path ends in "/" names a folder: EISDIR.
bool target_of(const std::string &path, StageKind kind, std::string *target) {
    std::string t = path;
    const bool slash = !t.empty() && t.back() == '/';
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    if (slash && kind == StageKind::File) {
        errno = EISDIR;
        return false;
    }
    const std::string name = split(t).name;
    if (t != "/" && name != "." && name != ".." && !name.empty()) {
        *target = t;
        return true;
    }
    char resolved[PATH_MAX];
    if (!::realpath(t.c_str(), resolved)) return false;
    *target = resolved;
    if (*target == "/") {
        errno = EISDIR;  // the root has no folder beside it
        return false;
    }
    return true;
}

}  // namespace

std::string name_within_limit(const std::string &stem, const std::string &tail) {
    return cut(stem, kNameMax > tail.size() ? kNameMax - tail.size() : 1) + tail;
}

std::string incomplete_output_name(const std::string &target, bool folder, int number) {
    char tail[32];
    std::snprintf(tail, sizeof tail, number > 1 ? "_incomplete_%d" : "_incomplete", number);
    return sibling(target, folder, tail);
}

StageEnd stage_end(bool complete, std::int64_t frames_written) {
    if (frames_written < 1) return StageEnd::Discard;
    return complete ? StageEnd::Complete : StageEnd::Incomplete;
}

StagedOutput::~StagedOutput() {
    if (temp_.empty()) return;
    unregister_live(slot_);
    remove_now(temp_.c_str(), kind_ == StageKind::Folder);
}

bool StagedOutput::create(const std::string &named, StageKind kind) {
    settle(StageEnd::Discard);
    std::string target;
    if (!target_of(named, kind, &target)) return false;
    if (split(target).name.size() > kNameMax) {
        errno = ENAMETOOLONG;
        return false;
    }
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
        if (kind == StageKind::File && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (kind == StageKind::Folder && !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
    }
    remove_stale_temporaries(target);
    for (unsigned attempt = 0; attempt < 64; ++attempt) {
        std::string name = temporary_name(target, attempt);
        bool made = false;
        if (kind == StageKind::Folder) {
            made = ::mkdir(name.c_str(), 0755) == 0;
        } else {
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
            made = fd >= 0;
        }
        if (made) {
            target_ = target;
            temp_ = std::move(name);
            kind_ = kind;
            slot_ = register_live(temp_, kind == StageKind::Folder);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

std::string StagedOutput::settle(StageEnd end) {
    if (temp_.empty()) return {};
    const bool folder = kind_ == StageKind::Folder;
    unregister_live(slot_);
    slot_ = -1;
    std::string kept;
    if (end == StageEnd::Discard) {
        remove_now(temp_.c_str(), folder);
        temp_.clear();
        return {};
    }
    int err = 0;
    // A movie replaces a file at the target; a folder takes the target's
    // place only where nothing or an empty folder stands.
    if (end == StageEnd::Complete && ::rename(temp_.c_str(), target_.c_str()) == 0) {
        kept = target_;
    } else {
        err = end == StageEnd::Complete ? errno : 0;
        for (int n = end == StageEnd::Complete ? 2 : 1; n < 1000; ++n) {
            const std::string name = end == StageEnd::Complete
                                         ? numbered_name(target_, folder, n)
                                         : incomplete_output_name(target_, folder, n);
            if (rename_noreplace(temp_, name, folder) == 0) {
                kept = name;
                break;
            }
            if (errno != EEXIST && errno != ENOTEMPTY) break;
        }
    }
    const int move_error = errno;
    struct stat st;
    if (kept.empty() && ::lstat(temp_.c_str(), &st) != 0 && errno == ENOENT) {
        // Its folder was removed or renamed while the run wrote: there is
        // nothing left to keep, nor to name.
        CG_LOG_ERROR(
            "output: what the run wrote for '%s' is gone (its folder was removed or "
            "renamed during the run); nothing was kept",
            target_.c_str());
        temp_.clear();
        return {};
    }
    if (kept.empty()) {
        const int why = move_error;
        CG_LOG_ERROR("output: cannot move the output beside '%s': %s; it is kept as '%s'",
                     target_.c_str(), std::strerror(why), temp_.c_str());
        kept = temp_;
    } else if (end == StageEnd::Incomplete) {
        CG_LOG_WARNING("output: the run did not finish; what it wrote is kept as '%s', not as '%s'",
                       kept.c_str(), target_.c_str());
    } else if (kept != target_) {
        CG_LOG_WARNING("output: '%s' is not replaced (%s); the output is '%s'", target_.c_str(),
                       err == ENOTEMPTY || err == EEXIST ? "a folder that holds files is there"
                                                         : std::strerror(err),
                       kept.c_str());
    }
    temp_.clear();
    return kept;
}

bool SinkStage::create(const std::string &target, StageKind kind, const char *who,
                       const char *what) {
    if (stage_.create(target, kind)) return true;
    CG_RUN_FAIL(who, "cannot open %soutput '%s': %s", what, target.c_str(), std::strerror(errno));
    return false;
}

void SinkStage::tell_write_failed(std::int32_t number, const char *who,
                                  const std::string &name) const {
    const int err = errno;
    const std::string where = name.empty() ? target() : target() + "/" + name;
    CG_RUN_FAIL(who, "cannot write frame %d to '%s': %s", number, where.c_str(),
                err ? std::strerror(err) : "the writer refused it");
}

bool SinkStage::finish(bool complete) {
    if (finished_) return true;
    finished_ = true;
    const MovieClosed closed = close_ ? close_() : MovieClosed::Whole;
    close_ = nullptr;
    // A movie that did not close has no index: nothing of it is playable.
    // One that lost frames to close is not the run's whole output.
    const StageEnd end = closed == MovieClosed::Failed    ? StageEnd::Discard
                         : closed == MovieClosed::Shorter ? stage_end(false, frames_)
                                                          : stage_end(complete, frames_);
    const std::string temporary = stage_.path();
    kept_ = stage_.settle(end);
    return closed == MovieClosed::Whole && kept_ != temporary;
}

void staged_outputs_discard_now() {
    for (LiveSlot &s : g_live)
        if (s.state.load(std::memory_order_acquire) == 2) remove_now(s.path, s.folder);
}
