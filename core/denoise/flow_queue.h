// The optical flows of a run's frames, one pair (centre image, other image)
// per job, on threads of their own. Jobs run in the order they were queued,
// so the flows a frame waits for come before those of frames queued after
// it, while later frames' flows keep otherwise idle cores busy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

class FlowQueue {
  public:
    // Pairs of width x height images; `threads` pairs run at once.
    FlowQueue(std::int32_t width, std::int32_t height, std::int32_t threads);
    // Jobs not yet started are dropped; those running are finished.
    ~FlowQueue();
    FlowQueue(const FlowQueue &) = delete;
    FlowQueue &operator=(const FlowQueue &) = delete;

    // Queues the flow of every position k of a window whose planes fx[k] and
    // fy[k] are not null (and k != centre) against the centre image, as a
    // group counted under `group` (a slot of the caller's, e.g. a flow bank).
    // The pointers must stay valid until wait(group) returns. With `first`
    // the group goes ahead of every job still queued: flows a frame waits
    // for now, while later frames' flows are queued.
    void submit(int group, const std::uint16_t *centre_image, const std::uint16_t *const *images,
                std::int32_t count, std::int32_t centre, float *const *fx, float *const *fy,
                bool first = false);
    // Blocks until every job of the group has finished.
    void wait(int group);
    // Wall seconds during which at least one flow ran.
    double busy_seconds();

  private:
    struct Job {
        int group;
        const std::uint16_t *from, *to;
        float *fx, *fy;
    };
    void work();

    std::int32_t width_, height_;
    std::mutex mutex_;
    std::condition_variable queued_, finished_;
    std::deque<Job> jobs_;
    std::vector<int> pending_;  // per group: queued or running
    int running_ = 0;
    double busy_ = 0;
    std::chrono::steady_clock::time_point busy_since_;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};
