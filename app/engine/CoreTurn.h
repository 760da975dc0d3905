// A job's turn at the core. The core's entry points share one process-wide
// lock, so jobs started together (another tab's run, a preview, a queue job)
// run one after another. Taking the turn here rather than inside the core
// lets the waiting job say that it waits, end at once when it is cancelled
// while waiting, and start its clock only when its work begins.
#pragma once

#include <chrono>
#include <mutex>

#include "app/engine/ProgressState.h"

class CoreTurn {
  public:
    // Blocks until `lock` is free or the job's cancel flag is raised;
    // meanwhile the progress record says the job is waiting. A null lock is
    // always free.
    CoreTurn(ProgressState &progress, std::recursive_mutex *lock,
             std::chrono::milliseconds poll = std::chrono::milliseconds(20));
    // False when the job was cancelled before its turn came.
    bool held() const { return held_; }
    // Lets the next job in before this one's work is over.
    void release();

  private:
    std::unique_lock<std::recursive_mutex> lock_;
    bool held_ = false;
};
