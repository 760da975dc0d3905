#include "core/formats/io/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

// Names that no other writer of this or another process picks: the process id,
// a counter and a random part; O_EXCL settles any remaining clash.
std::string temporary_name(const std::string &final_path, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    static thread_local std::mt19937 rng{std::random_device{}()};
    const std::size_t slash = final_path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : final_path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
    char tag[64];
    std::snprintf(tag, sizeof tag, ".%ld-%u-%u-%08x.part", static_cast<long>(::getpid()),
                  counter.fetch_add(1), attempt, static_cast<unsigned>(rng()));
    return folder + "." + base + tag;
}

}  // namespace

StagedFile::~StagedFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool StagedFile::create(const std::string &final_path) {
    settle(false);
    struct stat st;
    if (::stat(final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    for (unsigned attempt = 0; attempt < 64; ++attempt) {
        std::string name = temporary_name(final_path, attempt);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            final_ = final_path;
            temp_ = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool StagedFile::settle(bool keep) {
    if (temp_.empty()) return true;
    bool ok = true;
    if (!keep) {
        ::unlink(temp_.c_str());
    } else if (::rename(temp_.c_str(), final_.c_str()) != 0) {
        // The finished file is kept under its temporary name rather than lost.
        const int err = errno;
        std::fprintf(stderr,
                     "cannot move the finished output into place as '%s': %s; it is kept as '%s'\n",
                     final_.c_str(), std::strerror(err), temp_.c_str());
        errno = err;
        ok = false;
    }
    temp_.clear();
    return ok;
}

bool StagedMovie::create(const std::string &final_path, const char *who, const char *what) {
    if (file_.create(final_path)) return true;
    std::fprintf(stderr, "%s: cannot open %soutput '%s': %s\n", who, what, final_path.c_str(),
                 std::strerror(errno));
    return false;
}

bool StagedMovie::finish() {
    if (!close_) return true;
    const bool ok = close_();
    close_ = nullptr;
    return file_.settle(ok && frames_ > 0) && ok;
}
