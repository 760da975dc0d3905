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
    // Set before the record is handed to any thread.
    Clock::time_point startTime = Clock::now();
    // What the core's run told beside its result: written by the work before
    // it returns, read on the main thread once the job has finished.
    DenoiseRunReport report;

    void requestCancel() { cancel.store(1, std::memory_order_relaxed); }
    bool cancelRequested() const { return cancel.load(std::memory_order_relaxed) != 0; }
};

// The core's progress callback with a ProgressState as its context: stores
// current and total and returns cancel. A null context stores nothing and
// returns 0.
int progressCallback(int current, int total, void *context);
