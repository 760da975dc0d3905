// The handle of one core job: its own progress record, read on every tick of
// the pool's timer, and its work, run on one of the pool's threads. Cancelling
// a job raises only its own cancel flag; a job still waiting for a thread
// never starts, one working ends at the core's next progress call. Jobs are
// made and owned by a DenoiseEngine (analysis, single run, each queue job) and
// deleted by it after they finish; keep them in a QPointer.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/engine/JobPool.h"
#include "app/engine/ProgressState.h"

class EngineJob : public QObject {
    Q_OBJECT

  public:
    // The job's work: runs on a pool thread with the job's progress record
    // and returns the result code. It must not touch the engine.
    using Work = std::function<int(ProgressState &)>;

    // How long a cancelled job may take to stop when its engine goes away.
    static constexpr int kStopTimeoutMs = 30000;

    // Submits the work to pool in lane (on the main thread); the pool
    // outlives the job. While no place is free the progress record says the
    // job waits; its clock starts when the work does.
    EngineJob(Work work, JobPool &pool, JobPool::Lane lane, QObject *parent = nullptr);
    // Cancels and waits for the work (at most kStopTimeoutMs).
    ~EngineJob() override;

    std::uint64_t id() const { return id_; }
    const std::shared_ptr<ProgressState> &progress() const { return progress_; }

    // Raises this job's cancel flag; a job still waiting for a thread leaves
    // the pool's queue and finishes DENOISE_CANCELLED without starting.
    void cancel();
    bool isCancelRequested() const { return progress_->cancelRequested(); }
    // No more polled signals; the work goes on.
    void stopPolling();
    // True until the work's result has been handed back.
    bool isRunning() const { return !result_.has_value(); }
    std::optional<int> result() const { return result_; }
    // Waits (blocking) for the work to end; true when it did within the time.
    // The finished signal still comes through the event loop.
    bool waitForWorker(int timeoutMs);

  signals:
    // On each of the pool's ticks until stopPolling or the end, and once more
    // just before finished: the counters of the progress record.
    void polled(std::int32_t current, std::int32_t total);
    // Once, on the main thread, when the work has returned.
    void finished(int result);

  private:
    struct Handoff;

    void poll();
    void stopWatching();
    void deliver(int result);

    const std::uint64_t id_;
    JobPool &pool_;
    std::shared_ptr<ProgressState> progress_;
    std::shared_ptr<Handoff> handoff_;
    JobPool::Ticket ticket_ = 0;
    bool polling_ = true;
    bool watching_ = true;
    std::optional<int> result_;
};
