/*
 * Computes optical flows on a fixed set of worker threads fed from one shared deque. A submit adds
 * jobs and raises the pending count of their group, workers take jobs from the front, and wait
 * sleeps until that count is back to zero. One mutex guards the deque, the counts, the timing and
 * the quit flag, and is released only while a flow is being computed.
 */
#include "core/denoise/flow_queue.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/formats/io/log_sink.h"
#include "platform/vision.h"

FlowQueue::FlowQueue(std::int32_t width, std::int32_t height, std::int32_t threads)
    : width_(width), height_(height) {
    for (std::int32_t t = 0; t < std::max<std::int32_t>(threads, 1); ++t) {
        try {
            threads_.emplace_back([this, log = ScopedRunLog::current()] {
                // The log current on the constructing thread is captured above and bound here, so
                // messages from a worker reach the same run's log.
                bind_run_log_to_thread(log);
                work();
            });
        } catch (const std::system_error &) {
            // Short of memory or threads: the flows run on those started,
            // and a queue with none leaves the run to fail for memory.
            if (threads_.empty()) throw;
            break;
        }
    }
}

FlowQueue::~FlowQueue() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        jobs_.clear();
    }
    queued_.notify_all();
    for (std::thread &t : threads_) t.join();
}

void FlowQueue::submit(int group, const std::uint16_t *centre_image,
                       const std::uint16_t *const *images, std::int32_t count, std::int32_t centre,
                       float *const *fx, float *const *fy, bool first) {
    {
        std::lock_guard lock(mutex_);
        if (group >= static_cast<int>(pending_.size())) pending_.resize(group + 1, 0);
        const auto at = first ? jobs_.begin() : jobs_.end();
        std::deque<Job> added;
        for (std::int32_t k = 0; k < count; ++k) {
            if (k == centre || !fx[k] || !fy[k] || !images[k]) continue;
            added.push_back(Job{group, centre_image, images[k], fx[k], fy[k]});
            // Counted under the same lock that publishes the job, so no worker can lower the count
            // before it was raised.
            ++pending_[group];
        }
        // Inserted as one block, so a group sent to the front still runs in window order.
        jobs_.insert(at, added.begin(), added.end());
    }
    queued_.notify_all();
}

void FlowQueue::wait(int group) {
    std::unique_lock lock(mutex_);
    while (group < static_cast<int>(pending_.size()) && pending_[group] > 0) finished_.wait(lock);
}

double FlowQueue::busy_seconds() {
    std::lock_guard lock(mutex_);
    return busy_;
}

void FlowQueue::work() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (jobs_.empty() && !quit_) queued_.wait(lock);
        if (quit_) return;
        const Job job = jobs_.front();
        jobs_.pop_front();
        // Time is taken from the first running flow to the last, so overlaps count once: flows
        // over 0-4 s and 2-5 s add 5 s.
        if (running_++ == 0) busy_since_ = Clock::now();
        lock.unlock();
        vision_optical_flow(job.from, job.to, width_, height_, job.fx, job.fy);
        lock.lock();
        if (--running_ == 0)
            busy_ += std::chrono::duration<double>(Clock::now() - busy_since_).count();
        --pending_[job.group];
        finished_.notify_all();
    }
}
