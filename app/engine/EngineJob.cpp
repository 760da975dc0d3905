#include "app/engine/EngineJob.h"

#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/formats/io/log_sink.h"

int progressCallback(int current, int total, void *context) {
    if (!context) return 0;
    auto *p = static_cast<ProgressState *>(context);
    p->current.store(current, std::memory_order_relaxed);
    p->total.store(total, std::memory_order_relaxed);
    return p->cancel.load(std::memory_order_relaxed);
}

// What the work shares with its handle: whom to hand the result to (cleared
// when the handle goes away) and whether the work has returned (or will never
// start).
struct EngineJob::Handoff {
    std::mutex mutex;
    std::condition_variable ended;
    EngineJob *target = nullptr;
    bool workEnded = false;

    void end(int result) {
        std::lock_guard<std::mutex> lock(mutex);
        workEnded = true;
        ended.notify_all();
        // Posted while the handle cannot go away: its destructor takes the
        // same lock before clearing target, and Qt drops events posted to a
        // deleted object.
        if (target)
            QMetaObject::invokeMethod(
                target, [t = target, result] { t->deliver(result); }, Qt::QueuedConnection);
    }
};

namespace {
std::atomic<std::uint64_t> nextJobId{1};
}

EngineJob::EngineJob(Work work, JobPool &pool, JobPool::Lane lane, QObject *parent)
    : QObject(parent),
      id_(nextJobId.fetch_add(1)),
      pool_(pool),
      progress_(std::make_shared<ProgressState>()),
      handoff_(std::make_shared<Handoff>()) {
    handoff_->target = this;
    pool_.watch();
    connect(&pool_, &JobPool::tick, this, &EngineJob::poll);
    ticket_ = pool_.submit(
        [work = std::move(work), progress = progress_, handoff = handoff_] {
            progress->waiting.store(0, std::memory_order_relaxed);
            // Cancelled between leaving the queue and starting: it never starts.
            if (progress->cancelRequested()) return handoff->end(DENOISE_CANCELLED);
            progress->restartClock();
            handoff->end(work(*progress));
        },
        lane, [progress = progress_] { progress->waiting.store(1, std::memory_order_relaxed); });
}

EngineJob::~EngineJob() {
    {
        std::lock_guard<std::mutex> lock(handoff_->mutex);
        handoff_->target = nullptr;
    }
    cancel();
    stopWatching();
    if (!waitForWorker(kStopTimeoutMs))
        // The work holds only shared state, so it may end on its own later.
        CG_LOG_WARNING("DenoiseEngine: a cancelled job did not stop within %d s",
                       kStopTimeoutMs / 1000);
}

void EngineJob::cancel() {
    progress_->requestCancel();
    if (!result_ && pool_.withdraw(ticket_)) {
        progress_->waiting.store(0, std::memory_order_relaxed);
        handoff_->end(DENOISE_CANCELLED);
    }
}

void EngineJob::stopPolling() {
    polling_ = false;
    stopWatching();
}

void EngineJob::stopWatching() {
    if (!watching_) return;
    watching_ = false;
    disconnect(&pool_, &JobPool::tick, this, &EngineJob::poll);
    pool_.unwatch();
}

void EngineJob::poll() {
    if (!polling_) return;
    emit polled(progress_->current.load(std::memory_order_relaxed),
                progress_->total.load(std::memory_order_relaxed));
}

bool EngineJob::waitForWorker(int timeoutMs) {
    std::unique_lock<std::mutex> lock(handoff_->mutex);
    return handoff_->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return handoff_->workEnded; });
}

void EngineJob::deliver(int result) {
    if (result_) return;
    stopWatching();
    // The counters the work ended with, whenever the last tick was.
    poll();
    result_ = result;
    emit finished(result);
}
