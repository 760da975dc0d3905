#include "core/formats/io/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

InputFile::~InputFile() { close(); }

InputFile::InputFile(InputFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

InputFile &InputFile::operator=(InputFile &&other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool InputFile::open(const std::string &path) {
    close();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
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
    if (fd_ < 0 || off > size_ || n > size_ - off) return false;
    auto *p = static_cast<std::uint8_t *>(dst);
    while (n > 0) {
        ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(off));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        off += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool InputFile::read_vec(std::uint64_t off, std::uint64_t n, std::vector<std::uint8_t> *out) const {
    if (off > size_ || n > size_ - off) return false;
    out->resize(static_cast<std::size_t>(n));
    return read_at(off, out->data(), static_cast<std::size_t>(n));
}

bool MemorySource::read_at(std::uint64_t off, void *dst, std::size_t n) const {
    if (off > size_ || n > size_ - off) return false;
    if (n) std::memcpy(dst, data_ + off, n);
    return true;
}

bool read_whole_file(const std::string &path, std::vector<std::uint8_t> *out,
                     std::uint64_t max_bytes) {
    InputFile f;
    if (!f.open(path) || f.size() > max_bytes) return false;
    return f.read_vec(0, f.size(), out);
}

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
    }
    return true;
}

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

bool OutputFile::rewind_to(std::uint64_t off) {
    if (fd_ < 0) return false;
    if (::ftruncate(fd_, static_cast<off_t>(off)) != 0) return false;
    pos_ = off;
    error_ = false;
    return true;
}

bool OutputFile::close() {
    if (fd_ < 0) return !error_;
    if (::close(fd_) != 0) error_ = true;
    fd_ = -1;
    return !error_;
}
