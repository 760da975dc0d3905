// The queue list, the watch-folder panel, the progress display and the
// completion view over a real session model, with the engine's published
// fields played by the test.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/ui/Dialogs.h"
#include "app/ui/ElidedLabel.h"
#include "app/workspace/SessionView.h"
#include "app/workspace/queue/QueueList.h"
#include "app/workspace/queue/WatchFolderPanel.h"
#include "app/workspace/screens/CompletionScreen.h"
#include "app/workspace/screens/MainArea.h"
#include "app/workspace/screens/ProcessingScreen.h"
#include "tests/app/ui/gui_app.h"
#include "tests/app/workspace/fake_session.h"
#include "tests/app/workspace/model/qt_print.h"
#include "tests/app/workspace/model_rig.h"
#include "tests/fixtures/app/qt_app.h"

namespace {

using S = QueueItemStatus;
// In these tests the em dash stands for a time estimate that isn't known yet. The processing row
// also uses one as its separator, so such a row reads "Frame 0/0", dash, dash.
const QString kDash = QString::fromUtf8("\u2014");
// Serves both as the note on a finished job and as the expected row text, so the row has to show
// the note word for word in place of the "Complete" line.
const QString kReplaced = QStringLiteral(
    "1 frame (7, counted from 0) could not be read and was replaced by a neighbouring frame");

// Calls guiApp() on construction. Qt needs its application object before any widget exists, so an
// App is always the first local or first member.
struct App {
    App() { guiApp(); }
};

// Member order matters: the application comes first, then the model, then the list that holds on
// to it. Destruction runs the other way, so the list goes before its model.
struct Queue {
    App app;
    ModelRig h{100, ModelRig::Start::Shown};
    QueueList list{*h.model};
    DenoiseEngine &engine() { return h.model->engine(); }
    // The list itself is never shown in this fixture, so isVisible() would be false for every
    // child. isVisibleTo() asks whether the widget would appear if the list were shown.
    bool shown(QWidget *w) { return w->isVisibleTo(&list); }
    // Copies the queue, changes one status and publishes the whole list again, as an engine update
    // would. The other fields of the job stay as they were, and `i` must be a valid index because
    // nothing checks it here.
    void setStatus(int i, S status) {
        QList<QueueItem> q = engine().queue();
        q[i].status = status;
        engine().setQueue(q);
    }
};

// Once "Add to Queue" has cleared the workspace, the waiting clips and Start
// Queue are under the drop zone; with a clip loaded they are in its panel.
TEST(QueueList, WaitingClipsStayInReachWithoutAClip) {
    App app;
    ModelRig h{100, ModelRig::Start::Shown};
    // The waiting clips live in the real model's engine, while the screen choice comes from the
    // fake's fields. Those fields are plain values that the view is told about by publish().
    FakeSession session;
    session.model = h.model.get();
    session.hub = false;
    SessionView view(&session);
    view.resize(960, 700);
    view.show();
    h.model->engine().setQueue(
        {queueJob("A001.mov", S::pending()), queueJob("A002.mov", S::pending())});
    session.queueVisible = true;
    session.state = EngineState::idle();
    session.publish();
    MainArea *area = view.mainArea();
    ASSERT_EQ(area->screen(), MainArea::Screen::DropZone);
    QueueList *list = view.queueList();
    ASSERT_TRUE(testkit::wait_until([&] { return list->isVisible(); }));
    EXPECT_TRUE(area->dropQueueVisible());
    EXPECT_EQ(list->title(), "Queue (2)");
    EXPECT_TRUE(list->startButton()->isVisible());
    // A widget can report itself visible and still lie outside the window. Mapping the button's
    // rectangle into the view's coordinates proves that it can really be reached at 960 by 700.
    const QRect r(list->startButton()->mapTo(&view, QPoint(0, 0)), list->startButton()->size());
    EXPECT_TRUE(view.rect().contains(r));
    QTest::mouseClick(list->startButton(), Qt::LeftButton);
    EXPECT_TRUE(h.model->engine().isQueueRunning());

    // A clip loaded: the list is back in the clip's panel.
    session.input = QUrl::fromLocalFile(h.clip("B001.mov"));
    session.state = EngineState::ready();
    session.publish();
    EXPECT_FALSE(area->dropQueueVisible());
    // `list` is still the pointer fetched under the drop zone, so this also checks that the one
    // list widget serves both places and isn't replaced by a second one.
    ASSERT_TRUE(testkit::wait_until([&] { return list->isVisible(); }));
    EXPECT_TRUE(area->queueVisible());
}

TEST(QueueList, EveryStatusHasItsRow) {
    Queue t;
    // Only the first job gets a frame range, 0 to 120, so it alone may carry a badge. The two done
    // jobs differ only in their note, which turns the check mark into a warning triangle.
    t.engine().setQueue(
        {queueJob("A001.mov", S::pending(), 0, 120),
         queueJob("A002.mov", S::processing(0, 0, 0, kDash, 0)), queueJob("A003.mov", S::done()),
         queueJob("A004.mov", S::failed("Cancelled.")), queueJob("A005.mov", S::done(kReplaced))});
    EXPECT_EQ(t.list.title(), "Queue (5)");
    const QList<QueueRow *> rows = t.list.rows();
    ASSERT_EQ(rows.size(), 5);
    // One entry per job, in queue order. The running row has a spinner and therefore no icon name,
    // and only the pending row offers its trash button.
    struct Expect {
        QString icon;
        bool spinning;
        QString status;
        QString badge;
        bool trash;
    } expect[] = {
        {"clock", false, "Waiting...", QString::fromUtf8("[0\u2013120]"), true},
        {"", true, "Frame 0/0 " + kDash + " " + kDash, "", false},
        {"checkmark.circle.fill", false, QString::fromUtf8("Complete \u2192 out_A003.mov"), "",
         false},
        {"xmark.circle.fill", false, "Cancelled.", "", false},
        {"exclamationmark.triangle.fill", false, kReplaced, "", false},
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rows[i]->fileName(), QString("A00%1.mov").arg(i + 1));
        EXPECT_EQ(rows[i]->iconName(), expect[i].icon) << i;
        EXPECT_EQ(rows[i]->spinning(), expect[i].spinning) << i;
        EXPECT_EQ(rows[i]->statusLine(), expect[i].status) << i;
        EXPECT_EQ(rows[i]->rangeBadge(), expect[i].badge) << i;
        EXPECT_EQ(rows[i]->trashButton()->isVisibleTo(rows[i]), expect[i].trash) << i;
    }

    // Progress updates the running row in place.
    t.setStatus(1, S::processing(0.05, 12, 240, "45s remaining", 8.26));
    // The update must reuse the row widget. This has to be an ASSERT, since the lines below read
    // through the old pointer, which could dangle if the rows had been rebuilt.
    ASSERT_EQ(t.list.rows()[1], rows[1]);
    EXPECT_EQ(rows[1]->statusLine(),
              QString::fromUtf8("Frame 12/240 \u00b7 8.3 fps \u2014 45s remaining"));
    t.setStatus(1, S::processing(0.05, 12, 240, "calculating...", 0.01));
    // At 0.01 frames per second one decimal would read "0.0 fps", so the speed and its middle dot
    // are left out altogether.
    EXPECT_EQ(rows[1]->statusLine(), QString::fromUtf8("Frame 12/240 \u2014 calculating..."));
}

TEST(QueueList, HeaderActionsAndStartQueueWaitsForTheCancelledJob) {
    Queue t;
    t.engine().setQueue({queueJob("A.mov", S::pending()), queueJob("B.mov", S::pending()),
                         queueJob("C.mov", S::pending())});
    EXPECT_TRUE(t.shown(t.list.startButton()));
    EXPECT_TRUE(t.shown(t.list.clearButton()));
    EXPECT_FALSE(t.shown(t.list.cancelAllButton()));

    QTest::mouseClick(t.list.startButton(), Qt::LeftButton);
    EXPECT_TRUE(t.engine().isQueueRunning());
    // The rig counts the request to run the queue. The test then plays the job's progress itself
    // through setStatus().
    EXPECT_EQ(t.h.actions.sequentialRuns, 1);
    t.setStatus(0, S::processing(0.1, 1, 10, "calculating...", 1));
    EXPECT_TRUE(t.shown(t.list.cancelAllButton()));
    EXPECT_FALSE(t.shown(t.list.startButton()));
    EXPECT_FALSE(t.shown(t.list.clearButton()));

    // A pending row can be removed while the run goes on.
    QueueRow *third = t.list.rows()[2];
    ASSERT_TRUE(third->trashButton()->isVisibleTo(third));
    // The click removes the job and its row, so `third` must not be used after this line.
    QTest::mouseClick(third->trashButton(), Qt::LeftButton);
    ASSERT_EQ(t.engine().queue().size(), 2);
    EXPECT_EQ(t.list.rows().size(), 2);

    QTest::mouseClick(t.list.cancelAllButton(), Qt::LeftButton);
    EXPECT_EQ(t.h.actions.queueCancels, 1);
    // The run is over at once, yet the first job still has its processing status. That leftover
    // status is what keeps Start Queue hidden until the job reports an end.
    EXPECT_FALSE(t.engine().isQueueRunning());
    EXPECT_TRUE(t.shown(t.list.clearButton()));
    EXPECT_FALSE(t.shown(t.list.startButton())) << "the cancelled job has not returned yet";
    t.setStatus(0, S::failed("Cancelled."));
    EXPECT_TRUE(t.shown(t.list.startButton()));
    // Cancelling touched only the running job; the one behind it is still pending, which is why
    // Start Queue has something to offer.
    EXPECT_EQ(t.list.rows()[1]->statusLine(), "Waiting...");

    QTest::mouseClick(t.list.clearButton(), Qt::LeftButton);
    EXPECT_TRUE(t.engine().queue().isEmpty());
    EXPECT_EQ(t.list.title(), "Queue (0)");
    EXPECT_TRUE(t.list.rows().isEmpty());
    EXPECT_FALSE(t.shown(t.list.startButton()));
}

// Answers the folder chooser with a prepared folder (empty: dismissed).
class FolderDialogs : public ui::Dialogs {
  public:
    QString answer;
    // Answers before returning, so the panel has already reacted when the simulated click comes
    // back and the tests need no waiting.
    void chooseFolder(QWidget *, const QString &, std::function<void(QString)> chosen) override {
        chosen(answer);
    }
};

TEST(WatchFolderPanel, ChooseCarriesTheSettingsOfThatMomentAndStopClears) {
    App app;
    ModelRig h{100, ModelRig::Start::Shown};
    FolderDialogs dialogs;
    WatchFolderPanel panel(*h.model, dialogs);
    panel.resize(400, 120);
    panel.show();
    EXPECT_EQ(panel.button()->text(), "Choose Folder...");
    EXPECT_EQ(panel.note(), "Monitor a folder for new RAW files and auto-queue them.");

    QTest::mouseClick(panel.button(), Qt::LeftButton);  // dismissed
    EXPECT_TRUE(h.actions.watches.empty());
    EXPECT_EQ(panel.button()->text(), "Choose Folder...");

    dialogs.answer = h.root + "/incoming_from_the_camera_cart_card_A_day_two_of_the_shoot";
    QTest::mouseClick(panel.button(), Qt::LeftButton);
    // Each watch request is recorded in order. The first one must carry the folder together with
    // the denoise settings in force at the click.
    ASSERT_EQ(h.actions.watches.size(), 1u);
    EXPECT_EQ(h.actions.watches[0].folder, dialogs.answer);
    EXPECT_EQ(h.actions.watches[0].window, 15);
    EXPECT_FLOAT_EQ(h.actions.watches[0].strength, 1.5f);
    EXPECT_FLOAT_EQ(h.actions.watches[0].spatial, 0.0f);
    EXPECT_EQ(panel.button()->text(), "Stop");
    EXPECT_EQ(panel.folderName(), "incoming_from_the_camera_cart_card_A_day_two_of_the_shoot");
    EXPECT_EQ(panel.note(), "New RAW files will be auto-queued with current settings.");
    // A long name keeps its beginning and end.
    auto *label = panel.findChild<ui::ElidedLabel *>();
    ASSERT_TRUE(label);
    panel.resize(260, 120);
    // Lets the resize and layout events reach the label, so that the shortened text is worked out
    // for the new width before it is read.
    QCoreApplication::processEvents();
    const QString shown = label->shownText();
    EXPECT_TRUE(shown.startsWith("incoming") && shown.endsWith("shoot") &&
                shown.contains(QChar(0x2026)))
        << shown.toStdString();

    QTest::mouseClick(panel.button(), Qt::LeftButton);
    // Stopping goes through the same action as starting: a second request, this time without a
    // folder. Its window of 9 and strength of 1.0 differ from the 15 and 1.5 sent at the start.
    ASSERT_EQ(h.actions.watches.size(), 2u);
    EXPECT_FALSE(h.actions.watches[1].folder);
    EXPECT_EQ(h.actions.watches[1].window, 9);
    EXPECT_FLOAT_EQ(h.actions.watches[1].strength, 1.0f);
    EXPECT_EQ(panel.button()->text(), "Choose Folder...");
    EXPECT_TRUE(panel.folderName().isEmpty());
}

TEST(ProgressDisplay, TextsFollowTheEnginesPayload) {
    App app;
    ProcessingScreen screen;
    // The first five fields are fed to the screen and the next four are the texts expected back.
    // `eta` is both input and expectation, except in the waiting case.
    struct Case {
        double progress;
        int frame, total;
        QString eta;
        double fps;
        QString percent, access, speed, caption;
        bool waiting = false;
    } cases[] = {
        {0, 0, 0, kDash, 0, "0%", "0 percent", "", "Starting..."},
        // Waiting for another job's use of the core: no estimate is true yet.
        {0, 0, 0, "", 0, "0%", "0 percent", "", "Waiting for another job to finish...", true},
        {0.05, 12, 240, "calculating...", 0.01, "5%", "5 percent", "", "Frame 12 of 240"},
        {0.999, 239, 240, "0s remaining", 0.2, "99%", "99 percent", "0.2 fps", "Frame 239 of 240"},
        {1.0, 240, 240, "0s remaining", 8.26, "100%", "100 percent", "8.3 fps", "Frame 240 of 240"},
    };
    for (const Case &c : cases) {
        // The waiting case passes "calculating..." but expects an empty estimate, which proves
        // that the screen suppresses the text itself.
        screen.setProgress(c.progress, c.frame, c.total, c.waiting ? "calculating..." : c.eta,
                           c.fps, c.waiting);
        // Percentages are cut, not rounded: 0.999 gives 99%, so 100% can't appear before the run
        // is complete.
        EXPECT_EQ(screen.percentText(), c.percent);
        EXPECT_EQ(screen.ring()->accessibleDescription(), c.access);
        EXPECT_EQ(screen.ring()->speedText(), c.speed);
        EXPECT_EQ(screen.frameCaption(), c.caption);
        EXPECT_EQ(screen.etaText(), c.eta);
        EXPECT_DOUBLE_EQ(screen.ring()->shownProgress(), c.progress) << "animations are off";
    }
}

// The clip's name is drawn whole however it reached the screen: set while
// the screen was shown, or while it waited hidden behind another one.
TEST(ProgressDisplay, ClipNameIsDrawnWhole) {
    App app;
    for (const bool hiddenFirst : {false, true}) {
        QWidget window;
        window.resize(700, 600);
        auto *screen = new ProcessingScreen(&window);
        screen->resize(window.size());
        window.show();
        if (hiddenFirst) screen->hide();
        screen->setClipName(QStringLiteral("sound_A001_C003"));
        screen->show();
        // Several passes, because handling one layout event can post another, and the drawn name
        // depends on the final width.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        EXPECT_EQ(screen->shownClipName(), "sound_A001_C003") << hiddenFirst;
    }
}

TEST(ProgressDisplay, ARealRunShowsItsClipAndElapsedTimeAndCancelEndsIt) {
    App app;
    ModelRig h{100, ModelRig::Start::Shown};
    ProcessingScreen screen;
    screen.bind(*h.model);
    h.core.frames = 50;
    // Holds the job inside the core at frame 3 of 50, so it can't finish while the test reads the
    // texts and presses Cancel.
    h.core.pauseAtFrame = 3;
    h.loadReady(h.clip("A001_C002.mov"));
    h.model->engine().setQueue({queueJob("queued.mov", S::pending())});
    EXPECT_TRUE(screen.elapsedText().isEmpty());
    h.model->startDenoise();
    ASSERT_TRUE(h.model->engine().state().is(EngineState::Kind::Processing));
    EXPECT_EQ(screen.clipName(), "A001_C002");
    EXPECT_EQ(screen.elapsedText(), "0s elapsed");
    // The rig's clock moves by hand and the tick is called directly, so 65 seconds become "1m 5s"
    // without any waiting.
    h.clock += 65;
    h.model->elapsedTick();
    EXPECT_EQ(screen.elapsedText(), "1m 5s elapsed");

    // Cancel raises only the running job's flag: it ends cancelled, the
    // queued job stays pending and nothing else runs. The job is in the core
    // first: a job cancelled while it waits for a thread never starts.
    ASSERT_TRUE(testkit::wait_until([&] { return h.core.runsStarted() == 1; }));
    QObject::connect(&screen, &ProcessingScreen::cancelClicked, h.model.get(),
                     &SessionModel::cancelProcessing);
    QTest::mouseClick(screen.cancelButton(), Qt::LeftButton);
    // Released only after the click, so the cancel flag is already up when the core goes on from
    // its pause.
    h.core.release();
    ASSERT_TRUE(testkit::wait_until(
        [&] { return h.model->engine().state().is(EngineState::Kind::Cancelled); }));
    EXPECT_EQ(h.core.runsStarted(), 1);
    EXPECT_TRUE(h.model->engine().queue()[0].status.is(QueueItemStatus::Kind::Pending));
}

TEST(CompletionView, PillsActionsAndCheckmark) {
    App app;
    ModelRig h{100, ModelRig::Start::Shown};
    CompletionScreen view;
    view.bind(*h.model, &h.feedback);
    const QString out = h.root + "/Movies/A001_denoised.mov";
    {
        // The inner block closes the file at its end, so all 1500 bytes are on disk before
        // setOutput() looks at the size. They show as "2 KB", rounded up.
        QFile f(out);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(1500, 'x'));
    }
    view.setOutput(out);
    EXPECT_EQ(view.outputName(), "A001_denoised.mov");
    EXPECT_EQ(view.pills(), QStringList{"2 KB"});
    view.setStats(ProcessingStats{12000, 23.976, 3725});
    // 3725 seconds are 62 minutes and 5 seconds; minutes don't roll over into hours. The rate
    // 23.976 is rounded to one decimal, 24.0.
    EXPECT_EQ(view.pills(), (QStringList{"2 KB", "12000 frames", "24.0 fps", "62m 5s"}));
    view.setOutput(h.root + "/Movies/gone.mov");
    EXPECT_EQ(view.pills(), (QStringList{"12000 frames", "24.0 fps", "62m 5s"}))
        << "no size for a missing file";
    view.setOutput(out);

    QTest::mouseClick(view.revealButton(), Qt::LeftButton);
    QTest::mouseClick(view.copyButton(), Qt::LeftButton);
    // A single event after two clicks: copying only fills the clipboard and reveals nothing.
    EXPECT_EQ(h.feedback.events, QStringList{"reveal:" + out});
    EXPECT_EQ(QGuiApplication::clipboard()->text(), out);

    // The check mark comes with the finish and goes with Denoise Another;
    // the preference reveals the output by itself.
    EXPECT_FALSE(view.checkmarkShown());
    h.prefs->setAutoRevealInFinder(true);
    h.model->handleFinish(out);
    EXPECT_TRUE(view.checkmarkShown());
    EXPECT_DOUBLE_EQ(view.checkmarkScale(), 1.0);
    // The second entry comes from the finish alone, as no button was pressed in between.
    EXPECT_EQ(h.feedback.events, (QStringList{"reveal:" + out, "reveal:" + out}));

    // Nothing on the desktop can show a file: the button says so (the
    // session view tells where the file is); the automatic reveal stays quiet.
    QSignalSpy failed(&view, &CompletionScreen::revealFailed);
    h.feedback.canReveal = false;
    QTest::mouseClick(view.revealButton(), Qt::LeftButton);
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(), out);
    // Automatic reveal is still switched on here, so this finish tries to show the file and fails,
    // but the signal count must stay at the one from the button.
    h.model->handleFinish(out);
    EXPECT_EQ(failed.count(), 1);

    h.model->denoiseAnother();
    EXPECT_FALSE(view.checkmarkShown());
}

}  // namespace
