// One worker thread running posted tasks one at a time, in the order posted.
// The shell's background services (training store) keep their files
// consistent by doing all their file work on one of these.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class SerialQueue {
  public:
    explicit SerialQueue(std::string label);
    // Runs what is still queued, then ends the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    void post(std::function<void()> task);
    // Blocks until every task posted before the call has run. Not from a task.
    void waitUntilIdle();
    bool onQueue() const { return std::this_thread::get_id() == thread_.get_id(); }
    const std::string &label() const { return label_; }

  private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> tasks_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
