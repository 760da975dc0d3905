// One stage of a frame loop on a thread of its own (the writer, the
// post-filter): the loop hands it a job, goes on with its own work, and waits
// for the job before it reuses what the job reads.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/formats/io/log_sink.h"

class StageWorker {
  public:
    // `job` runs once per hand(); it returns false when it failed.
    explicit StageWorker(std::function<bool()> job)
        : job_(std::move(job)), thread_([this, log = ScopedRunLog::current()] {
              // The stage's lines belong to the run that started it.
              bind_run_log_to_thread(log);
              loop();
          }) {}
    // A job already handed is finished before the thread stops, so a frame
    // given to the writer is written even when the run is stopping.
    ~StageWorker() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        go_cond_.notify_all();
        thread_.join();
    }
    StageWorker(const StageWorker &) = delete;
    StageWorker &operator=(const StageWorker &) = delete;

    // Starts the job; the one before must have been waited for.
    void hand() {
        {
            std::lock_guard lock(mutex_);
            done_ = false;
            go_ = true;
        }
        go_cond_.notify_all();
    }
    // Waits for the job handed last; false once any job has failed.
    bool wait() {
        std::unique_lock lock(mutex_);
        done_cond_.wait(lock, [this] { return done_; });
        return !failed_;
    }

  private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            go_cond_.wait(lock, [this] { return go_ || quit_; });
            if (!go_) return;
            go_ = false;
            lock.unlock();
            const bool ok = job_();
            lock.lock();
            if (!ok) failed_ = true;
            done_ = true;
            done_cond_.notify_all();
        }
    }

    std::function<bool()> job_;
    std::mutex mutex_;
    std::condition_variable go_cond_, done_cond_;
    bool go_ = false, done_ = true, quit_ = false, failed_ = false;
    std::thread thread_;  // last: it starts once everything above is set
};
