/*
 * Records kernel calls and runs them on the CPU. A CommandBuffer collects bindings in its pending_
 * members, and dispatch copies them into the open encoder. commit hands the buffer to its
 * CommandQueue, whose one thread calls execute; that splits the grids into row bands over oneTBB,
 * and finish then publishes the result and wakes the waiters. Recording takes no lock around the
 * encoders, so it belongs to one thread and must be over before commit. The process-wide Switches
 * are consulted on kernel lookup, commit, buffer allocation and device lookup.
 */
#include "platform/compute.h"

#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/big_buffer.h"

namespace compute {
namespace {

// Rows of one band: about 32K samples, so a band's sums and rows stay in the
// core's cache while every dispatch of the command buffer passes over it.
constexpr std::uint32_t kBandSamples = 32768;

// Guarded by its own mutex. The errors and timeouts counts are used up one per commit.
struct Switches {
    std::mutex mutex;
    bool absent = false;
    std::set<std::string> missing;
    int errors = 0;
    int timeouts = 0;
    bool fail_alloc = false;
};

// A function-local static is built on first use, under the language's own locking, so callers need
// no set-up step.
Switches &switches() {
    static Switches s;
    return s;
}

std::string device_name() {
    const int n = std::max(1, tbb::info::default_concurrency());
    return "CPU compute device (" + std::to_string(n) + (n == 1 ? " thread)" : " threads)");
}

}  // namespace

Buffer::~Buffer() {
    // Wrapped memory belongs to whoever passed it in and is left alone.
    if (owned_) big_buffer::release(data_);
}

// Adding a name again overwrites its entry in place, so pointers already handed out then see the
// new kernel. The floor of one row matters to execute, which divides by the band height.
void Library::add(const std::string &name, KernelFn fn, bool pointwise,
                  std::uint32_t min_band_rows) {
    kernels_[name] = Kernel{name, fn, pointwise, std::max<std::uint32_t>(min_band_rows, 1)};
}

// The pointer leads into the map and lasts as long as the library. The lock covers the switches,
// not the map, so add must not run alongside lookups.
const Kernel *Library::function(const std::string &name) const {
    {
        Switches &s = switches();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.missing.count(name)) return nullptr;
    }
    auto it = kernels_.find(name);
    return it == kernels_.end() ? nullptr : &it->second;
}

bool CommandBuffer::begin_compute_encoder() {
    if (status() != Status::NotCommitted) return false;
    if (encoding_) end_encoder();
    encoders_.emplace_back();
    encoding_ = true;
    // Nothing carries over from the encoder before: kernel and bindings must be set again, or
    // dispatch records nothing.
    kernel_ = nullptr;
    pending_ = KernelArgs{};
    pending_keep_.clear();
    for (auto &b : pending_bytes_) b.clear();
    return true;
}

void CommandBuffer::set_kernel(const Kernel *kernel) {
    kernel_ = kernel;
}

void CommandBuffer::set_buffer(int index, const BufferPtr &buffer) {
    if (index < 0 || index >= kMaxBindings) return;
    const auto i = static_cast<std::size_t>(index);
    pending_.ptr[i] = buffer ? buffer->contents() : nullptr;
    pending_.length[i] = buffer ? buffer->length() : 0;
    // Without this, dispatch would point the slot back at inline bytes set earlier.
    pending_bytes_[i].clear();
    if (buffer) pending_keep_.push_back(buffer);
}

// Copies the data, so the caller may drop it at once. A length of 0 leaves the slot's pointer
// null.
void CommandBuffer::set_bytes(int index, const void *data, std::size_t length) {
    if (index < 0 || index >= kMaxBindings) return;
    const auto i = static_cast<std::size_t>(index);
    const auto *p = static_cast<const std::uint8_t *>(data);
    pending_bytes_[i].assign(p, p + length);
    pending_.ptr[i] = nullptr;  // resolved per dispatch, to the dispatch's own copy
    pending_.length[i] = length;
}

void CommandBuffer::dispatch(std::uint32_t grid_width, std::uint32_t grid_height) {
    if (!encoding_ || !kernel_) return;
    Dispatch d;
    d.kernel = kernel_;
    d.args = pending_;
    d.args.grid_width = grid_width;
    d.args.grid_height = grid_height;
    d.keep = pending_keep_;
    d.bytes.resize(kMaxBindings);
    for (std::size_t i = 0; i < kMaxBindings; ++i) d.bytes[i] = pending_bytes_[i];
    encoders_.back().dispatches.push_back(std::move(d));
    // The inline copies now live in the vector of the stored dispatch.
    Dispatch &stored = encoders_.back().dispatches.back();
    // These pointers survive later growth of the dispatch list: moving a Dispatch moves its
    // vectors, and their heap blocks stay where they are.
    for (std::size_t i = 0; i < kMaxBindings; ++i)
        if (!stored.bytes[i].empty()) stored.args.ptr[i] = stored.bytes[i].data();
}

void CommandBuffer::end_encoder() {
    encoding_ = false;
}

// Handlers must be added before commit, because finish walks the list on the queue thread without
// a lock.
void CommandBuffer::add_completed_handler(std::function<void(CommandBuffer &)> handler) {
    handlers_.push_back(std::move(handler));
}

// A second commit does nothing. With one time-out and one error pending, the first buffer
// committed is held and the second ends in error.
void CommandBuffer::commit() {
    if (encoding_) end_encoder();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ != Status::NotCommitted) return;
        status_ = Status::Committed;
        Switches &s = switches();
        std::lock_guard<std::mutex> slock(s.mutex);
        if (s.timeouts > 0) {
            --s.timeouts;
            held_ = true;
        } else if (s.errors > 0) {
            --s.errors;
            error_ = "injected device error";
        }
    }
    // The queue's shared reference keeps the buffer alive even if the caller lets go of it now.
    queue_->submit(shared_from_this());
}

bool CommandBuffer::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A held buffer cannot finish before it is cancelled, so sleeping until the deadline would
    // gain nothing.
    if (held_ && !finished_) return false;
    return done_cv_.wait_until(lock, deadline, [&] { return finished_; });
}

void CommandBuffer::wait_until_completed() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait(lock, [&] { return finished_; });
}

// Returns without waiting for the work to stop; wait for completion before reusing wrapped memory.
// The flag under the mutex wakes a held execute, and the atomic one lets bands check without
// locking.
void CommandBuffer::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancel_requested_ = true;
    cancel_flag_.store(true, std::memory_order_release);
    done_cv_.notify_all();
}

Status CommandBuffer::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

std::string CommandBuffer::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An injected error is stored at commit already, but stays hidden until the status says Error.
    return status_ == Status::Error ? error_ : std::string();
}

// The order matters. The status comes first so that handlers see the final one, and they run
// unlocked because status() and error() take the mutex. finished_ comes last, so a released waiter
// knows the handlers are done; a handler that waits for its own buffer would block for good.
void CommandBuffer::finish(Status s, std::string error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = s;
        error_ = std::move(error);
    }
    for (auto &h : handlers_) h(*this);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    done_cv_.notify_all();
}

void CommandBuffer::execute() {
    std::string injected;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A held buffer waits for its cancellation and then runs nothing.
        if (held_) done_cv_.wait(lock, [&] { return cancel_requested_; });
        injected = error_;
    }
    // Tested before cancellation, so an injected error wins over a cancel.
    if (!injected.empty()) {
        finish(Status::Error, injected);
        return;
    }
    const auto check_cancel = [&] { return cancel_flag_.load(std::memory_order_acquire); };
    if (check_cancel()) {
        finish(Status::Cancelled, {});
        return;
    }

    // One grid and only pointwise kernels: band by band through every
    // dispatch. Otherwise dispatch by dispatch, each over all bands.
    bool fuse = true;
    std::uint32_t gw = 0, gh = 0;
    // Stays true when nothing was dispatched; the buffer then completes without running a kernel.
    bool first = true;
    for (const Encoder &e : encoders_)
        for (const Dispatch &d : e.dispatches) {
            if (!d.kernel->pointwise) fuse = false;
            if (first) {
                gw = d.args.grid_width;
                gh = d.args.grid_height;
                first = false;
            } else if (d.args.grid_width != gw || d.args.grid_height != gh) {
                fuse = false;
            }
        }

    // A grid 1920 wide gets 32768 / 1920 = 17 rows a band; one 40000 wide gets 0 from the division
    // and is raised to min_rows.
    const auto band_rows = [](std::uint32_t width, std::uint32_t min_rows) {
        return std::max<std::uint32_t>(min_rows, kBandSamples / std::max<std::uint32_t>(width, 1));
    };
    // Bands of exactly `band` rows (the last the rest): a range split in
    // halves would leave thin bands, and a kernel that works out rows around
    // its band itself would do that work again for each.
    const auto for_bands = [&](std::uint32_t rows, std::uint32_t band, auto &&fn) {
        // 1080 rows in bands of 17 make 64 bands, the last holding rows 1071 to 1079.
        const std::uint32_t bands = (rows + band - 1) / band;
        // parallel_for returns when its bands are done, so a later dispatch finds the earlier
        // one's rows written.
        tbb::parallel_for(std::uint32_t{0}, bands, [&](std::uint32_t i) {
            if (check_cancel()) return;
            fn(i * band, std::min((i + 1) * band, rows));
        });
    };
    if (fuse && !first && gh > 0 && gw > 0) {
        // One band height serves all the fused kernels, so the largest minimum among them applies.
        std::uint32_t min_rows = 1;
        for (const Encoder &e : encoders_)
            for (const Dispatch &d : e.dispatches)
                min_rows = std::max(min_rows, d.kernel->min_band_rows);
        for_bands(gh, band_rows(gw, min_rows), [&](std::uint32_t y0, std::uint32_t y1) {
            for (const Encoder &e : encoders_)
                for (const Dispatch &d : e.dispatches) d.kernel->fn(d.args, y0, y1);
        });
    } else {
        for (const Encoder &e : encoders_)
            for (const Dispatch &d : e.dispatches) {
                // Leaves just this encoder's loop; the flag is not cleared, so the encoders after
                // it stop here too.
                if (check_cancel()) break;
                if (d.args.grid_width == 0 || d.args.grid_height == 0) continue;
                for_bands(
                    d.args.grid_height, band_rows(d.args.grid_width, d.kernel->min_band_rows),
                    [&](std::uint32_t y0, std::uint32_t y1) { d.kernel->fn(d.args, y0, y1); });
            }
    }
    // A cancel that arrives after the last band still gives Cancelled, although all the work was
    // done.
    finish(check_cancel() ? Status::Cancelled : Status::Completed, {});
}

// thread_ is the last member declared, so the mutex, condition and list exist before run uses
// them.
CommandQueue::CommandQueue() : thread_([this] { run(); }) {}

// Buffers already submitted still run before the join returns, so a held one must be cancelled
// first.
CommandQueue::~CommandQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

// The buffer keeps a plain pointer to this queue, which must still exist when it is committed.
CommandBufferPtr CommandQueue::make_command_buffer() {
    return CommandBufferPtr(new CommandBuffer(this));
}

void CommandQueue::submit(CommandBufferPtr cb) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(std::move(cb));
    }
    cv_.notify_one();
}

void CommandQueue::run() {
    for (;;) {
        CommandBufferPtr cb;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
            if (pending_.empty()) return;  // stopping with nothing left
            cb = std::move(pending_.front());
            pending_.pop_front();
        }
        // Runs outside the lock, so other threads can submit meanwhile.
        cb->execute();
    }
}

// length() reports the size asked for, not the rounded one; the contents start uninitialised.
BufferPtr Device::new_buffer(std::size_t length) const {
    {
        Switches &s = switches();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.fail_alloc) return nullptr;
    }
    void *p = big_buffer::allocate(length);
    if (!p) return nullptr;
    return BufferPtr(new (std::nothrow) Buffer(p, length, true));
}

BufferPtr Device::new_buffer_with_bytes(const void *data, std::size_t length) const {
    BufferPtr b = new_buffer(length);
    if (b && data && length) std::memcpy(b->contents(), data, length);
    return b;
}

BufferPtr Device::wrap(void *data, std::size_t length) const {
    return BufferPtr(new (std::nothrow) Buffer(data, length, false));
}

std::unique_ptr<CommandQueue> Device::new_command_queue() const {
    return std::make_unique<CommandQueue>();
}

// The switch is read on every call, so it also hides a device that already exists; pointers
// obtained earlier keep working.
Device *default_device() {
    {
        Switches &s = switches();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.absent) return nullptr;
    }
    static Device device(device_name());
    return &device;
}

void test_set_absent(bool absent) {
    std::lock_guard<std::mutex> lock(switches().mutex);
    switches().absent = absent;
}

void test_set_missing_kernels(const std::set<std::string> &names) {
    std::lock_guard<std::mutex> lock(switches().mutex);
    switches().missing = names;
}

// Replaces what is left of the count and does not add to it.
void test_inject_errors(int n) {
    std::lock_guard<std::mutex> lock(switches().mutex);
    switches().errors = n;
}

void test_force_timeouts(int n) {
    std::lock_guard<std::mutex> lock(switches().mutex);
    switches().timeouts = n;
}

void test_fail_allocations(bool fail) {
    std::lock_guard<std::mutex> lock(switches().mutex);
    switches().fail_alloc = fail;
}

// Buffers already held stay held, since that was settled at their commit; they still need a
// cancel.
void test_reset() {
    std::lock_guard<std::mutex> lock(switches().mutex);
    Switches &s = switches();
    s.absent = false;
    s.missing.clear();
    s.errors = 0;
    s.timeouts = 0;
    s.fail_alloc = false;
}

}  // namespace compute
