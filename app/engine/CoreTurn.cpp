/*
 * Tries the job's lock once, then polls it until it is free or the job is cancelled, and gives it
 * back on release or destruction.
 */
#include "app/engine/CoreTurn.h"

#include <thread>

CoreTurn::CoreTurn(ProgressState &progress, std::recursive_mutex *lock,
                   std::chrono::milliseconds poll) {
    if (!lock) {
        held_ = true;
        return;
    }
    lock_ = std::unique_lock<std::recursive_mutex>(*lock, std::try_to_lock);
    if (!lock_.owns_lock()) {
        progress.waiting.store(1, std::memory_order_relaxed);
        // Polled rather than blocked on, so that a cancel ends the wait.
        while (!progress.cancelRequested() && !lock_.try_lock()) std::this_thread::sleep_for(poll);
        progress.waiting.store(0, std::memory_order_relaxed);
        if (!lock_.owns_lock()) return;
        progress.restartClock();
    }
    held_ = true;
}

void CoreTurn::release() {
    // Unlocking without ownership would throw, as with a null lock or a second release.
    if (lock_.owns_lock()) lock_.unlock();
}
