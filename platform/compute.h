// A compute device of our own on the CPU, standing in for a GPU: buffers are
// aligned host memory that the host and the kernels address directly;
// kernels are C++ functions registered by name in a library; a command
// buffer records compute encoders with their dispatches and runs them in
// order on its queue's thread, each dispatch's grid split in row bands over
// oneTBB; completion is awaited with a timed wait.
//
// Test switches (process-wide, for tests only) make the device absent, make
// library lookups miss chosen kernels, end command buffers in error, force
// time-outs and fail buffer allocations.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace compute {

// Memory both sides address. Owned buffers are 64-byte aligned; a wrapped
// buffer addresses memory its creator keeps alive.
class Buffer {
  public:
    ~Buffer();
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    void *contents() const { return data_; }
    std::size_t length() const { return length_; }

  private:
    friend class Device;
    Buffer(void *data, std::size_t length, bool owned)
        : data_(data), length_(length), owned_(owned) {}
    void *data_;
    std::size_t length_;
    bool owned_;
};
using BufferPtr = std::shared_ptr<Buffer>;

inline constexpr int kMaxBindings = 16;

// What a kernel sees of one dispatch: its bindings (buffers or inline bytes,
// by index) and its grid.
struct KernelArgs {
    std::array<void *, kMaxBindings> ptr{};
    std::array<std::size_t, kMaxBindings> length{};
    std::uint32_t grid_width = 0;
    std::uint32_t grid_height = 0;

    template <class T>
    T *at(int index) const {
        return static_cast<T *>(ptr[static_cast<std::size_t>(index)]);
    }
};

// A kernel computes grid rows [row_begin, row_end), every column of them.
using KernelFn = void (*)(const KernelArgs &args, std::uint32_t row_begin, std::uint32_t row_end);

struct Kernel {
    std::string name;
    KernelFn fn;
    // Every thread reads back only what earlier dispatches wrote at its own
    // position (read-only inputs may be read anywhere). Command buffers
    // whose kernels all say so run band by band through all their
    // dispatches, keeping each band's sums in the cache.
    bool pointwise;
    // The fewest grid rows a band of it takes: a kernel that works out rows
    // around its band itself wastes less on bands that are not thin.
    std::uint32_t min_band_rows = 1;
};

class Library {
  public:
    void add(const std::string &name, KernelFn fn, bool pointwise, std::uint32_t min_band_rows = 1);
    // Null when the library lacks the kernel (or a test switch hides it).
    const Kernel *function(const std::string &name) const;

  private:
    std::map<std::string, Kernel> kernels_;
};

enum class Status { NotCommitted, Committed, Completed, Error, Cancelled };

class CommandQueue;

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
  public:
    // Encoding. A dispatch captures the bindings set so far in its encoder.
    bool begin_compute_encoder();
    void set_kernel(const Kernel *kernel);
    void set_buffer(int index, const BufferPtr &buffer);
    void set_bytes(int index, const void *data, std::size_t length);
    void dispatch(std::uint32_t grid_width, std::uint32_t grid_height);
    void end_encoder();

    // Runs on the queue thread once the buffer has finished (completed, in
    // error or cancelled), before waiters are released.
    void add_completed_handler(std::function<void(CommandBuffer &)> handler);
    void commit();
    // True when the buffer finished before the deadline.
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    void wait_until_completed();
    // Stops the work at the next band or dispatch; a buffer not yet started
    // runs nothing. Its status becomes Cancelled unless it already finished.
    void cancel();

    Status status() const;
    // The error's description when the status is Error.
    std::string error() const;

  private:
    friend class CommandQueue;
    struct Dispatch {
        const Kernel *kernel;
        KernelArgs args;
        std::vector<BufferPtr> keep;                   // buffers alive until the end
        std::vector<std::vector<std::uint8_t>> bytes;  // inline parameter blocks
    };
    struct Encoder {
        std::vector<Dispatch> dispatches;
    };
    explicit CommandBuffer(CommandQueue *queue) : queue_(queue) {}
    void execute();
    void finish(Status s, std::string error);

    CommandQueue *queue_;
    std::vector<Encoder> encoders_;
    bool encoding_ = false;
    const Kernel *kernel_ = nullptr;
    KernelArgs pending_{};
    std::vector<BufferPtr> pending_keep_;
    std::array<std::vector<std::uint8_t>, kMaxBindings> pending_bytes_;
    std::vector<std::function<void(CommandBuffer &)>> handlers_;

    mutable std::mutex mutex_;
    std::condition_variable done_cv_;
    Status status_ = Status::NotCommitted;
    bool finished_ = false;
    bool cancel_requested_ = false;
    std::atomic<bool> cancel_flag_{false};  // the same, read by the bands
    bool held_ = false;                     // forced time-out: held before it runs until cancelled
    std::string error_;
};
using CommandBufferPtr = std::shared_ptr<CommandBuffer>;

// Runs committed command buffers one after another on its own thread.
class CommandQueue {
  public:
    CommandQueue();
    ~CommandQueue();
    CommandQueue(const CommandQueue &) = delete;
    CommandQueue &operator=(const CommandQueue &) = delete;
    CommandBufferPtr make_command_buffer();

  private:
    friend class CommandBuffer;
    void submit(CommandBufferPtr cb);
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<CommandBufferPtr> pending_;
    bool stop_ = false;
    std::thread thread_;
};

class Device {
  public:
    const std::string &name() const { return name_; }
    // Null when the memory cannot be had.
    BufferPtr new_buffer(std::size_t length) const;
    BufferPtr new_buffer_with_bytes(const void *data, std::size_t length) const;
    // Binds memory the caller keeps alive until the work using it finished.
    BufferPtr wrap(void *data, std::size_t length) const;
    std::unique_ptr<CommandQueue> new_command_queue() const;

  private:
    friend Device *default_device();
    explicit Device(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// The system's device; null while the "absent" test switch is on.
Device *default_device();

// Test switches.
void test_set_absent(bool absent);
void test_set_missing_kernels(const std::set<std::string> &names);
// The next n committed command buffers end in error without running.
void test_inject_errors(int n);
// The next n committed command buffers are held before they run until
// cancelled, and their timed waits report a time-out at once.
void test_force_timeouts(int n);
// Buffer allocations fail while on.
void test_fail_allocations(bool fail);
// All switches off.
void test_reset();

}  // namespace compute
