// The program's window end to end in a real X window: an Xvfb server of its
// own, the window application's own main window with its session tab, a clip
// dropped on the tab's real drop zone, Denoise and Cancel pressed on the real
// toolbar, the engine running the real core, and the output read back with
// the ProRes RAW reader.
#include <gtest/gtest.h>

#include <functional>

#include "tests/app/shell/e2e/xvfb_world.h"
#include "tests/fixtures/app/qt_app.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>

#include "app/engine/Preferences.h"
#include "app/shell/MainWindow.h"
#include "app/shell/ModelSession.h"
#include "app/shell/ShellApp.h"
#include "app/shell/TabContainer.h"
#include "app/ui/Motion.h"
#include "app/ui/Theme.h"
#include "app/ui/ToolButton.h"
#include "app/workspace/SessionToolbar.h"
#include "app/workspace/SessionView.h"
#include "app/workspace/hub/FormatHubView.h"
#include "app/workspace/preview/PreviewPane.h"
#include "app/workspace/queue/QueueList.h"
#include "app/workspace/queue/WatchFolderPanel.h"
#include "app/workspace/screens/CompletionScreen.h"
#include "app/workspace/screens/DropZone.h"
#include "app/workspace/screens/ErrorRow.h"
#include "app/workspace/screens/MainArea.h"
#include "app/workspace/screens/ProcessingScreen.h"
#include "app/workspace/sidebar/ActionButtons.h"
#include "app/workspace/sidebar/LoadedFileCard.h"
#include "app/workspace/sidebar/OutputSection.h"
#include "app/workspace/sidebar/SettingsSidebar.h"
#include "app/workspace/trim/ScrubThumbnail.h"
#include "app/workspace/trim/TrimSection.h"
#include "app/workspace/trim/TrimSlider.h"
#include "app/workspace/trim/TrimToolbar.h"
#include "app/workspace/trim/TrimTrack.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/child_process.h"
#include "tests/fixtures/app/SoundClip.h"

namespace {

// The sample clip's frame rate.
constexpr double kRate = 24000.0 / 1001.0;

// Has the make_sample_clip tool from the build folder write a 640x360 clip and returns its path. A
// failing tool is reported with its output but does not stop the test, since a function that
// returns a value cannot use ASSERT; the path comes back either way.
QString makeClip(const QString &dir, int frames,
                 const QString &name = QStringLiteral("sample.mov")) {
    const QString path = dir + "/" + name;
    const ChildResult r = run_child({CG_BINARY_DIR "/make_sample_clip", path.toStdString(),
                                     "--frames", std::to_string(frames), "--size", "640x360"},
                                    120000, 1 << 16, true);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    return path;
}

// The result of reading a movie back. `frames` is the count the file declares and `decoded` the
// number that could really be read, so a whole movie has both equal. The status starts at -1 so
// that an untouched result does not look like success, which is 0.
struct Opened {
    std::int32_t status = -1;
    std::uint32_t width = 0, height = 0, frames = 0, decoded = 0;
};

// Reads every frame of a movie back with the ProRes RAW reader.
Opened readBack(const QString &path) {
    Opened o;
    FrameSource src{};
    o.status = frame_source_open(&src, path.toUtf8().constData());
    // A movie that did not open returns here with all its counts at zero, and the source is not
    // closed.
    if (o.status != 0) return o;
    o.width = src.width;
    o.height = src.height;
    o.frames = src.frame_count;
    // One 16-bit value for each pixel, in a single buffer reused for all frames. The loop below
    // stops at the first frame that fails to read, leaving `decoded` short of the declared count.
    std::vector<std::uint16_t> frame(std::size_t(src.width) * src.height);
    while (o.decoded < src.frame_count && frame_source_read(&src, frame.data()) == 0) ++o.decoded;
    frame_source_close(&src);
    return o;
}

// Drops `file` on the drop zone the way a file manager's drag does.
void dropFile(DropZone *zone, const QString &file) {
    // The events hold only a pointer to this data, so it has to live until both have been sent.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(file)});
    const QPoint at = zone->rect().center();
    // The events go straight to the widget, without the window system's drag handling in between,
    // so the test itself checks that the enter was accepted before it sends the drop. A failed
    // ASSERT leaves only this helper; the caller goes on and fails at its own wait for the clip.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &drop);
}

// Mean luminance of a picture in blocks of `step` pixels: a small grey image
// to line two pictures up on.
struct Grey {
    // The blocks are stored row by row, and `at` does no bounds check, so callers must stay inside
    // w and h.
    int w = 0, h = 0;
    std::vector<double> v;
    double at(int x, int y) const { return v[std::size_t(y) * w + x]; }
};
Grey blocks(const FrameImage &img, int step) {
    // Whole-number division drops the pixels that do not fill a block at the right and bottom
    // edges: 642 pixels at a step of 4 give 160 blocks and leave 2 pixels out. The loops below
    // stop at the same limit, so no index runs past the last block.
    Grey g{img.width / step, img.height / step, {}};
    g.v.assign(std::size_t(g.w) * g.h, 0.0);
    const auto *p = reinterpret_cast<const std::uint8_t *>(img.rgba.constData());
    for (int y = 0; y < g.h * step; ++y)
        for (int x = 0; x < g.w * step; ++x) {
            // Four bytes a pixel, with rows following each other without padding.
            const std::uint8_t *q = p + (std::size_t(y) * img.width + x) * 4;
            // The values are summed over the block without dividing by its pixel count. bestShift
            // compares only pictures made with the same step, so the common factor does not change
            // which shift wins.
            g.v[std::size_t(y / step) * g.w + x / step] +=
                0.299 * q[0] + 0.587 * q[1] + 0.114 * q[2];
        }
    return g;
}

// The shift (in `step`-pixel blocks) that carries `from` onto `to` best:
// the least mean absolute difference over the overlap.
QPoint bestShift(const Grey &from, const Grey &to, int reach) {
    // Tries every shift up to `reach` blocks each way, which is 33 x 33 = 1089 shifts for a reach
    // of 16. A positive result means the content moved right or down. If no shift has enough
    // overlap, the result stays (0, 0).
    QPoint best;
    double bestErr = 1e300;
    for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx) {
            double err = 0;
            int n = 0;
            // The limits keep both lookups inside their pictures. With dx = 5 and two pictures 160
            // blocks wide, x runs from 5 to 159 and reads columns 0 to 154 of `from`.
            for (int y = std::max(0, dy); y < std::min(to.h, from.h + dy); ++y)
                for (int x = std::max(0, dx); x < std::min(to.w, from.w + dx); ++x, ++n)
                    err += std::abs(to.at(x, y) - from.at(x - dx, y - dy));
            // The overlap must exceed a third of the picture, or a thin strip at the edge could
            // match by chance and win. The same test keeps n above zero for the division. On a tie
            // the first shift found stays.
            if (n > from.w * from.h / 3 && err / n < bestErr) {
                bestErr = err / n;
                best = {dx, dy};
            }
        }
    return best;
}

// Types a frame number into one of the selected range's fields.
void typeFrame(QLineEdit *field, int frame) {
    field->setFocus();
    // Selecting the old number makes the typed digits replace it instead of joining it; Return
    // then commits the entry.
    field->selectAll();
    QTest::keyClicks(field, QString::number(frame));
    QTest::keyClick(field, Qt::Key_Return);
}

// Waits for the run to end, whichever way.
EngineState::Kind waitForEnd(ModelSession *s, int timeoutMs) {
    // Failed and Cancelled count as ends too, so a run that goes wrong is noticed at once and not
    // after the full timeout. The result of the wait is not used: after a timeout the kind
    // returned is simply the current one, and the caller's comparison fails on it.
    auto ended = [s] {
        const auto k = s->run().kind;
        return k == EngineState::Kind::Done || k == EngineState::Kind::Failed ||
               k == EngineState::Kind::Cancelled;
    };
    testkit::wait_until(ended, timeoutMs);
    return s->run().kind;
}

// Gives each test its own temporary folder, with an output folder inside it, and a freshly started
// application window. The accessors look up the selected tab on every call, so after a tab switch
// they answer for the new tab; a test that needs one particular session must keep its pointer.
class WindowSessionE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here leaves `shell` null. TearDown still runs, and resetting a null pointer does
        // nothing.
        if (!testkit::xvfbWorld().ready) GTEST_SKIP() << "no X server (Xvfb) here";
        ASSERT_TRUE(dir.isValid());
        out = dir.path() + "/out";
        QDir().mkpath(out);
        // The preferences are shared by the whole process, so each test points the default output
        // at its own folder before its window is created.
        Preferences::shared().setDefaultOutputDirectory(out);
        shell = std::make_unique<ShellApp>();
        shell->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shell->window()));
        // The tabs come once the splash has gone, and have faded in.
        ASSERT_TRUE(testkit::wait_until(
            [&] { return session() && view() && view()->isVisible() && !tabs()->graphicsEffect(); },
            30000));
    }
    // Closes the application before the members are destroyed, so the temporary folder is removed
    // only after the window and its engines are gone.
    void TearDown() override { shell.reset(); }

    QWidget *window() const { return shell->window(); }
    TabContainer *tabs() const { return shell->window()->tabs(); }
    ModelSession *session() const { return tabs()->selectedPort(); }
    SessionView *view() const { return tabs()->view(tabs()->selectedSessionId()); }

    // From the hub to a loaded clip, through the drop zone.
    void openClip(const QString &clip, const QString &screenName) {
        // Needs a tab that still shows the hub, as a new one does. The assertions end only this
        // helper, not the test that called it.
        ASSERT_NE(view()->hub(), nullptr);
        testkit::shoot(window(), "e2e_hub");
        QTest::keyClick(view()->hub(), Qt::Key_Return);  // ProRes RAW is in front
        ASSERT_TRUE(testkit::wait_until([&] { return !session()->showHub(); }, 10000));
        ASSERT_EQ(view()->mainArea()->screen(), MainArea::Screen::DropZone);
        dropFile(view()->mainArea()->dropZone(), clip);
        ASSERT_TRUE(testkit::wait_until(
            [&] { return session()->run().is(EngineState::Kind::Ready); }, 60000))
            << session()->run().message.toStdString();
        EXPECT_EQ(view()->fileCard()->name(), QFileInfo(clip).fileName());
        testkit::shoot(window(), screenName);
    }

    // Another clip onto the drop zone of a cleared workspace.
    void dropClip(const QString &clip) {
        // Adding a clip to the queue clears the workspace, but the drop zone may take a moment to
        // return, so its screen is awaited before the drop.
        ASSERT_TRUE(testkit::wait_until(
            [&] { return view()->mainArea()->screen() == MainArea::Screen::DropZone; }, 10000));
        dropFile(view()->mainArea()->dropZone(), clip);
        ASSERT_TRUE(testkit::wait_until(
            [&] { return session()->run().is(EngineState::Kind::Ready); }, 60000))
            << session()->run().message.toStdString();
    }

    QList<QueueItem> queue() const { return session()->model().engine().queue(); }
    // value() answers with a default item for an index past the end, so this can be polled before
    // the queue has been filled.
    QueueItemStatus::Kind statusOf(int i) const { return queue().value(i).status.kind; }

    // Declared before `shell`, so even without TearDown the folder would outlive the application.
    QTemporaryDir dir;
    QString out;
    std::unique_ptr<ShellApp> shell;
};

// The clip has a camera's sound and timecode, which the finished movie keeps
// (read back by ffprobe).
TEST_F(WindowSessionE2E, DroppedClipIsDenoisedToAReadableMovieWithItsSound) {
    const QString clip = makeClip(dir.path(), 12);
    // The sound is made as long as the picture: 12 frames at 24000/1001 a second last 0.5005 s.
    ASSERT_TRUE(testkit::addSoundAndTimecode(clip.toStdString(), 12 / kRate));
    // Every tab's engine is made with the application's services.
    const EngineServices &services = session()->model().engine().services();
    EXPECT_TRUE(services.remux);
    EXPECT_TRUE(services.flushTrainingData);
    EXPECT_NE(services.feedback, nullptr);
    EXPECT_NE(services.logger, nullptr);
    openClip(clip, "e2e_ready");
    EXPECT_EQ(view()->fileCard()->detailText(), QString::fromUtf8("640\u00d7360 \u00b7 12 frames"));
    ASSERT_TRUE(view()->toolbar()->denoiseButton()->isEnabled());
    QTest::mouseClick(view()->toolbar()->denoiseButton(), Qt::LeftButton);
    ASSERT_EQ(waitForEnd(session(), 600000), EngineState::Kind::Done)
        << session()->run().message.toStdString();
    testkit::shoot(window(), "e2e_done");
    EXPECT_EQ(view()->mainArea()->screen(), MainArea::Screen::Completion);
    // The Done screen counts the run's frames and its rate.
    const QStringList pills = view()->mainArea()->completionScreen()->pills();
    EXPECT_TRUE(pills.contains("12 frames")) << pills.join(" | ").toStdString();
    EXPECT_FALSE(pills.contains("0.0 fps")) << pills.join(" | ").toStdString();

    const QString output = session()->run().outputURL.toLocalFile();
    // The name is the clip's own with _denoised added, in the default output folder set by SetUp.
    EXPECT_EQ(output, out + "/sample_denoised.mov");
    const Opened o = readBack(output);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.width, 640u);
    EXPECT_EQ(o.height, 360u);
    EXPECT_EQ(o.frames, 12u);
    EXPECT_EQ(o.decoded, 12u);
    const std::vector<testkit::ProbedStream> streams = testkit::probeStreams(output.toStdString());
    // The count is asserted before any stream is indexed. The 0.01 s allowed on the sound's length
    // below is well under one frame, which lasts about 0.042 s.
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].type, "video");
    EXPECT_EQ(streams[1].type, "audio");
    EXPECT_EQ(streams[1].codec, "pcm_s16le");
    EXPECT_NEAR(streams[1].duration, 12 / kRate, 0.01);
    EXPECT_EQ(streams[2].type, "data");
    EXPECT_EQ(streams[2].timecode, "01:00:00:00");
}

// The frames done before a cancel are kept under a name that says so, with
// their sound and timecode, and the window says where.
TEST_F(WindowSessionE2E, CancelMidRunLeavesAValidShorterMovie) {
    // Long enough that the run is still going while two alerts are opened and dismissed and Cancel
    // is pressed.
    const QString clip = makeClip(dir.path(), 60);
    ASSERT_TRUE(testkit::addSoundAndTimecode(clip.toStdString(), 60 / kRate));
    openClip(clip, "e2e_ready_long");
    QTest::mouseClick(view()->toolbar()->denoiseButton(), Qt::LeftButton);
    // Also true once the run has left Processing, so an early failure ends the wait right away;
    // the assertion after it then tells the two cases apart and prints the message.
    auto going = [this] {
        const EngineState st = session()->run();
        return (st.is(EngineState::Kind::Processing) && st.run.frame >= 3) ||
               !st.is(EngineState::Kind::Processing);
    };
    ASSERT_TRUE(testkit::wait_until([&] { return going(); }, 600000));
    ASSERT_TRUE(session()->run().is(EngineState::Kind::Processing))
        << session()->run().message.toStdString();
    testkit::shoot(window(), "e2e_processing");
    // Open and Quit ask before they would end the run; Escape keeps it going.
    const std::pair<std::function<void()>, QString> guarded[] = {
        {[this] { QTest::mouseClick(view()->toolbar()->openButton(), Qt::LeftButton); },
         "e2e_open_during_run"},
        {[this] { window()->close(); }, "e2e_quit_during_run"},
    };
    // Both alerts are found as the window's QMessageBox child, so the first must be gone before
    // the second is asked for, or the search could return the old one.
    for (const auto &[press, screen] : guarded) {
        press();
        QMessageBox *alert = nullptr;
        ASSERT_TRUE(testkit::wait_until(
            [&] {
                alert = window()->findChild<QMessageBox *>();
                return alert && alert->isVisible();
            },
            10000));
        testkit::shoot(alert, screen);
        QTest::keyClick(alert, Qt::Key_Escape);
        // Waits until the alert no longer exists as a child, not just until it is hidden.
        ASSERT_TRUE(
            testkit::wait_until([&] { return !window()->findChild<QMessageBox *>(); }, 10000));
        // Escape must have declined the action: the window is still open, the run is still going
        // and no file picker has appeared.
        EXPECT_TRUE(window()->isVisible());
        EXPECT_TRUE(session()->run().is(EngineState::Kind::Processing));
        EXPECT_FALSE(session()->showingFilePicker());
    }
    ASSERT_TRUE(view()->toolbar()->cancelButton()->isVisible());
    QTest::mouseClick(view()->toolbar()->cancelButton(), Qt::LeftButton);
    ASSERT_EQ(waitForEnd(session(), 120000), EngineState::Kind::Cancelled)
        << session()->run().message.toStdString();
    testkit::shoot(window(), "e2e_cancelled");
    EXPECT_EQ(view()->mainArea()->screen(), MainArea::Screen::Panel);
    EXPECT_TRUE(view()->toolbar()->denoiseButton()->isEnabled());

    // The frames done are kept under a name that says so, never as the output.
    const QString kept = out + "/sample_denoised_incomplete.mov";
    EXPECT_FALSE(QFile::exists(out + "/sample_denoised.mov"));
    EXPECT_TRUE(view()->mainArea()->errorRow()->isVisible());
    EXPECT_TRUE(view()->mainArea()->errorRow()->message().contains(kept))
        << view()->mainArea()->errorRow()->message().toStdString();
    // Which frame the cancel lands on depends on the machine, so only the range is fixed: at least
    // one frame and fewer than the clip's 60, all of them readable.
    const Opened o = readBack(kept);
    ASSERT_EQ(o.status, 0);
    EXPECT_GE(o.frames, 1u);
    EXPECT_LT(o.frames, 60u);
    EXPECT_EQ(o.decoded, o.frames);
    const std::vector<testkit::ProbedStream> streams = testkit::probeStreams(kept.toStdString());
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[1].type, "audio");
    // The sound is cut to the frames that were kept: 5 frames would leave about 0.209 s of the
    // original 2.5 s.
    EXPECT_NEAR(streams[1].duration, o.frames / kRate, 0.01);
    EXPECT_EQ(streams[2].timecode, "01:00:00:00");
    // Dismissed, the notice goes.
    QTest::mouseClick(view()->mainArea()->errorRow()->dismissButton(), Qt::LeftButton);
    EXPECT_TRUE(
        testkit::wait_until([&] { return !view()->mainArea()->errorRow()->isVisible(); }, 5000));
}

// A run started while another tab's run has the core says that it waits,
// with no estimate, and its time counts only its own work; the finished
// movie is whole.
TEST_F(WindowSessionE2E, ARunBehindAnotherTabsRunSaysItWaitsAndTimesItsOwnWork) {
    // The first clip is long so that its run holds the core while the other tab is tested; the
    // second is short so that its own run soon ends.
    const QString first = makeClip(dir.path(), 90, "first.mov");
    const QString second = makeClip(dir.path(), 6, "second.mov");
    openClip(first, "e2e_ready_first");
    // Kept as a pointer because session() will answer for the other tab once that is selected.
    ModelSession *busy = session();
    const QString busyTab = tabs()->selectedSessionId();
    // Both clips are analysed first: an analysis, too, waits for the core.
    tabs()->newSession();
    openClip(second, "e2e_ready_second");
    ModelSession *behind = session();
    const QString behindTab = tabs()->selectedSessionId();
    ASSERT_NE(behind, busy);

    tabs()->selectSession(busyTab);
    // The first run must have finished some frames before the second is started, so it is certain
    // which of them has the core and which one waits.
    QTest::mouseClick(view()->toolbar()->denoiseButton(), Qt::LeftButton);
    ASSERT_TRUE(testkit::wait_until(
        [&] { return busy->run().is(EngineState::Kind::Processing) && busy->run().run.frame >= 2; },
        600000));
    tabs()->selectSession(behindTab);
    QTest::mouseClick(view()->toolbar()->denoiseButton(), Qt::LeftButton);
    ASSERT_TRUE(testkit::wait_until([&] { return behind->run().run.waiting; }, 30000));
    ProcessingScreen *screen = view()->mainArea()->processingScreen();
    EXPECT_EQ(screen->frameCaption(), "Waiting for another job to finish...");
    EXPECT_TRUE(screen->etaText().isEmpty());
    EXPECT_TRUE(screen->elapsedText().isEmpty());
    // The output field names the file this run will write.
    EXPECT_EQ(view()->settingsSidebar()->outputSection()->shownName(), "second_denoised.mov");
    testkit::shoot(window(), "e2e_waiting_for_another_run");

    // The clock starts once the second run is known to be waiting, and the first keeps the core
    // for at least another second. With 1.4 s of waiting and 2.0 s of work the total is 3.4 s and
    // the limit below 2.5 s: a run that times only its work reports 2.0 and passes, while one that
    // counts its wait reports 3.4 or more and fails.
    QElapsedTimer waited;
    waited.start();
    QThread::msleep(1000);
    busy->cancelProcessing();
    ASSERT_EQ(waitForEnd(behind, 600000), EngineState::Kind::Done)
        << behind->run().message.toStdString();
    const double total = waited.elapsed() / 1000.0;
    // The statistics may be absent, so this is asserted before they are read.
    ASSERT_TRUE(behind->model().lastProcessingStats());
    EXPECT_LT(behind->model().lastProcessingStats()->elapsed, total - 0.9)
        << "the run's time counts its wait";
    testkit::shoot(window(), "e2e_done_after_waiting");
    const Opened o = readBack(out + "/second_denoised.mov");
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.frames, 6u);
    // Collects the end of the cancelled run as well, so neither tab is still working when the
    // window is torn down.
    EXPECT_EQ(waitForEnd(busy, 120000), EngineState::Kind::Cancelled);
}

// Follows a queue through a cancel and a second start: the first clip finishes, the second is
// cancelled midway, the third stays pending and is processed once the queue is started again. The
// middle clip has 90 frames so that there is time to cancel it.
TEST_F(WindowSessionE2E, QueueOfThreeWithTheSecondCancelled) {
    const QString a = makeClip(dir.path(), 8, "a.mov");
    const QString b = makeClip(dir.path(), 90, "b.mov");
    const QString c = makeClip(dir.path(), 8, "c.mov");
    openClip(a, "e2e_queue_first");
    // Fetched once and pressed for all three clips, since the button stays the same while the
    // workspace is cleared and loaded again.
    QPushButton *add = view()->settingsSidebar()->actionButtons()->addToQueueButton();
    ASSERT_TRUE(add->isEnabled());
    QTest::mouseClick(add, Qt::LeftButton);
    for (const QString &clip : {b, c}) {
        dropClip(clip);
        QTest::mouseClick(add, Qt::LeftButton);
    }
    ASSERT_EQ(queue().size(), 3);
    // With the workspace cleared the waiting clips are under the drop zone,
    // and the queue is started from there.
    ASSERT_TRUE(testkit::wait_until(
        [&] { return view()->mainArea()->screen() == MainArea::Screen::DropZone; }, 10000));
    QueueList *list = view()->queueList();
    ASSERT_TRUE(testkit::wait_until([&] { return list->isVisible(); }, 10000));
    EXPECT_TRUE(view()->mainArea()->dropQueueVisible());
    EXPECT_EQ(list->title(), "Queue (3)");
    testkit::shoot(window(), "e2e_queue_pending");

    ASSERT_TRUE(list->startButton()->isVisible());
    QTest::mouseClick(list->startButton(), Qt::LeftButton);
    // Done and Failed are accepted too, so that a second job which ended too early fails the
    // status check below instead of using up the timeout.
    auto secondGoing = [this] {
        const QueueItem item = queue().value(1);
        return (item.status.is(QueueItemStatus::Kind::Processing) && item.status.run.frame >= 2) ||
               item.status.is(QueueItemStatus::Kind::Done) ||
               item.status.is(QueueItemStatus::Kind::Failed);
    };
    ASSERT_TRUE(testkit::wait_until(secondGoing, 600000));
    // The jobs run one at a time and in order, so the first must be finished by the time the
    // second has frames.
    ASSERT_EQ(statusOf(0), QueueItemStatus::Kind::Done)
        << queue().value(0).status.message.toStdString();
    ASSERT_EQ(statusOf(1), QueueItemStatus::Kind::Processing);
    testkit::shoot(window(), "e2e_queue_running");
    ASSERT_TRUE(list->cancelAllButton()->isVisible());
    QTest::mouseClick(list->cancelAllButton(), Qt::LeftButton);
    // The queue reports itself stopped as soon as it is cancelled, while the job in hand may still
    // be returning. That is why the wait below looks at the item's status and not at this flag.
    EXPECT_FALSE(session()->model().engine().isQueueRunning());
    // Start Queue comes back only once the cancelled job has returned.
    if (statusOf(1) == QueueItemStatus::Kind::Processing) {
        // Checked only while the job is still returning, because it may already have done so by
        // this point.
        EXPECT_FALSE(list->startButton()->isVisible());
    }
    ASSERT_TRUE(testkit::wait_until(
        [&] { return statusOf(1) != QueueItemStatus::Kind::Processing; }, 120000));
    EXPECT_EQ(queue().value(1).status.message, "Cancelled.");
    // Cancelling the queue does not touch a clip that had not started. The second start takes up
    // this one and leaves the cancelled one as it is, as the rows show at the end.
    EXPECT_EQ(statusOf(2), QueueItemStatus::Kind::Pending);
    ASSERT_TRUE(list->startButton()->isVisible());
    QTest::mouseClick(list->startButton(), Qt::LeftButton);
    ASSERT_TRUE(
        testkit::wait_until([&] { return !session()->model().engine().isQueueRunning(); }, 600000));
    testkit::shoot(window(), "e2e_queue_finished");

    const QList<QueueRow *> rows = list->rows();
    ASSERT_EQ(rows.size(), 3);
    // A finished row names the file it wrote.
    EXPECT_EQ(rows[0]->statusLine(), QString::fromUtf8("Complete \u2192 a_denoised.mov"));
    EXPECT_EQ(rows[1]->statusLine(), "Cancelled.");
    EXPECT_EQ(rows[2]->statusLine(), QString::fromUtf8("Complete \u2192 c_denoised.mov"));
    for (const QString &name : {QStringLiteral("a"), QStringLiteral("c")}) {
        const Opened o = readBack(out + "/" + name + "_denoised.mov");
        ASSERT_EQ(o.status, 0) << name.toStdString();
        EXPECT_EQ(o.frames, 8u);
        EXPECT_EQ(o.decoded, 8u);
    }
}

// The sample clip pans by (2, 0.5) pixels a frame, so the frame a preview
// shows can be told from how far its picture has moved since frame 0.
TEST_F(WindowSessionE2E, ScrubbedPreviewAndTwoTrimRangesRunAllAtOnce) {
    const QString clip = makeClip(dir.path(), 40);
    openClip(clip, "e2e_trim_ready");
    PreviewPane *pane = window()->findChild<PreviewPane *>();
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(pane->isVisible());
    DenoiseEngine &engine = session()->model().engine();
    // Presses Generate and waits for a picture that differs from `before`. The earlier preview can
    // still be in place while the new one is made, so the mere presence of a picture proves
    // nothing. The first call passes an empty image, which any real picture differs from.
    auto generate = [&](const FrameImage &before) {
        QTest::mouseClick(pane->generateButton(), Qt::LeftButton);
        const bool came = testkit::wait_until(
            [&] {
                const FrameImage now = engine.originalPreviewImage();
                return !engine.isPreviewLoading() && !now.isNull() && !(now == before);
            },
            120000);
        EXPECT_TRUE(came) << "no preview";
        return engine.originalPreviewImage();
    };
    const FrameImage first = generate({});
    ASSERT_FALSE(first.isNull());

    const int frame = 20;
    pane->frameSlider()->setFocus();
    // Each key press moves the slider by one frame. The label counts from 0, so the last of the 40
    // frames is 39.
    for (int i = 0; i < frame; ++i) QTest::keyClick(pane->frameSlider(), Qt::Key_Right);
    EXPECT_EQ(pane->frameLabel()->text(), "20/39");
    const FrameImage later = generate(first);
    ASSERT_FALSE(later.isNull());
    // The shift is measured block against block, which makes sense only for two pictures of the
    // same size.
    ASSERT_EQ(later.width, first.width);
    testkit::shoot(window(), "e2e_trim_preview");
    const int step = 4;
    // Turns clip pixels into blocks of the preview. For a preview 640 pixels wide the scale is
    // 0.25, so 20 frames of panning, 40 pixels across and 10 down, are expected as 10 and 2.5
    // blocks, within the reach of 16. One block across then equals two frames, so the tolerance of
    // 1 pins the shown frame closely.
    const double scale = double(first.width) / 640.0 / step;
    const QPoint moved = bestShift(blocks(first, step), blocks(later, step), 16);
    EXPECT_NEAR(moved.x(), 2.0 * frame * scale, 1.0);
    EXPECT_NEAR(moved.y(), 0.5 * frame * scale, 1.0);

    // Two ranges made with the toolbar and typed frame numbers (an added
    // range goes into the first free gap; typing does not scrub).
    TrimSection *trim = window()->findChild<TrimSection *>();
    ASSERT_NE(trim, nullptr);
    ASSERT_TRUE(trim->isVisible());
    TrimToolbar *bar = trim->slider()->toolbar();
    QTest::mouseClick(bar->addButton(), Qt::LeftButton);
    typeFrame(bar->outField(), 12);
    typeFrame(bar->inField(), 4);
    QTest::mouseClick(bar->addButton(), Qt::LeftButton);
    typeFrame(bar->outField(), 32);
    typeFrame(bar->inField(), 20);
    // The end of a range is not part of it: 4 to 12 holds 8 frames and 20 to 32 holds 12, which
    // makes the 20 of 40 in the summary.
    const FrameRanges ranges = session()->model().trim().selectedRanges();
    ASSERT_EQ(ranges.size(), 2);
    EXPECT_EQ(ranges[0].start, 4);
    EXPECT_EQ(ranges[0].end, 12);
    EXPECT_EQ(ranges[1].start, 20);
    EXPECT_EQ(ranges[1].end, 32);
    EXPECT_EQ(bar->summary()->text(), "20 of 40 frames (2 sections)");

    // A click on the first range selects it and scrubs to its start; the
    // engine answers with a thumbnail of that frame.
    ASSERT_TRUE(testkit::wait_until([&] { return !engine.scrubThumbnail().isNull(); }, 60000));
    // Kept for comparison, because the thumbnail for frame 4 arrives later and until then the
    // engine still returns this one.
    const FrameImage atZero = engine.scrubThumbnail();
    TrimTrack *track = trim->slider()->track();
    // The click lands at frame 8 of 40, in the middle of the first range and away from both its
    // ends. A scrub to the clicked spot would give 8, so the 4 checked below shows that the
    // range's start was taken.
    QTest::mouseClick(track, Qt::LeftButton, {},
                      QPoint(track->width() * 8 / 40, track->height() / 2));
    EXPECT_EQ(session()->model().trim().scrubFrame(), 4);
    EXPECT_EQ(trim->thumbnail()->frameLabel()->text(), "Frame 4");
    EXPECT_TRUE(testkit::wait_until([&] { return !(engine.scrubThumbnail() == atZero); }, 60000))
        << "no thumbnail of frame 4";
    EXPECT_FALSE(trim->thumbnailRow()->isHidden());
    testkit::shoot(window(), "e2e_trim_ranges");

    QTest::mouseClick(view()->toolbar()->denoiseButton(), Qt::LeftButton);
    // With ranges selected, Denoise fills the queue with one item for each range instead of
    // starting a single run, and it does so within the click, so there is nothing to wait for
    // here.
    ASSERT_EQ(queue().size(), 2);
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            // The flag alone could be read before the queue has started, so the first item must
            // also have moved past Pending and Processing.
            return !engine.isQueueRunning() && statusOf(0) != QueueItemStatus::Kind::Pending &&
                   statusOf(0) != QueueItemStatus::Kind::Processing;
        },
        600000));
    testkit::shoot(window(), "e2e_trim_done");
    // Each name carries the range's number, counted from 1, and its start and end frames; the
    // expected count is end minus start.
    struct Want {
        QString name;
        std::uint32_t frames;
    } wants[] = {{"sample_denoised_r1_4-12.mov", 8}, {"sample_denoised_r2_20-32.mov", 12}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(statusOf(i), QueueItemStatus::Kind::Done)
            << queue().value(i).status.message.toStdString();
        const Opened o = readBack(out + "/" + wants[i].name);
        ASSERT_EQ(o.status, 0) << wants[i].name.toStdString();
        EXPECT_EQ(o.frames, wants[i].frames) << wants[i].name.toStdString();
        EXPECT_EQ(o.decoded, wants[i].frames) << wants[i].name.toStdString();
    }
}

TEST_F(WindowSessionE2E, WatchedFolderQueuesAndProcessesANewClip) {
    const QString clip = makeClip(dir.path(), 8, "sample.mov");
    // Made outside the watched folder and copied in later, so that it arrives as a new file once
    // watching has begun.
    const QString later = makeClip(dir.path(), 6, "arrival.mov");
    const QString watched = dir.path() + "/watched";
    ASSERT_TRUE(QDir().mkpath(watched));
    openClip(clip, "e2e_watch_ready");
    WatchFolderPanel *panel = view()->watchPanel();
    ASSERT_TRUE(panel->isVisible());
    ASSERT_EQ(panel->button()->text(), "Choose Folder...");
    QTest::mouseClick(panel->button(), Qt::LeftButton);
    QFileDialog *chooser = nullptr;
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            chooser = window()->findChild<QFileDialog *>();
            return chooser && chooser->isVisible();
        },
        10000));
    chooser->setDirectory(watched);
    // QFileDialog makes its own done() protected, so it is called through the base class, where it
    // is public; being virtual, it still runs the file dialog's version.
    static_cast<QDialog *>(chooser)->done(QDialog::Accepted);  // as the panel's Choose button does
    ASSERT_TRUE(
        testkit::wait_until([&] { return session()->model().engine().isWatching(); }, 10000));
    EXPECT_EQ(panel->folderName(), "watched");
    EXPECT_EQ(panel->button()->text(), "Stop");
    EXPECT_TRUE(view()->queueList()->isVisible())
        << "an empty queue shows while a folder is watched";
    testkit::shoot(window(), "e2e_watching");

    ASSERT_TRUE(QFile::copy(later, watched + "/arrival.mov"));
    ASSERT_TRUE(testkit::wait_until([&] { return queue().size() == 1; }, 60000));
    // Nothing here presses Start: the arriving clip is queued and processed by the watch alone.
    // Failed also ends the wait, so that the error message is shown promptly.
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            return statusOf(0) == QueueItemStatus::Kind::Done ||
                   statusOf(0) == QueueItemStatus::Kind::Failed;
        },
        600000));
    ASSERT_EQ(statusOf(0), QueueItemStatus::Kind::Done)
        << queue().value(0).status.message.toStdString();
    // The engine's status can change before the list has drawn its row, so the row is awaited
    // separately.
    ASSERT_TRUE(testkit::wait_until([&] { return !view()->queueList()->rows().isEmpty(); }, 10000));
    EXPECT_EQ(view()->queueList()->rows()[0]->statusLine(),
              QString::fromUtf8("Complete \u2192 arrival_denoised.mov"));
    testkit::shoot(window(), "e2e_watch_processed");
    // The output of a watched clip goes beside the clip, not into the default output folder that
    // SetUp chose.
    const Opened o = readBack(watched + "/arrival_denoised.mov");
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.frames, 6u);

    QTest::mouseClick(panel->button(), Qt::LeftButton);
    EXPECT_FALSE(session()->model().engine().isWatching());
    // The finished movie is itself a new .mov in the watched folder, so a second item here would
    // mean that the watch had picked up its own output.
    EXPECT_EQ(queue().size(), 1) << "the output beside the clip is not queued";
}

}  // namespace
