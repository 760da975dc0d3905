/*
 * Drives the engine's queue, one item after another or several at once, and checks item statuses,
 * output names, notices and log lines. Most tests set up a Rig with a fake core whose frame count,
 * pace and results they choose, hand items over with setQueue(), start a run and wait for its end.
 * Statuses are looked up by item id, because the engine updates its own list and not the test's
 * copies. One test covers the claiming of output names alone, and the last one runs real clips
 * through the real core.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QSignalSpy>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "accel/accel_bridge.h"
#include "app/engine/EngineJob.h"
#include "app/engine/OutputClaims.h"
#include "app/engine/QueueRunner.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/child_process.h"
#include "tests/app/engine/engine_rig.h"
#include "tests/fixtures/sample_clip.h"

using namespace testkit;
using SKind = QueueItemStatus::Kind;
namespace fs = std::filesystem;

namespace {

// Places both paths in the rig's temporary folder without creating any file; just the real-core
// test makes its input clips. The strength and window are checked again in the config the core
// receives.
QueueItem item(const Rig &rig, const std::string &in, const std::string &out) {
    QueueItem it;
    it.inputURL = QUrl::fromLocalFile(QString::fromStdString(rig.dir.file(in)));
    it.outputURL = QUrl::fromLocalFile(QString::fromStdString(rig.dir.file(out)));
    it.strength = 1.1f;
    it.windowSize = 9;
    it.spatialStrength = 0.3f;
    return it;
}

// Items "<n>.mov" -> "<n>_out.mov", one per name.
QList<QueueItem> items(const Rig &rig, std::initializer_list<const char *> names) {
    QList<QueueItem> out;
    for (const char *n : names)
        out.append(item(rig, std::string(n) + ".mov", std::string(n) + "_out.mov"));
    return out;
}

// Runs that go on until they are cancelled.
void endlessRuns(Rig &rig) {
    // 100000 frames at 1 ms each take at least 100 seconds, well beyond the 30 seconds
    // waitForQueueEnd() allows. A cancel that does not arrive therefore fails the test by timeout
    // and cannot pass as a normal end.
    rig.core.frames = 100000;
    rig.core.msPerFrame = 1;
}

// Reads the engine's current list, since the items a test holds keep the status they had at
// setQueue(). An unknown id gives a default-constructed status.
QueueItemStatus statusOf(const DenoiseEngine &e, const QUuid &id) {
    for (const QueueItem &i : e.queue())
        if (i.id == id) return i.status;
    return {};
}

// Waits until no queue run is under way and every job of the engine has ended.
bool waitForQueueEnd(DenoiseEngine &e, int timeoutMs = 30000) {
    // Both conditions are needed: after "Cancel All" the running flag is already off while the
    // cancelled job may still be on its way back.
    return wait_until([&] { return !e.isQueueRunning() && e.jobs().isEmpty(); }, timeoutMs);
}

// Names in the rig's folder that a job left under a working (hidden) name.
std::set<std::string> workingFiles(const Rig &rig) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(rig.dir.path()))
        if (e.path().filename().string().find(".partial-") != std::string::npos)
            out.insert(e.path().filename().string());
    return out;
}

// The flag has to be set first, because processQueue() does nothing while it is off.
void startSequential(DenoiseEngine &e) {
    e.setQueueRunning(true);
    e.processQueue();
}

}  // namespace

TEST(QueueRunner, SequentialRunsInListOrderAndNotifiesOnce) {
    Rig rig;
    rig.core.frames = 12;
    rig.core.msPerFrame = 25;
    // The failing item stands in the middle, so c finishing shows that the chain goes on after a
    // failure.
    rig.core.setResult(rig.dir.file("b.mov"), DENOISE_ERR_INPUT);
    DenoiseEngine &e = *rig.engine;
    QueueItem a = item(rig, "a.mov", "a_out.mov");
    QueueItem b = item(rig, "b.mov", "b_out.mov");
    QueueItem c = item(rig, "c.mov", "c_out.mov");
    c.useML = true;  // runs with a window of 5 whatever its own
    c.startFrame = 3;
    c.endFrame = -1;
    e.setQueue({a, b, c});
    // Progress has to be caught while the run is under way, as a finished item's status has become
    // done. 12 frames at 25 ms give about 300 ms in which to see it.
    bool sawProgress = false;
    QObject::connect(&e, &DenoiseEngine::queueChanged, [&](const QList<QueueItem> &q) {
        for (const QueueItem &i : q)
            if (i.status.is(SKind::Processing) && i.status.run.frame > 0 &&
                i.status.run.total == 12 && i.status.run.progress > 0)
                sawProgress = true;
    });
    QSignalSpy running(&e, &DenoiseEngine::isQueueRunningChanged);

    startSequential(e);
    ASSERT_TRUE(waitForQueueEnd(e));

    EXPECT_EQ(statusOf(e, a.id), QueueItemStatus::done());
    EXPECT_EQ(statusOf(e, b.id), QueueItemStatus::failed("Could not open input file."));
    EXPECT_EQ(statusOf(e, c.id), QueueItemStatus::done());
    EXPECT_TRUE(sawProgress);
    // No two runs overlapped, which is what sets the sequential run apart from the all-at-once
    // one.
    EXPECT_EQ(rig.core.maxRunsActive(), 1);
    const auto calls = rig.core.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].input, rig.dir.file("a.mov"));
    EXPECT_EQ(calls[1].input, rig.dir.file("b.mov"));
    EXPECT_EQ(calls[0].config.window_size, 9);
    EXPECT_FLOAT_EQ(calls[0].config.strength, 1.1f);
    // The item asked for a window of 9, but useML replaces it with 5 in the config while the
    // item's frame range is passed on as given.
    EXPECT_EQ(calls[2].config.window_size, 5);
    EXPECT_EQ(calls[2].config.use_ml, 1);
    EXPECT_EQ(calls[2].config.start_frame, 3);
    EXPECT_EQ(calls[2].config.end_frame, -1);
    // The core is given the output's own name (it stages the file itself).
    EXPECT_EQ(calls[0].output, rig.dir.file("a_out.mov"));
    EXPECT_TRUE(fs::exists(rig.dir.file("a_out.mov")));
    EXPECT_TRUE(fs::exists(rig.dir.file("c_out.mov")));
    EXPECT_TRUE(workingFiles(rig).empty());
    // One notice for the whole run: one failure, two done.
    ASSERT_EQ(rig.feedback.notifications.size(), 1);
    // One failure decides the title and the text, even though two of the three items finished.
    EXPECT_EQ(rig.feedback.notifications[0].title, "Denoise Failed");
    EXPECT_EQ(rig.feedback.notifications[0].body, "Queue could not be processed.");
    EXPECT_EQ(running.size(), 2);      // on, then off
    EXPECT_TRUE(rig.log().isEmpty());  // the sequential run logs nothing
}

// Items whose run replaced frames end done, but say which frames in their
// status and in the log, and the queue's notice counts them (also beside a
// failure); both kinds of run.
TEST(QueueRunner, ItemsThatReplacedFramesSaySo) {
    // Builds the expected text with the function that words the run report, so the statuses below
    // can be compared whole. The wording itself is pinned once, for frames 4 and 7.
    const auto textOf = [](std::vector<std::int32_t> frames) {
        DenoiseRunReport report;
        report.replaced_frames = std::move(frames);
        return QString::fromStdString(denoise_replaced_frames_text(report));
    };
    const QString twoFrames = textOf({4, 7});
    const QString oneFrame = textOf({0});
    ASSERT_TRUE(twoFrames.startsWith("2 frames (4, 7, counted from 0)"));
    // A null title marks the case in which no notice may appear.
    struct Case {
        bool allAtOnce;
        bool withFailure;
        const char *title;
        const char *body;
    } cases[] = {
        {false, false, "Denoise Complete with Replaced Frames",
         "Queue: 2 items finished with replaced frames."},
        {false, true, "Denoise Failed",
         "Queue could not be processed. 2 items finished with replaced frames."},
        {true, false, nullptr, nullptr},  // the all-at-once run gives no notice
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.allAtOnce ? "all at once" : c.withFailure ? "with a failure" : "sequential");
        Rig rig;
        rig.core.frames = 8;
        rig.core.setReplacedFrames(rig.dir.file("a.mov"), {4, 7});
        rig.core.setReplacedFrames(rig.dir.file("c.mov"), {0});
        if (c.withFailure) rig.core.setResult(rig.dir.file("d.mov"), DENOISE_ERR_INPUT);
        DenoiseEngine &e = *rig.engine;
        // a and c replace frames, b is clean, and d is clean or fails. The notice must therefore
        // say 2 items, not the 3 or 4 that finished.
        const QList<QueueItem> q = items(rig, {"a", "b", "c", "d"});
        e.setQueue(q);
        if (c.allAtOnce)
            e.processQueueConcurrently();
        else
            startSequential(e);
        ASSERT_TRUE(waitForQueueEnd(e));
        EXPECT_EQ(statusOf(e, q[0].id), QueueItemStatus::done(twoFrames));
        // Shows that comparing statuses takes the text into account; otherwise the line above
        // would also pass for an item that kept silent about its frames.
        EXPECT_NE(statusOf(e, q[0].id), QueueItemStatus::done());
        EXPECT_EQ(statusOf(e, q[1].id), QueueItemStatus::done());
        EXPECT_EQ(statusOf(e, q[2].id), QueueItemStatus::done(oneFrame));
        EXPECT_TRUE(rig.log().contains("Queue item finished with replaced frames: " + twoFrames +
                                       " \u2014 a.mov"));
        EXPECT_TRUE(rig.log().contains("Queue item finished with replaced frames: " + oneFrame +
                                       " \u2014 c.mov"));
        if (!c.title) {
            EXPECT_TRUE(rig.feedback.notifications.isEmpty());
            continue;
        }
        ASSERT_EQ(rig.feedback.notifications.size(), 1);
        EXPECT_EQ(rig.feedback.notifications[0].title, c.title);
        EXPECT_EQ(rig.feedback.notifications[0].body, c.body);
        // Replaced frames alone already bring the failure sound, also in the case where every item
        // finished.
        EXPECT_EQ(rig.feedback.eventsStartingWith("sound"), QStringList{"sound:Failure"});
    }
}

TEST(QueueRunner, SequentialStartWithNothingToRun) {
    // The last field is false throughout: with nothing pending, a sequential start switches the
    // flag off again before processQueue() returns, so no wait is needed. A done item from an
    // earlier run still counts for the closing notice, while an empty list gives none.
    struct Case {
        const char *name;
        bool flagSet;
        QList<QueueItemStatus> statuses;
        int notifications;
        bool flagAfter;
    };
    const Case cases[] = {
        {"flag not set: nothing happens", false, {QueueItemStatus::pending()}, 0, false},
        {"empty queue", true, {}, 0, false},
        {"one done item of an earlier run", true, {QueueItemStatus::done()}, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        DenoiseEngine &e = *rig.engine;
        QList<QueueItem> q;
        for (const QueueItemStatus &s : c.statuses) {
            QueueItem i = item(rig, "a.mov", "a_out.mov");
            i.status = s;
            q.append(i);
        }
        e.setQueue(q);
        e.setQueueRunning(c.flagSet);
        e.processQueue();
        EXPECT_EQ(e.isQueueRunning(), c.flagAfter);
        EXPECT_EQ(rig.core.runsStarted(), 0);
        EXPECT_EQ(rig.feedback.notifications.size(), c.notifications);
        // Only the first case has the flag off, and its queue holds one item, so the index is
        // valid.
        if (!c.flagSet) {
            EXPECT_EQ(e.queue()[0].status, QueueItemStatus::pending());
        }
        if (c.notifications) {
            EXPECT_EQ(rig.feedback.notifications[0].body, "Queue is ready.");  // count 1
        }
    }
}

TEST(QueueRunner, CancelReachesOnlyTheItemItNames) {
    Rig rig;
    endlessRuns(rig);
    DenoiseEngine &e = *rig.engine;
    const QList<QueueItem> q = items(rig, {"a", "b"});
    const QueueItem &a = q[0];
    const QueueItem &b = q[1];
    e.setQueue(q);
    startSequential(e);
    // A single run goes on beside the queue's job, so the two kinds of cancel can be told apart.
    // The wait for two started runs makes sure both are under way before anything is cancelled.
    ASSERT_TRUE(e.startSingleRun(rig.spec("single.mov")));
    ASSERT_TRUE(rig.core.waitForRunsStarted(2));
    // Loading a clip resets the engine; cancelling the session's analysis or
    // single run must not reach the queue job.
    e.reset();
    EngineJob *job = e.queueRunner().jobFor(a.id);
    ASSERT_NE(job, nullptr);
    EXPECT_FALSE(job->isCancelRequested());
    // b starts after a has been cancelled and so finds the short length: it ends by itself after 5
    // frames, which shows that the chain went on.
    rig.core.frames = 5;
    e.cancelQueueItem(a.id);
    ASSERT_TRUE(waitForQueueEnd(e));
    EXPECT_EQ(statusOf(e, a.id), QueueItemStatus::failed("Cancelled."));
    EXPECT_EQ(statusOf(e, b.id), QueueItemStatus::done());
    EXPECT_TRUE(e.progressState()->cancelRequested());  // the single run, by reset
}

TEST(QueueRunner, CancelAllThenStartRunsOneChain) {
    Rig rig;
    // 20 frames at 40 ms keep b busy for about 800 ms, long enough for it to be still processing
    // when a's return is checked.
    rig.core.frames = 20;
    rig.core.msPerFrame = 40;
    DenoiseEngine &e = *rig.engine;
    const QList<QueueItem> q = items(rig, {"a", "b", "c"});
    const QueueItem &a = q[0];
    const QueueItem &b = q[1];
    const QueueItem &c = q[2];
    e.setQueue(q);
    // Holds the runs back until release(), so a's cancelled job is still outstanding when the
    // second chain starts.
    rig.core.hold();
    startSequential(e);
    ASSERT_TRUE(rig.core.waitForRunsStarted(1));
    // "Cancel All", then "Start Queue" while a's job has not returned yet.
    e.cancelQueueJobs();
    e.setQueueRunning(false);
    EXPECT_EQ(statusOf(e, b.id), QueueItemStatus::pending());
    // The new chain passes over a, whose job has not ended, and begins with b: that is the second
    // started run.
    startSequential(e);
    ASSERT_TRUE(rig.core.waitForRunsStarted(2));
    rig.core.release();
    ASSERT_TRUE(wait_until([&] { return statusOf(e, a.id).is(SKind::Failed); }));
    EXPECT_EQ(statusOf(e, a.id), QueueItemStatus::failed("Cancelled."));
    // a's return from the stopped chain does not start c beside b.
    QCoreApplication::processEvents();
    // Two chains would show here: if a's return still moved the stopped chain on, c would be a
    // third run beside b.
    EXPECT_EQ(rig.core.runsStarted(), 2);
    EXPECT_TRUE(statusOf(e, b.id).is(SKind::Processing));
    EXPECT_EQ(statusOf(e, c.id), QueueItemStatus::pending());
    ASSERT_TRUE(waitForQueueEnd(e));
    EXPECT_EQ(statusOf(e, b.id), QueueItemStatus::done());
    EXPECT_EQ(statusOf(e, c.id), QueueItemStatus::done());
    // One run for each item; the cancelled a is not taken up again by the second start.
    EXPECT_EQ(rig.core.runsStarted(), 3);
}

TEST(QueueRunner, CancelAllLeavesTheRestPendingWithoutNotice) {
    Rig rig;
    endlessRuns(rig);
    DenoiseEngine &e = *rig.engine;
    const QList<QueueItem> q = items(rig, {"a", "b"});
    const QueueItem &a = q[0];
    const QueueItem &b = q[1];
    e.setQueue(q);
    startSequential(e);
    ASSERT_TRUE(rig.core.waitForRunsStarted(1));
    e.cancelQueueJobs();
    // Clearing the flag is what keeps b from starting. With cancelQueueItem() alone the flag stays
    // on and the chain moves to the next item.
    e.setQueueRunning(false);
    ASSERT_TRUE(waitForQueueEnd(e));
    EXPECT_EQ(statusOf(e, a.id), QueueItemStatus::failed("Cancelled."));
    EXPECT_EQ(statusOf(e, b.id), QueueItemStatus::pending());
    EXPECT_TRUE(rig.feedback.notifications.isEmpty());
}

TEST(QueueRunner, AllAtOnceRunsTogetherWithinTheLimitAndLogsFailures) {
    Rig rig;
    // About 300 ms for each run, so that runs overlap and the peak count below can reach the
    // limit.
    rig.core.frames = 10;
    rig.core.msPerFrame = 30;
    rig.core.setResult(rig.dir.file("b.mov"), DENOISE_ERR_INPUT);
    DenoiseEngine &e = *rig.engine;
    QList<QueueItem> q = items(rig, {"a", "b", "c", "d"});
    q[0].status = QueueItemStatus::done();  // from an earlier run: not run again
    e.setQueue(q);

    e.processQueueConcurrently();
    EXPECT_TRUE(e.isQueueRunning());
    // Checked straight after the start: the three items all show as processing, also the one that
    // still waits for a place because the limit is lower.
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(statusOf(e, q[i].id).is(SKind::Processing));
    // A second start, or a sequential one, while it runs changes nothing.
    QueueItem late = item(rig, "late.mov", "late_out.mov");
    // Starts from the engine's list and not from q, so the items under way keep their processing
    // status when the longer list is set.
    QList<QueueItem> withLate = e.queue();
    withLate.append(late);
    e.setQueue(withLate);
    e.processQueueConcurrently();
    ASSERT_TRUE(waitForQueueEnd(e));

    EXPECT_EQ(statusOf(e, q[1].id), QueueItemStatus::failed("Could not open input file."));
    EXPECT_EQ(statusOf(e, q[2].id), QueueItemStatus::done());
    EXPECT_EQ(statusOf(e, q[3].id), QueueItemStatus::done());
    EXPECT_EQ(statusOf(e, late.id), QueueItemStatus::pending());
    EXPECT_EQ(rig.core.runsStarted(), 3);
    // Equality checks both sides: the limit was reached, and it was not exceeded.
    EXPECT_EQ(rig.core.maxRunsActive(), QueueRunner::kParallelLimit);
    EXPECT_TRUE(rig.feedback.notifications.isEmpty());
    const QString log = rig.log();
    // Without a notice, the log is where a failure of this run is reported: one entry for b, with
    // its code, its reason and the input's file name.
    EXPECT_EQ(log.count("[ERROR]"), 1);
    EXPECT_TRUE(log.contains(
        QStringLiteral("Queue item failed (code -1): Could not open input file. \u2014 b.mov")));
}

TEST(QueueRunner, AllAtOnceReadsTheSettingsOnceAtTheStart) {
    Rig rig;
    rig.core.frames = 4;
    rig.core.msPerFrame = 20;
    DenoiseEngine &e = *rig.engine;
    // The settings for the whole run, made before the start. They are changed right after it, so a
    // job that read the engine's settings when its turn came would carry 100 and Nlm instead.
    e.setDetectedISO(800);
    e.setTemporalFilterMode(TemporalFilterMode::VstBilateral);
    const QList<QueueItem> q = items(rig, {"a", "b", "c"});
    e.setQueue(q);
    e.processQueueConcurrently();
    // The third job waits for a place; it still runs with the first settings.
    e.setDetectedISO(100);
    e.setTemporalFilterMode(TemporalFilterMode::Nlm);
    ASSERT_TRUE(waitForQueueEnd(e));
    for (const FakeCore::Call &c : rig.core.calls()) {
        EXPECT_EQ(c.config.detected_iso, 800);
        EXPECT_EQ(c.config.temporal_filter_mode, TemporalFilterMode::VstBilateral);
    }
}

// Two items naming one output, and an earlier file under that name: nothing
// is written over; each job takes the next free name and its row shows it.
TEST(QueueRunner, ItemsNeverReplaceAnEarlierOrEachOthersOutput) {
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "all at once" : "sequential");
        Rig rig;
        rig.core.frames = 5;
        rig.core.msPerFrame = 20;
        std::ofstream(rig.dir.file("same.mov")) << "earlier";
        DenoiseEngine &e = *rig.engine;
        QueueItem a = item(rig, "a.mov", "same.mov");
        // The same path spelled differently. Names have to be compared in a cleaned form, or both
        // items could be given same_2.mov.
        QueueItem b = item(rig, "b.mov", "./same.mov");
        e.setQueue({a, b});
        if (together)
            e.processQueueConcurrently();
        else
            startSequential(e);
        ASSERT_TRUE(waitForQueueEnd(e));
        EXPECT_EQ(statusOf(e, a.id), QueueItemStatus::done());
        EXPECT_EQ(statusOf(e, b.id), QueueItemStatus::done());
        // A set, because the order of the two runs is not fixed when they go together. same.mov is
        // on disk, so the first job gets same_2.mov. The second finds that name taken too, by the
        // claim or by the finished file, and gets same_3.mov.
        std::set<std::string> outputs;
        for (const auto &c : rig.core.calls()) outputs.insert(c.output);
        EXPECT_EQ(outputs,
                  (std::set<std::string>{rig.dir.file("same_2.mov"), rig.dir.file("same_3.mov")}));
        std::set<std::string> shown;
        for (const QueueItem &i : e.queue()) shown.insert(i.outputURL.toLocalFile().toStdString());
        EXPECT_EQ(shown, outputs);
        std::string text;
        std::ifstream(rig.dir.file("same.mov")) >> text;
        EXPECT_EQ(text, "earlier");
        // A claim lasts as long as its job. Afterwards the file on disk is what keeps the name
        // taken.
        EXPECT_FALSE(
            e.outputClaims().isClaimed(QString::fromStdString(rig.dir.file("same_2.mov"))));
    }
}

TEST(QueueRunner, AllAtOnceCancelFailsEveryItemAndEndsTheRun) {
    Rig rig;
    endlessRuns(rig);
    DenoiseEngine &e = *rig.engine;
    const QList<QueueItem> q = items(rig, {"a", "b", "c"});
    e.setQueue(q);
    e.processQueueConcurrently();
    // With both places filled, the third item is certain to be still waiting when the cancel
    // comes.
    ASSERT_TRUE(rig.core.waitForRunsStarted(2));
    e.cancelQueueJobs();
    // The running flag is not cleared by the test here; the run has to switch it off itself once
    // its last item has ended.
    ASSERT_TRUE(waitForQueueEnd(e));
    for (const QueueItem &i : q)
        EXPECT_EQ(statusOf(e, i.id), QueueItemStatus::failed("Cancelled."));
    EXPECT_EQ(rig.core.runsStarted(), 2);  // the third never got its turn
    // The waiting item is logged as cancelled just like the two that ran, which makes three
    // entries.
    EXPECT_EQ(rig.log().count(QStringLiteral("Queue item failed (code -5): Cancelled.")), 3);
}

TEST(QueueRunner, AllAtOnceCancelOfOneItemLeavesTheOthersRunning) {
    Rig rig;
    endlessRuns(rig);
    DenoiseEngine &e = *rig.engine;
    const QList<QueueItem> q = items(rig, {"a", "b", "c"});
    e.setQueue(q);
    e.processQueueConcurrently();
    ASSERT_TRUE(rig.core.waitForRunsStarted(2));
    // Each running item shows its own job's progress.
    ASSERT_TRUE(wait_until([&] {
        const QueueItemStatus a = statusOf(e, q[0].id);
        const QueueItemStatus b = statusOf(e, q[1].id);
        return a.run.frame > 0 && a.run.total == 100000 && b.run.frame > 0;
    }));
    // The waiting item ends at once, without running.
    e.cancelQueueItem(q[2].id);
    // Checked without waiting, since an item with no run has nothing that must return first. A
    // running item, as below, fails only after its run has come back.
    EXPECT_EQ(statusOf(e, q[2].id), QueueItemStatus::failed("Cancelled."));
    e.cancelQueueItem(q[0].id);
    ASSERT_TRUE(wait_until([&] { return statusOf(e, q[0].id).is(SKind::Failed); }));
    EXPECT_TRUE(statusOf(e, q[1].id).is(SKind::Processing));
    EXPECT_TRUE(e.isQueueRunning());
    // The place a gave up stays empty, because the item that waited for it was cancelled before.
    EXPECT_EQ(rig.core.runsStarted(), 2);
    e.cancelQueueItem(q[1].id);
    ASSERT_TRUE(waitForQueueEnd(e));
    EXPECT_EQ(statusOf(e, q[1].id), QueueItemStatus::failed("Cancelled."));
}

// Quitting or closing the tab stops the jobs: an earlier output under an
// item's name stays as it was.
TEST(QueueRunner, QuitOrTabCloseLeavesEarlierOutputsAlone) {
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "all at once" : "sequential");
        Rig rig;
        rig.core.frames = 100000;
        rig.core.msPerFrame = 1;
        // Makes a cancelled run still write to the output it was given, so a job that had been
        // handed a_out.mov would destroy the earlier text.
        rig.core.writeOnCancel = true;
        std::ofstream(rig.dir.file("a_out.mov")) << "earlier";
        DenoiseEngine &e = *rig.engine;
        e.setQueue(items(rig, {"a", "b"}));
        if (together)
            e.processQueueConcurrently();
        else
            startSequential(e);
        ASSERT_TRUE(rig.core.waitForRunsStarted(together ? 2 : 1));
        std::set<std::string> outputs;
        for (const auto &c : rig.core.calls()) outputs.insert(c.output);
        // a_out.mov exists already, so the job for a must have been given the next free name.
        EXPECT_TRUE(outputs.count(rig.dir.file("a_out_2.mov")));
        rig.engine.reset();  // the tab closes (quit runs the same shutdown)
        // Checked directly after the engine is gone: its destruction has to stop the jobs and wait
        // for them, and must not let the chain go on to b.
        EXPECT_EQ(rig.core.runsActive(), 0);
        EXPECT_EQ(rig.core.runsStarted(), together ? 2 : 1);
        // Delivers whatever the ended jobs left posted, so a late callback that still reached for
        // the destroyed engine would come to light here.
        QCoreApplication::processEvents();
        std::string text;
        std::ifstream(rig.dir.file("a_out.mov")) >> text;
        EXPECT_EQ(text, "earlier");
    }
}

// A taken name (a file on disk, or the output of a job under way) becomes
// the first free numbered one; only a path the user chose may be replaced.
TEST(OutputClaims, TakenNamesAreNumbered) {
    TempDir dir;
    const QString clip = QString::fromStdString(dir.file("clip_denoised.mov"));
    const QString frames = QString::fromStdString(dir.file("A001.C002_denoised"));
    EXPECT_EQ(OutputClaims::numbered(clip, 2),
              QString::fromStdString(dir.file("clip_denoised_2.mov")));
    // The part after a dot is not always an extension. Cutting this folder name at its dot would
    // give A001_3.C002_denoised and break the name apart.
    EXPECT_EQ(OutputClaims::numbered(frames, 3),
              QString::fromStdString(dir.file("A001.C002_denoised_3")));

    OutputClaims claims;
    EXPECT_EQ(claims.claim(clip), clip);                                   // free
    // The second argument marks a path the user chose. That allows replacing a file on disk, but
    // not taking a name that another job is writing.
    EXPECT_EQ(claims.claim(clip, true), OutputClaims::numbered(clip, 2));  // a job writes it
    // Both claims are given back, so from here on the files on disk decide: with the plain name
    // and _2 present, the next free one is _3.
    claims.release(clip);
    claims.release(OutputClaims::numbered(clip, 2));
    std::ofstream(dir.file("clip_denoised.mov")) << "earlier";
    std::ofstream(dir.file("clip_denoised_2.mov")) << "earlier";
    EXPECT_EQ(claims.claim(clip), OutputClaims::numbered(clip, 3));
    EXPECT_EQ(claims.claim(clip, true), clip);  // the user's own choice
    EXPECT_TRUE(claims.isClaimed(clip));
    // A folder under the wanted name counts as taken just as a file does.
    fs::create_directory(dir.file("A001.C002_denoised"));
    EXPECT_EQ(claims.claim(frames), OutputClaims::numbered(frames, 2));
}

TEST(QueueRunner, RealCoreRunsThreeClipsOneCorrupt) {
    accel_install_bridge();
    Rig rig;
    const auto make = [&](const std::string &name) {
        return make_sample_clip(rig.dir.file(name), 4, "128x64", 60000);
    };
    ASSERT_TRUE(make("one.mov"));
    ASSERT_TRUE(make("three.mov"));
    // A clip cut short in its first kilobytes, as from a failed card copy.
    {
        // The first 1024 bytes of a good clip, so the file starts like a real one and fails for
        // being incomplete, not for being of another kind.
        std::vector<std::uint8_t> bytes = read_file(rig.dir.file("one.mov"));
        bytes.resize(1024);
        write_file(rig.dir.file("two.mov"), bytes);
    }
    // No core is named here, so this engine runs the real one and not the rig's fake. The services
    // are borrowed from the rig, which is declared first and therefore outlives the engine.
    EngineServices s;
    s.preferences = rig.prefs.get();
    s.feedback = &rig.feedback;
    s.logger = rig.logger.get();
    DenoiseEngine engine(std::move(s));
    QList<QueueItem> q;
    for (const char *n : {"one", "two", "three"}) {
        QueueItem i = item(rig, std::string(n) + ".mov", std::string(n) + "_denoised.mov");
        i.windowSize = 3;
        i.strength = 1.5f;
        q.append(i);
    }
    engine.setQueue(q);
    startSequential(engine);
    // Three minutes instead of the usual 30 seconds, as real decoding and encoding take longer
    // than the fake runs.
    ASSERT_TRUE(waitForQueueEnd(engine, 180000));
    EXPECT_EQ(statusOf(engine, q[0].id), QueueItemStatus::done());
    // The failed row gives the run's own reason, not only its kind.
    const QueueItemStatus two = statusOf(engine, q[1].id);
    EXPECT_TRUE(two.is(SKind::Failed));
    // Only the beginning is compared, which leaves the message free to add detail after the
    // reason.
    EXPECT_TRUE(two.message.startsWith(QString::fromStdString(
        "cannot open input '" + rig.dir.file("two.mov") + "': the file is cut short")))
        << two.message.toStdString();
    EXPECT_EQ(statusOf(engine, q[2].id), QueueItemStatus::done());
    for (const char *out : {"one_denoised.mov", "three_denoised.mov"}) {
        FrameSource src;
        // An ASSERT, because the fields and the close below need a source that was opened. Reading
        // the results back shows complete clips: 4 frames each, at the input's width.
        ASSERT_EQ(frame_source_open(&src, rig.dir.file(out).c_str()), 0) << out;
        EXPECT_EQ(src.frame_count, 4u);
        EXPECT_EQ(src.width, 128u);
        frame_source_close(&src);
    }
    // A failed item leaves neither an output nor a working file behind.
    EXPECT_FALSE(fs::exists(rig.dir.file("two_denoised.mov")));
    EXPECT_TRUE(workingFiles(rig).empty());
}
