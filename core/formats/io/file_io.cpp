/*
 * Wraps POSIX file descriptors for checked positional reads and for writes that remember failure.
 * InputFile takes the size once, at open, and tests each read against it; MemorySource applies the
 * same test to a buffer. OutputFile keeps its own position, because pwrite does not move the
 * descriptor's, and a failed write sets a flag that blocks further writes until rewind_to or a new
 * open clears it.
 */
#include "core/formats/io/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

InputFile::~InputFile() {
    close();
}

// The source is left with -1 and size 0, so its destructor does not close the descriptor that
// moved.
InputFile::InputFile(InputFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

InputFile &InputFile::operator=(InputFile &&other) noexcept {
    // Without this test a self-move would close the descriptor before taking it over.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool InputFile::open(const std::string &path, bool follow_links) {
    // The earlier file goes first, so a failed open leaves the object closed with size 0.
    close();
    // Not blocking: opening a named pipe waits for a writer that may never
    // come; it is refused below as a file of no fixed size.
    int fd =
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        // Set after ::close, which may change errno itself.
        errno = err;
        return false;
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

void InputFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

bool InputFile::read_at(std::uint64_t off, void *dst, std::size_t n) const {
    // Compared by subtraction, as off + n could wrap around. With size 100 and off 90, n = 10
    // passes and n = 11 fails.
    if (fd_ < 0 || off > size_ || n > size_ - off) return false;
    auto *p = static_cast<std::uint8_t *>(dst);
    while (n > 0) {
        ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(off));
        if (got < 0 && errno == EINTR) continue;
        // 0 means the file has become shorter since open; without this the loop would never end.
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        off += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool InputFile::read_vec(std::uint64_t off, std::uint64_t n, std::vector<std::uint8_t> *out) const {
    // Checked before resize, so a wild length cannot ask for more memory than the file has bytes.
    if (off > size_ || n > size_ - off) return false;
    out->resize(static_cast<std::size_t>(n));
    return read_at(off, out->data(), static_cast<std::size_t>(n));
}

bool MemorySource::read_at(std::uint64_t off, void *dst, std::size_t n) const {
    if (off > size_ || n > size_ - off) return false;
    // An empty source may have a null pointer, which memcpy must not be given even for 0 bytes.
    if (n) std::memcpy(dst, data_ + off, n);
    return true;
}

bool read_whole_file(const std::string &path, std::vector<std::uint8_t> *out,
                     std::uint64_t max_bytes, bool follow_links) {
    InputFile f;
    if (!f.open(path, follow_links) || f.size() > max_bytes) return false;
    return f.read_vec(0, f.size(), out);
}

// The result of this close is lost; call close() first to learn whether the file is complete.
OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::open(const std::string &path) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pos_ = 0;
    error_ = fd_ < 0;
    return fd_ >= 0;
}

bool OutputFile::write_at(std::uint64_t off, const void *data, std::size_t n) {
    last_written_ = 0;
    if (fd_ < 0 || error_) return false;
    const auto *p = static_cast<const std::uint8_t *>(data);
    while (n > 0) {
        ssize_t put = ::pwrite(fd_, p, n, static_cast<off_t>(off));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            error_ = true;
            return false;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
        off += static_cast<std::uint64_t>(put);
        // Counts partial progress: if 600 of 1000 bytes go out before the disk is full, this holds
        // 600 and the write returns false.
        last_written_ += static_cast<std::size_t>(put);
    }
    return true;
}

// The position moves only after a complete write, so after a failure tell() still gives the start
// of the failed record.
bool OutputFile::write(const void *data, std::size_t n) {
    if (!write_at(pos_, data, n)) return false;
    pos_ += n;
    return true;
}

bool OutputFile::seek(std::uint64_t off) {
    if (fd_ < 0 || error_) return false;
    pos_ = off;
    return true;
}

// Works while the error flag is set, unlike seek. The flag is cleared only once the cut has
// succeeded.
bool OutputFile::rewind_to(std::uint64_t off) {
    if (fd_ < 0) return false;
    if (::ftruncate(fd_, static_cast<off_t>(off)) != 0) return false;
    pos_ = off;
    error_ = false;
    return true;
}

bool OutputFile::close() {
    if (fd_ < 0) return !error_;
    // Some file systems report a failed write only at close. A repeated close returns the
    // remembered result.
    if (::close(fd_) != 0) error_ = true;
    fd_ = -1;
    return !error_;
}

const char *special_file_kind(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    if (S_ISFIFO(st.st_mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return nullptr;
}

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    // Inode numbers are unique only within one device, so both must match.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
