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

// What the worker shares with its handle: whom to hand the result to (cleared
// when the handle goes away) and whether the work has returned.
struct EngineJob::Handoff {
    std::mutex mutex;
    std::condition_variable ended;
    EngineJob *target = nullptr;
    bool workEnded = false;
};

namespace {
std::atomic<std::uint64_t> nextJobId{1};
}

EngineJob::EngineJob(Work work, QObject *parent)
    : QObject(parent),
      id_(nextJobId.fetch_add(1)),
      progress_(std::make_shared<ProgressState>()),
      handoff_(std::make_shared<Handoff>()) {
    handoff_->target = this;
    poller_.setInterval(kPollIntervalMs);
    connect(&poller_, &QTimer::timeout, this, [this] {
        emit polled(progress_->current.load(std::memory_order_relaxed),
                    progress_->total.load(std::memory_order_relaxed));
    });
    poller_.start();
    worker_ = std::thread([work = std::move(work), progress = progress_, handoff = handoff_] {
        const int r = work(*progress);
        std::lock_guard<std::mutex> lock(handoff->mutex);
        handoff->workEnded = true;
        handoff->ended.notify_all();
        // Posted while the handle cannot go away: its destructor takes the
        // same lock before clearing target, and Qt drops events posted to a
        // deleted object.
        if (handoff->target)
            QMetaObject::invokeMethod(
                handoff->target, [target = handoff->target, r] { target->deliver(r); },
                Qt::QueuedConnection);
    });
}

EngineJob::~EngineJob() {
    cancel();
    poller_.stop();
    {
        std::lock_guard<std::mutex> lock(handoff_->mutex);
        handoff_->target = nullptr;
    }
    if (!waitForWorker(kStopTimeoutMs) && worker_.joinable()) {
        // The work holds only shared state, so it may end on its own later.
        CG_LOG_WARNING("DenoiseEngine: a cancelled job did not stop within %d s",
                       kStopTimeoutMs / 1000);
        worker_.detach();
    }
}

void EngineJob::cancel() {
    progress_->requestCancel();
}

void EngineJob::stopPolling() {
    poller_.stop();
}

bool EngineJob::waitForWorker(int timeoutMs) {
    if (!worker_.joinable()) return true;
    {
        std::unique_lock<std::mutex> lock(handoff_->mutex);
        if (!handoff_->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return handoff_->workEnded; }))
            return false;
    }
    worker_.join();
    return true;
}

void EngineJob::deliver(int result) {
    if (result_) return;
    poller_.stop();
    if (worker_.joinable()) worker_.join();  // the work has returned; this is immediate
    result_ = result;
    emit finished(result);
}
