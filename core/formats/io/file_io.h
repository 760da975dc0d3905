// Files for the format modules: positional reads that are checked against the
// file size, and writes whose every failure is remembered (a full disk must
// never be reported as a finished file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Random access to bytes, from a file or from memory.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly n bytes at off; false when any of them lies past the end or
    // the read fails.
    virtual bool read_at(std::uint64_t off, void *dst, std::size_t n) const = 0;
};

class InputFile final : public ByteSource {
  public:
    InputFile() = default;
    ~InputFile() override;
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    InputFile(InputFile &&other) noexcept;
    InputFile &operator=(InputFile &&other) noexcept;

    // A regular file only: false (errno EINVAL) for a named pipe, device or
    // socket, whose reads could block or never end; never waits to open.
    // follow_links false: a path that is a symbolic link is not opened
    // (errno ELOOP), for files that only this program writes.
    bool open(const std::string &path, bool follow_links = true);
    void close();
    bool is_open() const { return fd_ >= 0; }
    std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t off, void *dst, std::size_t n) const override;
    // Reads [off, off + n) into out (resized); false on any short read.
    bool read_vec(std::uint64_t off, std::uint64_t n, std::vector<std::uint8_t> *out) const;

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

class MemorySource final : public ByteSource {
  public:
    MemorySource(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    explicit MemorySource(std::span<const std::uint8_t> s) : data_(s.data()), size_(s.size()) {}
    std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t off, void *dst, std::size_t n) const override;

  private:
    const std::uint8_t *data_;
    std::size_t size_;
};

// Reads a whole regular file (InputFile::open); false when it cannot be
// opened or read, or is larger than max_bytes.
bool read_whole_file(const std::string &path, std::vector<std::uint8_t> *out,
                     std::uint64_t max_bytes = UINT64_MAX, bool follow_links = true);

// What path is when it is neither a regular file nor a folder: "a named pipe
// (FIFO)", "a device", "a socket"; null otherwise (also when it does not
// exist). Such a file is not read: its reads could block or never end.
const char *special_file_kind(const std::string &path);

// True when both paths name one existing file or folder (after links, or
// another name of the same inode).
bool same_file(const std::string &a, const std::string &b);

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates or truncates the file (mode 0644).
    bool open(const std::string &path);
    bool is_open() const { return fd_ >= 0; }
    // Appends at the current position.
    bool write(const void *data, std::size_t n);
    bool write(std::span<const std::uint8_t> s) { return write(s.data(), s.size()); }
    // Rewrites bytes already written without moving the position.
    bool write_at(std::uint64_t off, const void *data, std::size_t n);
    bool seek(std::uint64_t off);
    std::uint64_t tell() const { return pos_; }
    // Bytes the last write put on disk (all of them unless it failed).
    std::size_t last_written() const { return last_written_; }
    // False once any write, seek or the close itself failed.
    bool ok() const { return !error_; }
    // Cuts the file back to off (the end of the last whole record) and clears
    // the error, so a writer whose record failed can still finish a valid,
    // shorter file. False when the file cannot be cut.
    bool rewind_to(std::uint64_t off);
    // Closes; false when anything went wrong since open.
    bool close();

  private:
    int fd_ = -1;
    std::uint64_t pos_ = 0;
    std::size_t last_written_ = 0;
    bool error_ = false;
};
