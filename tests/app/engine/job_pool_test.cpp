/*
 * These tests drive several engines that share one job pool and check its limits on concurrent
 * work, its queue and its progress signals. Jobs are started through the engines and run on pool
 * threads, while the test thread sits in wait_until until the results or counts it needs have
 * arrived. Jobs that must keep a place occupied block on a shared atomic gate, so a test can fill
 * the pool, inspect the queue and then release everything. Peak counts are read after the jobs
 * have ended, when they cover the whole run.
 */
#include <gtest/gtest.h>

#include <QList>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/engine/EngineJob.h"
#include "app/engine/JobPool.h"
#include "tests/app/engine/engine_rig.h"

using namespace testkit;

namespace {

// An engine of the rig's whose jobs go to pool.
std::unique_ptr<DenoiseEngine> engineOn(Rig &rig, std::shared_ptr<JobPool> pool) {
    // The services take raw pointers into the rig, so the rig has to outlive the engine. The pool
    // is shared instead, and passing the same one to several calls puts those engines under one
    // bound.
    EngineServices s;
    s.core = rig.core.api();
    s.preferences = rig.prefs.get();
    s.feedback = &rig.feedback;
    s.logger = rig.logger.get();
    s.jobPool = std::move(pool);
    return std::make_unique<DenoiseEngine>(std::move(s));
}

// Work that holds its thread until the gate opens.
EngineJob::Work heldUntil(std::shared_ptr<std::atomic<bool>> gate) {
    return [gate = std::move(gate)](ProgressState &) {
        // The wait gives up after 2000 sleeps of 5 ms, about 10 seconds, so a test that fails
        // before opening the gate does not block a pool thread for good.
        for (int i = 0; i < 2000 && !gate->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    };
}

// Two sessions on one pool, and a gate their held jobs wait at.
struct TwoSessions {
    // Declared first and so destroyed last, after both engines that point into it. The pool
    // likewise comes before a and b because their initialisers copy it.
    Rig rig;
    std::shared_ptr<JobPool> pool;
    std::unique_ptr<DenoiseEngine> a;
    std::unique_ptr<DenoiseEngine> b;
    std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);

    explicit TwoSessions(int bound)
        : pool(std::make_shared<JobPool>(bound)), a(engineOn(rig, pool)), b(engineOn(rig, pool)) {}

    EngineJob::Work held() const { return heldUntil(gate); }
    bool allEnded() const { return a->jobs().isEmpty() && b->jobs().isEmpty(); }
};

}  // namespace

TEST(JobPool, SessionsTogetherNeverWorkBeyondTheBound) {
    Rig rig;
    auto pool = std::make_shared<JobPool>(2);
    std::vector<std::unique_ptr<DenoiseEngine>> sessions;
    for (int i = 0; i < 3; ++i) sessions.push_back(engineOn(rig, pool));

    std::atomic<int> working{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    QList<int> results;
    for (int round = 0; round < 4; ++round)
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            // The code names session and round: session 2 in round 3 returns 23. It is captured by
            // value because it goes out of scope before the job may run.
            const int code = static_cast<int>(10 * i) + round;
            EngineJob *job = sessions[i]->startJob([&, code](ProgressState &) {
                const int now = ++working;
                int seen = most.load();
                // Raises the maximum without a lock. A failed exchange reloads seen, so the loop
                // ends once this thread has stored its count or another has stored one at least as
                // high.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Each stays until two have worked at once (or long enough
                // to show the bound holds without it).
                for (int k = 0; k < 400 && most.load() < 2; ++k)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // Lowered while the job still holds its place, so a successor is not counted
                // together with a job that is already leaving.
                --working;
                return code;
            });
            QObject::connect(job, &EngineJob::finished, [&](int r) {
                results.append(r);
                ++done;
            });
        }
    ASSERT_TRUE(wait_until([&] { return done.load() == 12; }));
    EXPECT_EQ(most.load(), 2);
    EXPECT_EQ(pool->peakWorkingCount(), 2);
    // Jobs may finish in any order, so the codes are sorted before comparing. The exact list shows
    // that none was lost or run twice.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (QList<int>{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}));
    for (const auto &e : sessions) EXPECT_TRUE(e->jobs().isEmpty());
}

TEST(JobPool, ACancelledWaitingJobNeverStarts) {
    TwoSessions s(2);
    auto &pool = s.pool;
    auto &a = s.a;
    auto &b = s.b;
    // Two places: neither of the first two ever says it waits.
    const EngineJob *first = a->startJob(s.held());
    const EngineJob *second = b->startJob(s.held());
    EXPECT_FALSE(first->progress()->isWaiting());
    EXPECT_FALSE(second->progress()->isWaiting());
    // Both places must be taken before the next job is started, or it could run at once instead of
    // waiting.
    ASSERT_TRUE(wait_until([&] { return pool->workingCount() == 2; }));

    std::atomic<bool> started{false};
    QPointer<EngineJob> waiting = b->startJob([&](ProgressState &) {
        started = true;
        return 0;
    });
    // No thread is free: it says that it waits, as a run waiting for the
    // core does.
    EXPECT_TRUE(waiting->progress()->isWaiting());
    std::optional<int> result;
    QObject::connect(waiting, &EngineJob::finished, [&](int r) { result = r; });
    waiting->cancel();
    ASSERT_TRUE(wait_until([&] { return result.has_value(); }));
    EXPECT_EQ(*result, DENOISE_CANCELLED);
    EXPECT_FALSE(waiting->progress()->isWaiting());

    // Opened only after the cancelled result has arrived, so the waiting job ended while both
    // places were still held.
    s.gate->store(true);
    ASSERT_TRUE(wait_until([&] { return s.allEnded(); }));
    // Checked once both sessions are empty, when a late start would have shown up too.
    EXPECT_FALSE(started.load());
    EXPECT_EQ(pool->peakWorkingCount(), 2);
}

TEST(JobPool, ProgressArrivesInOrderAndEndsWithTheFinalCounts) {
    Rig rig;
    auto pool = std::make_shared<JobPool>(2);
    const std::unique_ptr<DenoiseEngine> e = engineOn(rig, pool);
    struct Seen {
        QList<std::pair<int, int>> polled;
        std::optional<int> result;
        int polledAfterEnd = 0;
    };
    // Two jobs side by side, each with counts of its own; the last report
    // comes after the last tick.
    const int totals[] = {12, 7};
    Seen seen[2];
    for (int j = 0; j < 2; ++j) {
        const int total = totals[j];
        EngineJob *job = e->startJob([total](ProgressState &p) {
            for (int i = 1; i <= total; ++i) {
                // Spreads the reports over about 480 ms for 12 counts and 280 ms for 7, leaving
                // time for polls in between.
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                progressCallback(i, total, &p);
            }
            return 0;
        });
        // Refers to an element of the outer array, so the handlers' captures stay valid after this
        // loop pass ends.
        Seen &s = seen[j];
        QObject::connect(job, &EngineJob::polled, [&s](std::int32_t c, std::int32_t t) {
            if (s.result) ++s.polledAfterEnd;
            s.polled.append({c, t});
        });
        QObject::connect(job, &EngineJob::finished, [&s](int r) { s.result = r; });
    }
    ASSERT_TRUE(wait_until([&] { return seen[0].result && seen[1].result; }));
    for (int j = 0; j < 2; ++j) {
        SCOPED_TRACE(j);
        const Seen &s = seen[j];
        EXPECT_EQ(*s.result, 0);
        EXPECT_EQ(s.polledAfterEnd, 0);
        ASSERT_GT(s.polled.size(), 1);  // ticks came while it worked
        // Equal neighbours are allowed, since two polls may fall between the same two reports.
        for (qsizetype i = 1; i < s.polled.size(); ++i)
            EXPECT_LE(s.polled[i - 1].first, s.polled[i].first);
        // A total of 0 is accepted as well as the job's own; the other job's total would mean that
        // their counts had mixed.
        for (const auto &[c, t] : s.polled) EXPECT_TRUE(t == 0 || t == totals[j]) << t;
        EXPECT_EQ(s.polled.last(), std::make_pair(totals[j], totals[j]));
    }
}

TEST(JobPool, ShortJobsNeverWaitBehindWorkForTheCore) {
    TwoSessions s(3);
    auto &pool = s.pool;
    auto &a = s.a;
    auto &b = s.b;
    // Runs of two sessions, more than the pool has places for.
    QList<QPointer<EngineJob>> runs;
    // Odd runs go to a and even ones to b, so each session has one run working and one waiting.
    // With a bound of 3, only two core runs get places and the third place stays open for other
    // work.
    for (int i = 0; i < 4; ++i)
        runs.append((i % 2 ? a : b)->startJob(s.held(), JobPool::Lane::Core));
    ASSERT_TRUE(wait_until([&] { return pool->workingCount() == 2; }));
    EXPECT_FALSE(runs[0]->progress()->isWaiting());
    EXPECT_FALSE(runs[1]->progress()->isWaiting());
    EXPECT_TRUE(runs[2]->progress()->isWaiting());
    EXPECT_TRUE(runs[3]->progress()->isWaiting());

    // A clip's analysis in either session still starts at once.
    std::optional<int> probed;
    EngineJob *probe = a->startJob([](ProgressState &) { return 7; });
    EXPECT_FALSE(probe->progress()->isWaiting());
    QObject::connect(probe, &EngineJob::finished, [&](int r) { probed = r; });
    ASSERT_TRUE(wait_until([&] { return probed.has_value(); }, 5000));
    EXPECT_EQ(*probed, 7);
    // The last core run has not ended, so the probe did not get its place by the queue draining. A
    // job still waiting for a place counts as running here.
    EXPECT_TRUE(runs[3]->isRunning());

    s.gate->store(true);
    ASSERT_TRUE(wait_until([&] { return s.allEnded(); }));
    // The peak of 3 is two core runs plus the probe; the four core runs alone would reach only 2.
    EXPECT_EQ(pool->peakWorkingCount(), 3);
}
