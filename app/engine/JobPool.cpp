#include "app/engine/JobPool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

// What the threads share with the pool. The threads are detached and hold it
// too, so a task that outlasts the pool ends against live state.
struct JobPool::Shared {
    struct Task {
        Ticket ticket = 0;
        Lane lane = Lane::General;
        std::function<void()> run;
    };

    explicit Shared(int bound) : bound(bound), coreBound(std::max(1, bound - 1)) {}

    // The first task that may start now, in order of submission.
    std::deque<Task>::iterator startable() {
        return std::find_if(queue.begin(), queue.end(), [this](const Task &t) {
            return t.lane == Lane::General || coreWorking < coreBound;
        });
    }

    const int bound;
    const int coreBound;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<Task> queue;
    Ticket next = 1;
    int threads = 0;  // started and not ended
    int idle = 0;     // waiting for a task
    int working = 0;
    int coreWorking = 0;
    int peak = 0;
    bool stopping = false;
};

int JobPool::defaultBound() {
    return std::max(3, static_cast<int>(std::thread::hardware_concurrency()));
}

JobPool::JobPool(int bound, QObject *parent)
    : QObject(parent), bound_(std::max(1, bound)), shared_(std::make_shared<Shared>(bound_)) {
    timer_.setInterval(kTickIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &JobPool::tick);
}

JobPool::~JobPool() {
    std::deque<Shared::Task> dropped;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
    dropped.swap(shared_->queue);
    shared_->wake.notify_all();
    // Only the idle threads are waited for: a task still working belongs to a
    // job whose owner has already waited for it as long as it would.
    shared_->drained.wait_for(lock, std::chrono::milliseconds(kIdleExpiryMs),
                              [this] { return shared_->threads == shared_->working; });
}

JobPool::Ticket JobPool::submit(std::function<void()> run, Lane lane,
                                const std::function<void()> &whenQueued) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    const Ticket ticket = shared_->next++;
    shared_->queue.push_back(Shared::Task{ticket, lane, std::move(run)});
    // The tasks ahead of this one that may start take the free places first.
    int general = 0;
    int core = 0;
    for (const Shared::Task &t : shared_->queue) ++(t.lane == Lane::Core ? core : general);
    const int coreFree = shared_->coreBound - shared_->coreWorking;
    const bool waits = general + std::min(core, coreFree) > bound_ - shared_->working ||
                       (lane == Lane::Core && core > coreFree);
    if (waits && whenQueued) whenQueued();
    const auto waiting = static_cast<int>(shared_->queue.size());
    if (waiting > shared_->idle && shared_->threads < bound_)
        spawn();
    else
        shared_->wake.notify_one();
    return ticket;
}

bool JobPool::withdraw(Ticket ticket) {
    std::function<void()> run;  // destroyed after the lock is let go
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        auto &queue = shared_->queue;
        const auto it = std::find_if(queue.begin(), queue.end(), [ticket](const Shared::Task &t) {
            return t.ticket == ticket;
        });
        if (it == queue.end()) return false;
        run = std::move(it->run);
        queue.erase(it);
    }
    return true;
}

int JobPool::workingCount() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->working;
}

int JobPool::peakWorkingCount() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->peak;
}

void JobPool::watch() {
    if (watched_++ == 0) timer_.start();
}

void JobPool::unwatch() {
    if (watched_ > 0 && --watched_ == 0) timer_.stop();
}

// Called with the lock held.
void JobPool::spawn() {
    ++shared_->threads;
    std::thread([shared = shared_] {
        std::unique_lock<std::mutex> lock(shared->mutex);
        for (;;) {
            ++shared->idle;
            const bool woken = shared->wake.wait_for(
                lock, std::chrono::milliseconds(kIdleExpiryMs),
                [&] { return shared->stopping || shared->startable() != shared->queue.end(); });
            --shared->idle;
            // A core task left behind is taken by the thread whose core task
            // ends: that one stays.
            if (shared->stopping || !woken) break;
            const auto next = shared->startable();
            const Lane lane = next->lane;
            std::function<void()> run = std::move(next->run);
            shared->queue.erase(next);
            shared->peak = std::max(shared->peak, ++shared->working);
            if (lane == Lane::Core) ++shared->coreWorking;
            lock.unlock();
            run();
            run = nullptr;  // the task's captures go before it counts as done
            lock.lock();
            --shared->working;
            if (lane == Lane::Core) --shared->coreWorking;
        }
        --shared->threads;
        shared->drained.notify_all();
    }).detach();
}
