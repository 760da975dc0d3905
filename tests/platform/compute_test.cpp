/*
 * Runs small kernels through the compute layer and judges them by what they leave in host memory.
 * The fixture registers the kernels in a library and opens a queue; a test then encodes a kernel
 * with its bindings and grid, commits the command buffer, and waits before reading results.
 * Kernels receive a half-open range of rows, so one dispatch may reach them as several calls. The
 * `test_` switches simulate failures and outlive the call that sets them, so the fixture resets
 * them on both sides of every test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/compute.h"
#include "tests/fixtures/tsan_serial_tbb.h"

namespace {

using compute::BufferPtr;
using compute::KernelArgs;
using compute::Status;

// v = v * m + a at every position (binding 0: f32 plane, 1: {m, a}).
void affine(const KernelArgs &k, std::uint32_t y0, std::uint32_t y1) {
    float *v = k.at<float>(0);
    const float *ma = k.at<const float>(1);
    // Rows are contiguous, so the band [y0, y1) is one flat run of values. Widening to size_t
    // before multiplying keeps a large grid from wrapping in 32 bits. Each value depends on its
    // own position alone, which is what lets SetUp register this kernel with `true`.
    for (std::size_t i = std::size_t{y0} * k.grid_width; i < std::size_t{y1} * k.grid_width; ++i)
        v[i] = v[i] * ma[0] + ma[1];
}

// out[row y] = in[row h - 1 - y]: reads rows other dispatches wrote.
void flip(const KernelArgs &k, std::uint32_t y0, std::uint32_t y1) {
    const float *in = k.at<const float>(0);
    float *out = k.at<float>(1);
    const std::size_t w = k.grid_width;
    // The source row usually lies outside the band being written: with h = 200, row 0 reads row
    // 199. That is why this kernel is registered with `false`, unlike the others.
    for (std::uint32_t y = y0; y < y1; ++y)
        std::memcpy(out + y * w, in + (k.grid_height - 1 - y) * w, w * sizeof(float));
}

// Records each band's first and last row (binding 0: a plane of rows x 2).
void band_edges(const KernelArgs &k, std::uint32_t y0, std::uint32_t y1) {
    std::uint32_t *edges = k.at<std::uint32_t>(0);
    for (std::uint32_t y = y0; y < y1; ++y) {
        // Every row stores the limits of the band that covered it, so the test can rebuild the
        // split without knowing how many calls were made.
        edges[2 * y] = y0;
        edges[2 * y + 1] = y1;
    }
}

// Counts kernel calls, not rows or dispatches, so its value depends on how the grid is split.
// Tests compare it with zero only, and must clear it first because no fixture code does.
std::atomic<int> g_runs{0};
void count_runs(const KernelArgs &, std::uint32_t, std::uint32_t) {
    g_runs++;
}

class Compute : public testing::Test {
  protected:
    void SetUp() override {
        compute::test_reset();
        lib.add("affine", affine, true);
        lib.add("flip", flip, false);
        lib.add("count", count_runs, true);
        // The last argument is the least number of rows this kernel wants per band;
        // BandsHoldTheRowsTheKernelAsksFor relies on the 32.
        lib.add("band_edges", band_edges, true, 32);
        dev = compute::default_device();
        // A fatal failure here leaves `queue` unset, but googletest then skips the test body, so
        // nothing dereferences it.
        ASSERT_NE(dev, nullptr);
        queue = dev->new_command_queue();
    }
    void TearDown() override { compute::test_reset(); }

    // A command buffer applying `ops` ({m, a} pairs) in order, one dispatch
    // each, two per encoder.
    compute::CommandBufferPtr affine_chain(const BufferPtr &plane, std::uint32_t w, std::uint32_t h,
                                           std::vector<std::array<float, 2>> ops) {
        // The buffer is returned uncommitted, so callers can still attach handlers before commit.
        // `ops` is taken by value because the loop overwrites it.
        auto cb = queue->make_command_buffer();
        for (std::size_t i = 0; i < ops.size(); ++i) {
            // A new encoder begins at every even index without ending the one before; only the
            // last is ended explicitly. Five operations give encoders holding 2, 2 and 1
            // dispatches, so the order must hold within an encoder and across them.
            if (i % 2 == 0) cb->begin_compute_encoder();
            cb->set_kernel(lib.function("affine"));
            cb->set_buffer(0, plane);
            cb->set_bytes(1, ops[i].data(), sizeof(float) * 2);
            ops[i] = {0.0f, 0.0f};  // the bytes were captured
            cb->dispatch(w, h);
        }
        cb->end_encoder();
        return cb;
    }

    compute::Library lib;
    compute::Device *dev = nullptr;
    std::unique_ptr<compute::CommandQueue> queue;
};

TEST_F(Compute, BuffersAreAlignedHostMemory) {
    BufferPtr b = dev->new_buffer(1001);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->contents()) % 64, 0u);
    // The odd size shows that length() reports the bytes asked for, not a size rounded up for
    // alignment.
    EXPECT_EQ(b->length(), 1001u);
    const std::uint8_t bytes[3] = {1, 2, 3};
    BufferPtr c = dev->new_buffer_with_bytes(bytes, 3);
    EXPECT_EQ(std::memcmp(c->contents(), bytes, 3), 0);
    std::vector<float> mine(4);
    BufferPtr w = dev->wrap(mine.data(), 16);
    // Equal pointers mean wrap() uses the caller's memory without copying, so `mine` has to
    // outlive `w`; declaration order ensures that here.
    EXPECT_EQ(w->contents(), mine.data());
    EXPECT_FALSE(dev->name().empty());
}

TEST_F(Compute, DispatchesRunInOrderWhetherFusedOrNot) {
    struct Case {
        std::uint32_t w, h;
    };
    for (const Case c : {Case{7, 5}, Case{300, 257}, Case{40000, 3}, Case{1, 1}}) {
        BufferPtr plane = dev->new_buffer(std::size_t{c.w} * c.h * 4);
        float *v = static_cast<float *>(plane->contents());
        for (std::size_t i = 0; i < std::size_t{c.w} * c.h; ++i) v[i] = static_cast<float>(i % 7);
        // The steps do not commute, so a swap shows. From x = 3 the values run 7, 21, 16, 8, 108;
        // with the first two exchanged the result would be 107. All intermediates are small
        // multiples of one half, exact in float, hence the comparison without tolerance.
        auto cb = affine_chain(plane, c.w, c.h, {{2, 1}, {3, 0}, {1, -5}, {0.5f, 0}, {1, 100}});
        cb->commit();
        cb->wait_until_completed();
        EXPECT_EQ(cb->status(), Status::Completed);
        for (std::size_t i = 0; i < std::size_t{c.w} * c.h; ++i) {
            const float x = static_cast<float>(i % 7);
            ASSERT_EQ(v[i], ((x * 2 + 1) * 3 - 5) * 0.5f + 100) << i;
        }
    }
}

// A kernel that asks for bands of at least 32 rows gets them on a grid wide
// enough for thinner ones (the last band takes the rest), every row once.
TEST_F(Compute, BandsHoldTheRowsTheKernelAsksFor) {
    // 1080 is 33 bands of 32 rows with 24 left over, 33 leaves a single row over, and 7 is less
    // than one band.
    for (const std::uint32_t h : {1080u, 33u, 7u}) {
        BufferPtr edges = dev->new_buffer(std::size_t{h} * 2 * 4);
        auto *e = static_cast<std::uint32_t *>(edges->contents());
        // A row no band visits keeps an end of 0, which fails the check that the end lies above y,
        // even for row 0.
        std::fill(e, e + 2 * h, 0u);
        auto cb = queue->make_command_buffer();
        cb->begin_compute_encoder();
        cb->set_kernel(lib.function("band_edges"));
        cb->set_buffer(0, edges);
        cb->dispatch(4096, h);
        cb->end_encoder();
        cb->commit();
        cb->wait_until_completed();
        for (std::uint32_t y = 0; y < h; ++y) {
            ASSERT_LE(e[2 * y], y) << h;
            ASSERT_GT(e[2 * y + 1], y) << h;
            // Only bands ending before the grid's last row must have exactly 32 rows. For h = 7 no
            // such band can exist, so every row must report an end of at least 7.
            if (e[2 * y + 1] < h) {
                ASSERT_EQ(e[2 * y + 1] - e[2 * y], 32u) << h << " " << y;
            }
        }
    }
}

TEST_F(Compute, ANonPointwiseKernelSeesEveryRowOfTheDispatchBefore) {
    const std::uint32_t w = 33, h = 200;
    BufferPtr a = dev->new_buffer(w * h * 4), b = dev->new_buffer(w * h * 4);
    float *va = static_cast<float *>(a->contents());
    for (std::uint32_t i = 0; i < w * h; ++i) va[i] = 1.0f;
    auto cb = queue->make_command_buffer();
    cb->begin_compute_encoder();
    cb->set_kernel(lib.function("affine"));
    cb->set_buffer(0, a);
    // Multiplying by 1 and adding 0 leaves the plane as it was, so the expected output follows
    // from the row numbers alone.
    const float add[2] = {1.0f, 0.0f};
    cb->set_bytes(1, add, sizeof add);
    cb->dispatch(w, h);
    cb->set_kernel(lib.function("flip"));
    cb->set_buffer(0, a);
    cb->set_buffer(1, b);
    cb->dispatch(w, h);
    cb->end_encoder();
    // a: row y holds y; flipped into b.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) va[y * w + x] = static_cast<float>(y);
    // The plane was refilled after encoding, so the expected values appear only if the kernels
    // read memory after commit, not while being encoded.
    cb->commit();
    cb->wait_until_completed();
    const float *vb = static_cast<const float *>(b->contents());
    for (std::uint32_t y = 0; y < h; ++y) ASSERT_EQ(vb[y * w], static_cast<float>(h - 1 - y));
}

TEST_F(Compute, CommandBuffersRunOneAfterAnotherAndHandlersRunFirst) {
    const std::uint32_t w = 64, h = 64;
    BufferPtr plane = dev->new_buffer(w * h * 4);
    std::memset(plane->contents(), 0, w * h * 4);
    std::vector<compute::CommandBufferPtr> cbs;
    std::atomic<int> handled{0};
    for (int i = 0; i < 20; ++i) {
        cbs.push_back(affine_chain(plane, w, h, {{2, 1}}));
        cbs.back()->add_completed_handler([&](compute::CommandBuffer &) { handled++; });
        cbs.back()->commit();
    }
    // Waiting on the last buffer is enough for all twenty because the queue runs them in order.
    // The count is read straight afterwards, so each handler must have finished before this wait
    // returns; the handlers also hold a reference to the local counter.
    cbs.back()->wait_until_completed();
    EXPECT_EQ(handled.load(), 20);
    // x -> 2x + 1 twenty times from 0: 2^20 - 1.
    EXPECT_EQ(static_cast<const float *>(plane->contents())[w * h - 1], 1048575.0f);
}

TEST_F(Compute, InjectedErrorEndsTheBufferUnrun) {
    compute::test_inject_errors(1);
    g_runs = 0;
    auto cb = queue->make_command_buffer();
    cb->begin_compute_encoder();
    cb->set_kernel(lib.function("count"));
    cb->dispatch(8, 8);
    cb->end_encoder();
    std::string seen;
    cb->add_completed_handler([&](compute::CommandBuffer &c) { seen = c.error(); });
    cb->commit();
    // An error counts as finished: the wait returns true and the handler still runs, with the
    // message already available from error().
    EXPECT_TRUE(cb->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(cb->status(), Status::Error);
    EXPECT_EQ(seen, "injected device error");
    EXPECT_EQ(g_runs.load(), 0);
    // Only the next one.
    auto next = queue->make_command_buffer();
    next->commit();
    next->wait_until_completed();
    EXPECT_EQ(next->status(), Status::Completed);
}

TEST_F(Compute, ForcedTimeoutHoldsTheBufferUntilCancelled) {
    compute::test_force_timeouts(1);
    g_runs = 0;
    auto cb = queue->make_command_buffer();
    cb->begin_compute_encoder();
    cb->set_kernel(lib.function("count"));
    cb->dispatch(8, 8);
    cb->end_encoder();
    cb->commit();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(cb->wait_until(t0 + std::chrono::seconds(30)));
    // The wait reports a timeout long before its 30-second deadline, so a forced timeout costs the
    // test no real waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // The held buffer does not finish by itself; without the cancel, the untimed wait below would
    // block.
    cb->cancel();
    cb->wait_until_completed();
    EXPECT_EQ(cb->status(), Status::Cancelled);
    EXPECT_EQ(g_runs.load(), 0);
    // The queue goes on.
    auto next = queue->make_command_buffer();
    next->begin_compute_encoder();
    next->set_kernel(lib.function("count"));
    next->dispatch(8, 8);
    // No end_encoder() comes first: commit accepts a buffer whose encoder is still open, and its
    // dispatch still runs.
    next->commit();
    next->wait_until_completed();
    EXPECT_EQ(next->status(), Status::Completed);
    EXPECT_GT(g_runs.load(), 0);
}

TEST_F(Compute, RealTimedWaitExpires) {
    // A buffer behind a held one cannot finish before the held one is cancelled.
    compute::test_force_timeouts(1);
    auto held = queue->make_command_buffer();
    held->commit();
    auto behind = queue->make_command_buffer();
    behind->commit();
    EXPECT_FALSE(
        behind->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    held->cancel();
    // Cancelling the held buffer releases the one behind it. The 30 seconds are only an upper
    // limit for a slow machine.
    EXPECT_TRUE(behind->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

TEST_F(Compute, SwitchesHideTheDeviceKernelsAndMemory) {
    compute::test_set_absent(true);
    EXPECT_EQ(compute::default_device(), nullptr);
    compute::test_set_absent(false);
    EXPECT_NE(compute::default_device(), nullptr);
    compute::test_set_missing_kernels({"flip"});
    EXPECT_EQ(lib.function("flip"), nullptr);
    EXPECT_NE(lib.function("affine"), nullptr);
    EXPECT_EQ(lib.function("nonexistent"), nullptr);
    compute::test_fail_allocations(true);
    // `dev` was obtained in SetUp and stays usable; a refused allocation comes back as null rather
    // than as an exception.
    EXPECT_EQ(dev->new_buffer(16), nullptr);
    // One reset lifts both the hidden kernel and the failing allocations, while the library keeps
    // its registrations.
    compute::test_reset();
    EXPECT_NE(lib.function("flip"), nullptr);
    EXPECT_NE(dev->new_buffer(16), nullptr);
}

TEST_F(Compute, ConcurrentQueuesAndWaiters) {
    // Several threads, each with its own queue, and waiters on one buffer.
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Queue and plane belong to the thread, while the device and the library are shared by
            // all four.
            auto q = dev->new_command_queue();
            const std::uint32_t w = 50, h = 40;
            BufferPtr plane = dev->new_buffer(w * h * 4);
            std::memset(plane->contents(), 0, w * h * 4);
            for (int i = 0; i < 10; ++i) {
                auto cb = q->make_command_buffer();
                cb->begin_compute_encoder();
                cb->set_kernel(lib.function("affine"));
                cb->set_buffer(0, plane);
                const float ma[2] = {1.0f, static_cast<float>(t + 1)};
                cb->set_bytes(1, ma, sizeof ma);
                cb->dispatch(w, h);
                cb->commit();
                // The second waiter captures `cb` by reference, so it must be joined before the
                // iteration ends and the buffer handle goes away.
                std::thread other([&] { cb->wait_until_completed(); });
                cb->wait_until_completed();
                other.join();
            }
            // Ten additions of t + 1 starting from zero: thread 3 must end at 40. A lost or
            // repeated run changes the sum.
            if (static_cast<const float *>(plane->contents())[w * h - 1] != 10.0f * (t + 1)) bad++;
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
