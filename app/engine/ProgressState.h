// The progress record one core job shares with the engine: the core's thread
// writes current and total through progressCallback and reads cancel; the
// main thread raises cancel and reads the counters. Each counter is one
// atomic 32-bit value; no order between them is relied on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/denoise/denoise.h"

struct ProgressState {
    using Clock = std::chrono::steady_clock;

    std::atomic<std::int32_t> current{0};
    std::atomic<std::int32_t> total{0};
    std::atomic<std::int32_t> cancel{0};
    // 1 while the job waits for the core, which another job is using, or for
    // a thread of the job pool, which other jobs fill.
    std::atomic<std::int32_t> waiting{0};
    // What the core's run told beside its result: written by the work before
    // it returns, read on the main thread once the job has finished.
    DenoiseRunReport report;
    // Why the run failed, in the core's words: written and read as report.
    RunError error;

    // When the job's work began: made when the record is, and made again
    // when a wait for the core ends, so a job's time and speed never count
    // the wait.
    Clock::time_point startTime() const {
        return Clock::time_point(Clock::duration(start_.load(std::memory_order_relaxed)));
    }
    void restartClock() {
        start_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    bool isWaiting() const { return waiting.load(std::memory_order_relaxed) != 0; }

    void requestCancel() { cancel.store(1, std::memory_order_relaxed); }
    bool cancelRequested() const { return cancel.load(std::memory_order_relaxed) != 0; }

  private:
    std::atomic<Clock::rep> start_{Clock::now().time_since_epoch().count()};
};

// The core's progress callback with a ProgressState as its context: stores
// current and total and returns cancel. A null context stores nothing and
// returns 0.
int progressCallback(int current, int total, void *context);
