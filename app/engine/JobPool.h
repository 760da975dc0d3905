// The worker threads every session's jobs share: at most bound() of them work
// at once, however many sessions start jobs; the rest wait in order of
// submission. Work that takes the core's turn (runs, previews) may fill all
// places but one: it can wait a long time for the core on its thread, and the
// short jobs (a clip's analysis, a thumbnail) must not wait behind it. One timer, on the main
// thread, ticks while any job is watched, so the jobs' progress is read in one place rather than by
// a timer per job.
//
// Made on the main thread and owned by whoever joins the sessions' services
// (an engine with none makes its own). Threads are started when work waits
// and none is idle, and end after a while without work.
#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>

class JobPool : public QObject {
    Q_OBJECT

  public:
    static constexpr int kTickIntervalMs = 150;
    // How long an idle thread stays for the next task.
    static constexpr int kIdleExpiryMs = 30000;

    // The machine's cores, and never fewer than 3: the core lane then has two
    // places, so a preview or the next queue item stands ready beside a run
    // (to start the moment the core is free), and one place stays for the rest.
    static int defaultBound();

    explicit JobPool(int bound = defaultBound(), QObject *parent = nullptr);
    // Drops the tasks still waiting and lets the idle threads go; a task still
    // working ends on its own later, its thread with it.
    ~JobPool() override;

    int bound() const { return bound_; }

    using Ticket = std::uint64_t;
    enum class Lane {
        General,
        Core,  // waits for the core's turn: at most bound() - 1 at once, and 1
    };
    // Queues run; whenQueued is called at once (under the pool's lock, on this
    // thread) when no place is free for it, before run can start.
    Ticket submit(std::function<void()> run, Lane lane = Lane::General,
                  const std::function<void()> &whenQueued = {});
    // Takes a task out of the queue; false when it has started (or ended).
    bool withdraw(Ticket ticket);

    // Tasks working now, and the most that ever worked at once.
    int workingCount() const;
    int peakWorkingCount() const;

    // A job that reads its progress on every tick; the timer runs while at
    // least one is watched.
    void watch();
    void unwatch();

  signals:
    // Every kTickIntervalMs while a job is watched (main thread).
    void tick();

  private:
    struct Shared;

    void spawn();

    const int bound_;
    std::shared_ptr<Shared> shared_;
    QTimer timer_;
    int watched_ = 0;
};
