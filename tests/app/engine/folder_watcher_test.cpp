/*
 * Checks folder watching on real temporary folders at two levels: the watcher alone, and the
 * engine's intake that turns arrivals into queue items. In the watcher tests, callbacks count
 * reports per file name under a mutex while the test thread polls for the count it expects. The
 * intake tests run a fake core through an engine rig and read the queue, the log and the
 * notifications. Callbacks, skip rule and short timings are set before watching begins, because
 * files are written straight afterwards. That something is not reported can only be shown by
 * waiting past further checks, hence the fixed sleeps before the final counts.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "app/engine/FolderWatcher.h"
#include "app/engine/OutputNames.h"
#include "app/engine/WatchIntake.h"
#include "tests/app/engine/engine_rig.h"

using namespace testkit;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Short waits, so a test does not sit out the product's 2 s + 1 s per check.
const FolderWatcher::Timing kFast{300ms, 200ms};

// Counts the watcher's reports by name.
struct Reports {
    // Guards byName and ended; the callbacks and the three readers below all take it, since tests
    // read while the watcher is still running.
    std::mutex mutex;
    // Keyed by the bare file name, without its folder.
    std::map<std::string, int> byName;
    // Stays empty until the watcher reports its end, so a test can poll it for being non-empty.
    std::string ended;

    // Called before start() wherever reports are counted, so that no early report goes uncounted.
    void attach(FolderWatcher &w) {
        w.setOnNewFile([this](const std::string &path) {
            std::lock_guard<std::mutex> lock(mutex);
            ++byName[fs::path(path).filename().string()];
        });
        w.setOnEnded([this](const std::string &message) {
            std::lock_guard<std::mutex> lock(mutex);
            ended = message;
        });
    }
    // Looks the name up with find, because operator[] would insert a zero entry for a name never
    // reported and so raise names().
    int count(const std::string &name) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = byName.find(name);
        return it == byName.end() ? 0 : it->second;
    }
    // Counts distinct names, not reports: a file reported twice still adds one.
    std::size_t names() {
        std::lock_guard<std::mutex> lock(mutex);
        return byName.size();
    }
    std::string endedMessage() {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }
};

// A temporary folder under watch, with its reports.
struct Watched {
    TempDir dir;
    // Built from dir.path(), so dir has to stay declared above it; members are initialised in
    // declaration order.
    FolderWatcher w{dir.path(), kFast};
    Reports r;
    Watched() { r.attach(w); }
    bool start() { return w.start(); }
};

// The stream is a temporary that closes at the end of the statement, so the file is complete on
// return. Passing 0 bytes still creates the file, but empty.
void writeFile(const std::string &path, std::size_t bytes = 64) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Pads to three digits, so 0 gives F000.ari and 49 gives F049.ari.
std::string frameName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "F%03d.ari", i);
    return name;
}

// Bounded wait on a condition checked from the test thread.
bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 20s) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // The limit is looked at only after the condition has failed, so a condition that comes
        // true during the last sleep still counts as met.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

// Letter case is ignored and only the last suffix decides: sub.folder.Mov passes, a.mov.txt fails,
// and a bare "mov" without a dot is no extension.
TEST(FolderWatcher, WatchedExtensions) {
    for (const char *name : {"a.mov", "Clip.MOV", "x.braw", "f.dng", "f.ari", "r.R3D", "c.crm",
                             "m.mxf", "n.nraw", "sub.folder.Mov"})
        EXPECT_TRUE(FolderWatcher::hasWatchedExtension(name)) << name;
    for (const char *name : {"notes.txt", "mov", "noext", "a.mov.txt", "a."})
        EXPECT_FALSE(FolderWatcher::hasWatchedExtension(name)) << name;
}

TEST(FolderWatcher, ReportsNewCameraFilesOnceAndSkipsTheRest) {
    Watched watched;
    // References, not a structured binding: clang 14 cannot capture one in a lambda.
    TempDir &dir = watched.dir;
    FolderWatcher &w = watched.w;
    Reports &r = watched.r;
    // Already there when watching starts, so it belongs to the starting state and must not count
    // as an arrival.
    writeFile(dir.file("before.mov"));
    w.setSkip([](const std::string &name) { return name.find("_denoised") != std::string::npos; });
    ASSERT_TRUE(w.start());
    writeFile(dir.file("Clip.MOV"));
    writeFile(dir.file("notes.txt"));
    writeFile(dir.file("noext"));
    writeFile(dir.file("clip_denoised.mov"));
    // Has a watched extension but no content, which must keep it from being reported.
    writeFile(dir.file("empty.braw"), 0);
    ASSERT_TRUE(waitFor([&] { return r.count("Clip.MOV") == 1; }));
    // A name that leaves and comes back is new again.
    fs::remove(dir.file("Clip.MOV"));
    // A check takes about 300 + 200 = 500 ms, so 700 ms leaves some room. If the file came back
    // sooner, its absence might go unseen and the second report would not come.
    std::this_thread::sleep_for(700ms);  // one check sees it gone
    writeFile(dir.file("Clip.MOV"));
    ASSERT_TRUE(waitFor([&] { return r.count("Clip.MOV") == 2; }));
    w.stop();
    // The one name is Clip.MOV, so this also covers the text file, the name without extension, the
    // skipped output and the empty clip.
    EXPECT_EQ(r.names(), 1u);
    EXPECT_EQ(r.count("before.mov"), 0);
}

// What is not a regular file is never taken in, so nothing ever reads it:
// a named pipe, and a link to a device.
TEST(FolderWatcher, NamedPipesAndDevicesAreNeverReported) {
    Watched watched;
    TempDir &dir = watched.dir;
    Reports &r = watched.r;
    ASSERT_TRUE(watched.start());
    // Opening a pipe that has no writer blocks, and /dev/zero never reaches an end, so reading
    // either as a clip would hang.
    ASSERT_EQ(::mkfifo(dir.file("pipe.mov").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.file("zero.braw"));
    writeFile(dir.file("real.mov"));
    // The ordinary file is written last, so its report shows that the watcher was working with the
    // pipe and the link already in the folder.
    ASSERT_TRUE(waitFor([&] { return r.count("real.mov") == 1; }));
    std::this_thread::sleep_for(700ms);
    watched.w.stop();
    EXPECT_EQ(r.names(), 1u);
}

TEST(FolderWatcher, SlowCopyIsReportedOnceAfterItEnds) {
    Watched watched;
    // References, not a structured binding: clang 14 cannot capture one in a lambda.
    TempDir &dir = watched.dir;
    FolderWatcher &w = watched.w;
    Reports &r = watched.r;
    ASSERT_TRUE(watched.start());
    // A copy from a card that takes several times the quiet period and the
    // readiness wait: the file stays open and grows in chunks.
    {
        std::ofstream out(dir.file("A001.braw"), std::ios::binary);
        for (int i = 0; i < 30; ++i) {
            // The flush makes each chunk show in the file's size at once. The 100 ms gaps are
            // shorter than both waits, 300 and 200 ms, and 30 chunks stretch the copy to at least
            // 3 s.
            out << std::string(4096, 'x') << std::flush;
            std::this_thread::sleep_for(100ms);
            ASSERT_EQ(r.count("A001.braw"), 0) << "reported while still growing, chunk " << i;
        }
    }
    // Taken after the closing brace above has closed the stream, so the 10 s limit below measures
    // only the delay after the copy ended.
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return r.count("A001.braw") == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 10s);
    std::this_thread::sleep_for(1s);  // several more checks: still once
    w.stop();
    EXPECT_EQ(r.count("A001.braw"), 1);
}

TEST(FolderWatcher, BurstOfFiftyIsReportedOnceEach) {
    Watched watched;
    // References, not a structured binding: clang 14 cannot capture one in a lambda.
    TempDir &dir = watched.dir;
    FolderWatcher &w = watched.w;
    Reports &r = watched.r;
    ASSERT_TRUE(watched.start());
    for (int i = 0; i < 50; ++i) writeFile(dir.file(frameName(i)));
    ASSERT_TRUE(waitFor([&] { return r.names() == 50; }));
    // Time for duplicates to show up; the wait above counts names and would not notice a second
    // report of the same file.
    std::this_thread::sleep_for(1s);
    w.stop();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(r.count(frameName(i)), 1);
}

TEST(FolderWatcher, RemovedFolderEndsWatchingWithAMessage) {
    TempDir dir;
    // A subfolder is watched, so it can be deleted while the temporary folder around it stays.
    const std::string folder = dir.file("card");
    fs::create_directory(folder);
    FolderWatcher w(folder, kFast);
    Reports r;
    r.attach(w);
    ASSERT_TRUE(w.start());
    fs::remove_all(folder);
    ASSERT_TRUE(waitFor([&] { return !r.endedMessage().empty(); }));
    EXPECT_NE(r.endedMessage().find(folder), std::string::npos);
    EXPECT_NE(r.endedMessage().find("watching has stopped"), std::string::npos);
    w.stop();
    // A folder that does not exist cannot be watched, and says so.
    FolderWatcher missing(dir.file("none"), kFast);
    // The failure comes back from start() itself, with the reason in error(), and not through the
    // ended callback.
    EXPECT_FALSE(missing.start());
    EXPECT_FALSE(missing.error().empty());
}

// ---- the engine's intake ----

namespace {

// Adds an existing folder to watch and the short timings to the engine rig; each test then starts
// the watch itself with setWatchFolder.
struct IntakeRig : Rig {
    // Can use dir in its initialiser because the base Rig is fully built before this member.
    std::string folder = dir.file("watched");
    IntakeRig() {
        fs::create_directory(folder);
        engine->watchIntake().setTiming(kFast);
    }
    std::string watched(const std::string &name) const { return folder + "/" + name; }
    // Lists the inputs in queue order by bare name, so one comparison checks content, order and
    // the absence of extras.
    QStringList inputs() const {
        QStringList names;
        for (const QueueItem &i : engine->queue())
            names << QFileInfo(i.inputURL.toLocalFile()).fileName();
        return names;
    }
};

}  // namespace

TEST(WatchIntake, QueuesArrivalsWithTheWatchSettingsButNotItsOwnOutputs) {
    IntakeRig rig;
    rig.core.frames = 3;
    DenoiseEngine &e = *rig.engine;
    writeFile(rig.watched("old.mov"));
    // The watch call has no argument for this setting, yet the queued item must carry it, as
    // checked below.
    e.setUseML(true);
    e.setWatchFolder(QString::fromStdString(rig.folder), 11, 1.25f, 0.5f);
    EXPECT_TRUE(e.isWatching());
    EXPECT_EQ(e.watchFolderURL(), QUrl::fromLocalFile(QString::fromStdString(rig.folder)));

    writeFile(rig.watched("clip.mov"));
    writeFile(rig.watched("._clip.mov"));  // the companion other systems leave on cards
    ASSERT_TRUE(wait_until([&] { return !e.queue().isEmpty() && !e.isQueueRunning(); }));
    const QueueItem item = e.queue().front();
    EXPECT_EQ(item.outputURL.toLocalFile(),
              QString::fromStdString(rig.watched("clip_denoised.mov")));
    EXPECT_EQ(item.windowSize, 11);
    EXPECT_FLOAT_EQ(item.strength, 1.25f);
    EXPECT_FLOAT_EQ(item.spatialStrength, 0.5f);
    EXPECT_TRUE(item.useML);
    EXPECT_EQ(item.endFrame, -1);
    EXPECT_EQ(item.status, QueueItemStatus::done());
    ASSERT_TRUE(fs::exists(rig.watched("clip_denoised.mov")));

    // The output appeared in the watched folder; a later arrival is queued,
    // the output never is.
    writeFile(rig.watched("next.mov"));
    // Accepts two or more, so an unwanted third item fails the exact list comparison below and not
    // this wait.
    ASSERT_TRUE(wait_until([&] { return e.queue().size() >= 2 && !e.isQueueRunning(); }));
    std::this_thread::sleep_for(700ms);
    // Handles what is still waiting in this thread's event queue, so a wrongly queued output would
    // be in the list by now.
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.inputs(), (QStringList{"clip.mov", "next.mov"}));

    // Stopping: nothing arriving afterwards is queued.
    e.setWatchFolder(std::nullopt, 9, 1.0f, 0.0f);
    EXPECT_FALSE(e.isWatching());
    EXPECT_TRUE(e.watchFolderURL().isEmpty());
    writeFile(rig.watched("late.mov"));
    // This wait is meant to run out: the two earlier items stay in the queue, and a third would
    // mean the watch was still active.
    EXPECT_FALSE(wait_until([&] { return e.queue().size() > 2; }, 1500));
}

// A watched clip whose run had to replace frames is not a plain success: its
// row, the log and the queue's notice say so.
TEST(WatchIntake, AnArrivalWhoseRunReplacedFramesSaysSo) {
    IntakeRig rig;
    rig.core.frames = 6;
    // The fake core is told by input path which frames to report as replaced, so this must match
    // the path the watcher will hand over.
    rig.core.setReplacedFrames(rig.watched("clip.mov"), {2});
    DenoiseEngine &e = *rig.engine;
    e.setWatchFolder(QString::fromStdString(rig.folder), 15, 1.5f, 0);
    writeFile(rig.watched("clip.mov"));
    ASSERT_TRUE(wait_until(
        [&] { return !e.queue().isEmpty() && !e.isQueueRunning() && e.jobs().isEmpty(); }));
    DenoiseRunReport report;
    report.replaced_frames = {2};
    const QString text = QString::fromStdString(denoise_replaced_frames_text(report));
    // The expected text comes from the product's own formatter, so its opening words are pinned
    // here; otherwise a wording mistake would appear on both sides and pass.
    ASSERT_TRUE(text.startsWith("1 frame (2, counted from 0)"));
    EXPECT_EQ(e.queue().front().status, QueueItemStatus::done(text));
    EXPECT_TRUE(rig.log().contains("Queue item finished with replaced frames: " + text +
                                   " \u2014 clip.mov"));
    ASSERT_EQ(rig.feedback.notifications.size(), 1);
    EXPECT_EQ(rig.feedback.notifications[0].title, "Denoise Complete with Replaced Frames");
    EXPECT_EQ(rig.feedback.notifications[0].body, "Queue: 1 item finished with replaced frames.");
}

// The marker counts after the clip's name, also when a range, a number or "incomplete" follows it.
// A name that starts with "denoised_" or merely ends in a number is an ordinary clip.
TEST(WatchIntake, NamesNeverQueued) {
    for (const char *name :
         {"clip_denoised.mov", "clip_denoised_r2_300-400.mov", "._clip.mov",
          ".clip_denoised.mov.4711-1-1-a1b2.part", "clip_denoised_2.mov",
          "clip_denoised_incomplete.mov", "clip_denoised_r1_0-9_3_incomplete_2.mov",
          "_remux_0F8E2A4C-1111-2222-3333-444455556666.mov"})
        EXPECT_TRUE(OutputNames::isWorkingOrOwnName(QString::fromLatin1(name))) << name;
    for (const char *name : {"clip.mov", "A001_C002.braw", "denoised_clip.mov", "clip_2.mov"})
        EXPECT_FALSE(OutputNames::isWorkingOrOwnName(QString::fromLatin1(name))) << name;
}

TEST(WatchIntake, OutputNames) {
    IntakeRig rig;
    // Only this path is declared as BRAW, and it keeps its extension; the .ari name below becomes
    // .mov. No files are written, since only names are worked out.
    rig.core.setFormat(rig.watched("A001_C002.braw"), INPUT_FORMAT_BRAW);
    const DenoiseEngine &e = *rig.engine;
    const auto out = [&](const std::string &name) {
        return QFileInfo(
                   e.watchOutputURL(QUrl::fromLocalFile(QString::fromStdString(rig.watched(name))))
                       .toLocalFile())
            .fileName();
    };
    EXPECT_EQ(out("A001_C002.braw"), "A001_C002_denoised.braw");
    EXPECT_EQ(out("clip.mov"), "clip_denoised.mov");
    EXPECT_EQ(out("frame.ari"), "frame_denoised.mov");
    EXPECT_EQ(out("a.b.mov"), "a.b_denoised.mov");
}

TEST(WatchIntake, RemovedFolderEndsWatchingWithAMessage) {
    IntakeRig rig;
    DenoiseEngine &e = *rig.engine;
    e.setWatchFolder(QString::fromStdString(rig.folder), 15, 1.5f, 0);
    // Connected before the folder is removed, so the single end signal cannot be missed.
    QSignalSpy ended(&e.watchIntake(), &WatchIntake::watchEnded);
    fs::remove_all(rig.folder);
    ASSERT_TRUE(wait_until([&] { return !e.isWatching(); }));
    EXPECT_TRUE(e.watchFolderURL().isEmpty());
    ASSERT_EQ(ended.size(), 1);
    EXPECT_TRUE(ended[0][0].toString().contains(QString::fromStdString(rig.folder)));
    EXPECT_TRUE(rig.log().contains("[WARN]"));
}

TEST(WatchIntake, ArrivalDuringAQueueRunWaitsItsTurn) {
    IntakeRig rig;
    rig.core.frames = 100;
    // 100 frames at 20 ms make a run of about 2 s, long enough for a check of about 500 ms to find
    // the new clip while it lasts.
    rig.core.msPerFrame = 20;
    DenoiseEngine &e = *rig.engine;
    QueueItem first;
    // Input and output lie outside the watched folder, so clip.mov is the only arrival.
    first.inputURL = QUrl::fromLocalFile(QString::fromStdString(rig.dir.file("first.mov")));
    first.outputURL = QUrl::fromLocalFile(QString::fromStdString(rig.dir.file("first_out.mov")));
    e.setQueue({first});
    e.setWatchFolder(QString::fromStdString(rig.folder), 15, 1.5f, 0);
    e.processQueueConcurrently();  // an all-at-once run is under way
    writeFile(rig.watched("clip.mov"));
    ASSERT_TRUE(wait_until([&] { return e.queue().size() == 2; }));
    ASSERT_TRUE(wait_until([&] { return !e.isQueueRunning() && e.jobs().isEmpty(); }, 30000));
    EXPECT_EQ(e.queue()[0].status, QueueItemStatus::done());
    EXPECT_EQ(e.queue()[1].status, QueueItemStatus::done());
    // The highest number of runs at one time. It shows that the arrival waited even though the
    // queue was started in all-at-once mode.
    EXPECT_EQ(rig.core.maxRunsActive(), 1);
}
