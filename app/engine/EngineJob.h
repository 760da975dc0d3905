// The handle of one core job: its own progress record, its own poller on the
// main thread and its own worker thread. Cancelling a job raises only its own
// cancel flag; the work ends at the core's next progress call. Jobs are made
// and owned by a DenoiseEngine (analysis, single run, each queue job) and
// deleted by it after they finish; keep them in a QPointer.
#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "app/engine/ProgressState.h"

class EngineJob : public QObject {
    Q_OBJECT

  public:
    // The job's work: runs on the worker thread with the job's progress
    // record and returns the result code. It must not touch the engine.
    using Work = std::function<int(ProgressState &)>;

    static constexpr int kPollIntervalMs = 150;
    // How long a cancelled job may take to stop when its engine goes away.
    static constexpr int kStopTimeoutMs = 30000;

    // Starts the poller and the worker at once (on the main thread).
    EngineJob(Work work, QObject *parent = nullptr);
    // Cancels and waits for the worker (at most kStopTimeoutMs).
    ~EngineJob() override;

    std::uint64_t id() const { return id_; }
    const std::shared_ptr<ProgressState> &progress() const { return progress_; }

    // Raises this job's cancel flag.
    void cancel();
    bool isCancelRequested() const { return progress_->cancelRequested(); }
    // Stops the 150 ms poller; the work goes on.
    void stopPolling();
    // True until the worker's result has been handed back.
    bool isRunning() const { return !result_.has_value(); }
    std::optional<int> result() const { return result_; }
    // Waits (blocking) for the worker thread to end; true when it did within
    // the time. The finished signal still comes through the event loop.
    bool waitForWorker(int timeoutMs);

  signals:
    // Every 150 ms while polling, with the counters of the progress record.
    void polled(std::int32_t current, std::int32_t total);
    // Once, on the main thread, when the work has returned.
    void finished(int result);

  private:
    struct Handoff;

    void deliver(int result);

    const std::uint64_t id_;
    std::shared_ptr<ProgressState> progress_;
    std::shared_ptr<Handoff> handoff_;
    QTimer poller_;
    std::thread worker_;
    std::optional<int> result_;
};
