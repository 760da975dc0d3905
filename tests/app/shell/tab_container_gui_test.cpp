#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/engine/Preferences.h"
#include "app/engine/VersionInfo.h"
#include "app/shell/FirstRunSequencer.h"
#include "app/shell/MainWindow.h"
#include "app/shell/ModelSession.h"
#include "app/shell/SessionPersistenceManager.h"
#include "app/shell/ShellApp.h"
#include "app/shell/TabContainer.h"
#include "app/shell/WindowState.h"
#include "app/ui/Dialogs.h"
#include "app/ui/ToolButton.h"
#include "app/workspace/SessionToolbar.h"
#include "app/workspace/SessionView.h"
#include "app/workspace/hub/FormatHubView.h"
#include "app/workspace/sidebar/ActionButtons.h"
#include "app/workspace/sidebar/SettingsSidebar.h"
#include "tests/app/ui/gui_app.h"
#include "tests/fixtures/app/FakeCore.h"
#include "tests/fixtures/app/FakeEngineActions.h"
#include "tests/fixtures/app/qt_app.h"

namespace {

// Records alerts instead of showing them; a test presses their buttons.
class ScriptedDialogs : public ui::Dialogs {
  public:
    struct Shown {
        ui::Alert alert;
        std::function<void(int)> closed;
    };
    std::vector<Shown> alerts;
    void showAlert(QWidget *, const ui::Alert &a, std::function<void(int)> closed) override {
        alerts.push_back({a, std::move(closed)});
    }
    bool alertOpen() const override { return false; }
    void press(int index) { alerts.back().closed(index); }
};

SessionSnapshot snapshot(const char *id, const char *label, const char *hex, int hour) {
    SessionSnapshot s;
    s.id = id;
    s.label = label;
    s.formatColorHex = hex;
    s.presetName = "Custom";
    s.strength = 1.5f;
    s.windowSize = 15;
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 5;
    tm.tm_mday = 1;
    tm.tm_hour = hour;
    s.timestamp = std::chrono::system_clock::from_time_t(timegm(&tm));
    return s;
}

struct Fixture {
    struct App {
        App() { guiApp(); }
    } app;
    QTemporaryDir dir;
    Preferences prefs{dir.filePath("prefs.ini")};
    SessionPersistenceManager store{dir.filePath("Sessions")};
    ScriptedDialogs dialogs;
    testkit::FakeCore core;
    std::unique_ptr<TabContainer> tabs;

    TabContainer::Deps deps() {
        TabContainer::Deps d;
        d.store = &store;
        d.dialogs = &dialogs;
        d.sessionDeps = [this] {
            SessionModel::Deps s;
            s.engineServices.preferences = &prefs;
            s.engineServices.core = core.api();
            s.preferences = &prefs;
            s.moviesDir = dir.path();
            return s;
        };
        return d;
    }
    // An empty file the fake core reads as a clip.
    QString clip(const QString &name) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        return f.fileName();
    }
    void make() {
        tabs = std::make_unique<TabContainer>(deps());
        tabs->show();
        tabs->setUp();
    }
    QStringList files() const { return QDir(store.sessionsDir()).entryList(QDir::Files); }
};

}  // namespace

TEST(TabContainer, SingleTabHasNoCloseAndNewTabsAreAppendedAndSelected) {
    Fixture f;
    f.make();
    ASSERT_EQ(f.tabs->sessionIds().size(), 1);
    const QString first = f.tabs->sessionIds()[0];
    EXPECT_EQ(f.tabs->selectedSessionId(), first);
    EXPECT_EQ(f.tabs->closeButton(first), nullptr);
    f.tabs->closeSelectedSession();
    f.tabs->closeSession(first);
    EXPECT_EQ(f.tabs->sessionIds(), QStringList{first});
    EXPECT_TRUE(f.dialogs.alerts.empty());  // no snapshot: no recovery offer

    f.tabs->tabActions().newTab();
    f.tabs->tabActions().newTab();
    const QStringList ids = f.tabs->sessionIds();
    ASSERT_EQ(ids.size(), 3);
    EXPECT_EQ(f.tabs->selectedSessionId(), ids[2]);
    for (const QString &id : ids) {
        EXPECT_EQ(f.tabs->session(id)->label, "New Session");
        EXPECT_NE(f.tabs->closeButton(id), nullptr);
    }
}

// Closing the selected tab selects the leftmost; closing another keeps the
// selection; the closed tab's snapshot file goes.
TEST(TabContainer, CloseSelectionRules) {
    Fixture f;
    f.make();
    f.tabs->newSession();
    f.tabs->newSession();
    QStringList ids = f.tabs->sessionIds();
    f.store.save(snapshot(ids[2].toUtf8().constData(), "x", "FF0000", 10));
    f.tabs->tabActions().closeTab();  // the third, selected
    EXPECT_EQ(f.tabs->sessionIds(), (QStringList{ids[0], ids[1]}));
    EXPECT_EQ(f.tabs->selectedSessionId(), ids[0]);
    EXPECT_FALSE(f.files().contains(ids[2] + ".json"));

    f.tabs->newSession();
    ids = f.tabs->sessionIds();
    f.tabs->closeButton(ids[0])->click();  // not selected
    EXPECT_EQ(f.tabs->selectedSessionId(), ids[2]);
    EXPECT_EQ(f.tabs->sessionIds().size(), 2);

    // A late report from the closed tab changes nothing.
    f.tabs->updateTab(ids[0], "late.mov", RgbColor{1, 0, 0});
    f.tabs->updateTab(ids[1], "A001.mov", RgbColor{0, 1, 0});
    EXPECT_EQ(f.tabs->session(ids[1])->label, "A001.mov");
    EXPECT_EQ(f.tabs->session(ids[2])->label, "New Session");
}

// Recovered tabs come back in the order they stood (however recently each
// was saved); snapshots that do not say where their tab stood follow, newest
// first.
TEST(TabContainer, RecoverKeepsTheTabOrderWithNewIdsAndEmptiesTheFolder) {
    Fixture f;
    SessionSnapshot twelve =
        snapshot("22222222-2222-2222-2222-222222222222", "twelve.mov", "ABCDEF", 12);
    twelve.tabOrder = 1;
    SessionSnapshot eleven =
        snapshot("33333333-3333-3333-3333-333333333333", "eleven.mov", "ABCD", 11);
    eleven.tabOrder = 0;
    f.store.save(snapshot("11111111-1111-1111-1111-111111111111", "ten.mov", "#112233", 10));
    f.store.save(twelve);
    f.store.save(eleven);
    f.make();
    ASSERT_EQ(f.dialogs.alerts.size(), 1u);
    EXPECT_EQ(f.dialogs.alerts[0].alert.title, "Recover Sessions?");
    EXPECT_EQ(f.dialogs.alerts[0].alert.message,
              "3 session(s) from a previous run were found. Would you like to restore them?");
    EXPECT_TRUE(f.tabs->recoveryPending());
    f.dialogs.press(0);
    EXPECT_FALSE(f.tabs->recoveryPending());
    const QStringList ids = f.tabs->sessionIds();
    ASSERT_EQ(ids.size(), 3);
    QStringList labels;
    for (const QString &id : ids) {
        labels << f.tabs->session(id)->label;
        EXPECT_FALSE(id.startsWith("1111") || id.startsWith("2222") || id.startsWith("3333"));
    }
    EXPECT_EQ(labels, (QStringList{"eleven.mov", "twelve.mov", "ten.mov"}));
    EXPECT_EQ(f.tabs->selectedSessionId(), ids[0]);
    EXPECT_TRUE(f.tabs->session(ids[0])->pendingRestore.has_value());
    EXPECT_EQ(f.tabs->session(ids[0])->formatColor, std::nullopt);  // four digits
    ASSERT_TRUE(f.tabs->session(ids[2])->formatColor.has_value());
    EXPECT_NEAR(f.tabs->session(ids[2])->formatColor->red, 0x11 / 255.0, 1e-9);
    EXPECT_TRUE(f.files().isEmpty());
}

// A normal quit drops the open tabs' snapshots (so nothing is offered at the
// next start) but keeps an earlier run's that were not answered yet; an end
// without it keeps them all.
TEST(TabContainer, NormalQuitForgetsTheOpenTabsSnapshots) {
    Fixture f;
    f.store.save(snapshot("11111111-1111-1111-1111-111111111111", "earlier.mov", "FF0000", 10));
    f.make();
    ASSERT_TRUE(f.tabs->recoveryPending());
    f.tabs->newSession();
    const QStringList ids = f.tabs->sessionIds();
    for (const QString &id : ids)
        f.store.save(snapshot(id.toUtf8().constData(), "open.mov", "FF0000", 11));
    ASSERT_EQ(f.files().size(), 3);
    f.tabs.reset();  // ended without a quit
    EXPECT_EQ(f.files().size(), 3);

    f.make();
    f.tabs->newSession();
    for (const QString &id : f.tabs->sessionIds())
        f.store.save(snapshot(id.toUtf8().constData(), "open.mov", "FF0000", 12));
    f.tabs->forgetSnapshots();
    EXPECT_EQ(f.files().size(), 3);  // the unanswered offer's three
    for (const QString &id : f.tabs->sessionIds()) EXPECT_FALSE(f.files().contains(id + ".json"));
}

TEST(TabContainer, DiscardKeepsTabsAndDeletesEverySnapshot) {
    Fixture f;
    f.store.save(snapshot("11111111-1111-1111-1111-111111111111", "a.mov", "FF0000", 10));
    f.make();
    const QStringList before = f.tabs->sessionIds();
    // One written by the first tab while the alert is up goes as well.
    f.store.save(snapshot(before[0].toUtf8().constData(), "New Session", "808080", 11));
    // Discarding takes its own click: it is never the key's answer.
    ASSERT_EQ(f.dialogs.alerts.back().alert.buttons.size(), 2);
    EXPECT_EQ(f.dialogs.alerts.back().alert.buttons[0].role, ui::AlertButton::Role::Default);
    EXPECT_EQ(f.dialogs.alerts.back().alert.buttons[1].role, ui::AlertButton::Role::Destructive);
    f.dialogs.press(1);
    EXPECT_EQ(f.tabs->sessionIds(), before);
    EXPECT_TRUE(f.files().isEmpty());
}

// An offer closed without a button (the window manager's close) keeps the
// sessions.
TEST(TabContainer, RecoveryClosedWithoutAnswerRecovers) {
    Fixture f;
    f.store.save(snapshot("11111111-1111-1111-1111-111111111111", "a.mov", "FF0000", 10));
    f.make();
    f.dialogs.press(-1);
    ASSERT_EQ(f.tabs->sessionIds().size(), 1);
    EXPECT_EQ(f.tabs->session(f.tabs->sessionIds()[0])->label, "a.mov");
}

// A tab with a job under way asks first; Cancel keeps it working, Close
// cancels its jobs and closes it.
TEST(TabContainer, ClosingABusyTabAsksAndCancelsItsJobs) {
    Fixture f;
    f.make();
    f.tabs->newSession();
    const QString busy = f.tabs->sessionIds()[1];
    std::atomic<bool> started{false};
    std::atomic<bool> sawCancel{false};
    f.tabs->port(busy)->model().engine().startJob([&](ProgressState &p) {
        started = true;
        for (int i = 0; i < 6000 && !p.cancel.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sawCancel = p.cancel.load() != 0;
        return 0;
    });
    // Working, not waiting for a place (a job cancelled then never starts).
    for (int i = 0; i < 2000 && !started.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(started.load());
    ASSERT_TRUE(f.tabs->isBusy(busy));
    f.tabs->tabActions().closeTab();
    ASSERT_EQ(f.dialogs.alerts.size(), 1u);
    EXPECT_EQ(f.dialogs.alerts[0].alert.title, "Close Tab?");
    EXPECT_EQ(f.dialogs.alerts[0].alert.message,
              "This session may still be processing. Close it anyway?");
    f.dialogs.press(1);
    EXPECT_EQ(f.tabs->sessionIds().size(), 2);
    EXPECT_FALSE(sawCancel.load());
    f.tabs->tabActions().closeTab();
    f.dialogs.press(0);
    EXPECT_EQ(f.tabs->sessionIds().size(), 1);
    EXPECT_TRUE(sawCancel.load());  // the engine joined its worker on the way out
}

TEST(MainWindow, MenusFollowTheSelectedSession) {
    Fixture f;
    MainWindow w(f.deps(), {});
    w.tabs()->setUp();
    for (const char *t : {"Denoise", "Add to Queue", "Generate Preview", "Cancel"})
        EXPECT_FALSE(w.action(t)->isEnabled()) << t;
    EXPECT_TRUE(w.action("Open…")->isEnabled());
    EXPECT_EQ(w.action("Denoise")->shortcut(), QKeySequence("Ctrl+D"));
    EXPECT_EQ(w.action("Add to Queue")->shortcut(), QKeySequence("Ctrl+Shift+D"));
    w.action("New Tab")->trigger();
    EXPECT_EQ(w.tabs()->sessionIds().size(), 2);
    w.action("Close Tab")->trigger();
    EXPECT_EQ(w.tabs()->sessionIds().size(), 1);
    w.action("Open…")->trigger();
    EXPECT_TRUE(w.tabs()->selectedPort()->showingFilePicker());

    // While a clip is analysed the menu's Cancel stops the analysis, as the
    // analysing screen's own Cancel does, and keeps the clip.
    const QString clip = f.clip("an.mov");
    w.tabs()->openClip(clip);
    ModelSession *p = w.tabs()->selectedPort();
    ASSERT_TRUE(testkit::wait_until([&] { return p->run().is(EngineState::Kind::Ready); }, 20000));
    p->model().engine().setState(EngineState::analyzing(0.3));
    ASSERT_TRUE(w.action("Cancel")->isEnabled());
    w.action("Cancel")->trigger();
    EXPECT_TRUE(p->run().is(EngineState::Kind::Idle));
    EXPECT_EQ(p->model().inputPath(), clip);
    EXPECT_FALSE(w.action("Cancel")->isEnabled());
}

// With more tabs than the window is wide the strip scrolls: the selected tab
// and the new tab button stay in view.
TEST(TabContainer, StripScrollsToTheSelectedTab) {
    Fixture f;
    f.make();
    f.tabs->resize(860, 600);
    auto inView = [&](QWidget *w) {
        QCoreApplication::processEvents();
        const QRect r(w->mapTo(f.tabs.get(), QPoint(0, 0)), w->size());
        const QRect view(f.tabs->stripScrollArea()->viewport()->mapTo(f.tabs.get(), QPoint(0, 0)),
                         f.tabs->stripScrollArea()->viewport()->size());
        return w->isVisible() && r.width() > 20 && view.contains(r) && f.tabs->rect().contains(r);
    };
    ASSERT_TRUE(testkit::wait_until(
        [&] { return f.tabs->selectedTabItem() && inView(f.tabs->selectedTabItem()); }));
    for (int i = 1; i < 9; ++i) {
        f.tabs->newSession();
        f.tabs->updateTab(f.tabs->selectedSessionId(),
                          QString("A00%1_C003_0914XY_long_name.mov").arg(i), {});
    }
    ASSERT_EQ(f.tabs->sessionIds().size(), 9);
    EXPECT_TRUE(testkit::wait_until([&] { return inView(f.tabs->selectedTabItem()); }));
    EXPECT_TRUE(f.tabs->newTabButton()->isVisible());
    EXPECT_TRUE(
        f.tabs->rect().contains(QRect(f.tabs->newTabButton()->mapTo(f.tabs.get(), QPoint(0, 0)),
                                      f.tabs->newTabButton()->size())));
    // The first tab, chosen again, is scrolled back into view.
    f.tabs->selectSession(f.tabs->sessionIds().first());
    EXPECT_TRUE(testkit::wait_until([&] { return inView(f.tabs->selectedTabItem()); }));
}

// A clip handed to the window (a drop beside the drop zone, the command
// line, Open Recent) goes into the selected tab while it is free, else into
// a new tab; the hub makes way for it.
TEST(TabContainer, OpenedClipsTakeAFreeTabElseANewOne) {
    Fixture f;
    f.make();
    QStringList loaded;
    QObject::connect(f.tabs.get(), &TabContainer::clipLoaded,
                     [&](const QString &p) { loaded << p; });
    const QString a = f.clip("a.mov"), b = f.clip("b.mov");
    const QString first = f.tabs->selectedSessionId();
    ASSERT_TRUE(f.tabs->canTakeClip(first));
    ASSERT_TRUE(f.tabs->selectedPort()->showHub());
    f.tabs->openClip(a);
    EXPECT_EQ(f.tabs->sessionIds(), QStringList{first});
    EXPECT_FALSE(f.tabs->selectedPort()->showHub());
    EXPECT_EQ(f.tabs->selectedPort()->model().inputPath(), a);
    EXPECT_FALSE(f.tabs->canTakeClip(first));
    f.tabs->openClip(b);
    ASSERT_EQ(f.tabs->sessionIds().size(), 2);
    EXPECT_NE(f.tabs->selectedSessionId(), first);
    EXPECT_EQ(f.tabs->selectedPort()->model().inputPath(), b);
    EXPECT_EQ(f.tabs->port(first)->model().inputPath(), a) << "a loaded clip is never replaced";
    EXPECT_EQ(loaded, (QStringList{a, b}));

    // Clips opened together (the command line's) each take a tab of their
    // own while their probes are still out.
    const QString c = f.clip("c.mov"), d = f.clip("d.mov");
    f.tabs->openClips({c, d});
    ASSERT_EQ(f.tabs->sessionIds().size(), 4);
    ASSERT_TRUE(testkit::wait_until([&] { return loaded.size() == 4; }, 20000));
    EXPECT_EQ(f.tabs->port(f.tabs->sessionIds()[2])->model().inputPath(), c);
    EXPECT_EQ(f.tabs->port(f.tabs->sessionIds()[3])->model().inputPath(), d);
}

// The title carries the selected tab's run progress; the recent clips menu
// lists what was opened, newest first, and clears.
TEST(MainWindow, TitleProgressAndOpenRecent) {
    Fixture f;
    WindowState state(f.dir.filePath("window.ini"));
    MainWindow::Hooks hooks;
    hooks.state = &state;
    MainWindow w(f.deps(), hooks);
    w.tabs()->setUp();
    EXPECT_EQ(w.windowTitle(), "Calmgrain");
    EXPECT_FALSE(w.recentMenu()->menuAction()->isEnabled());

    const QString a = f.clip("a.mov"), b = f.clip("b&c.mov");
    w.tabs()->openClip(a);
    w.tabs()->openClip(b);
    w.rebuildRecentMenu();
    QStringList titles;
    for (QAction *act : w.recentMenu()->actions())
        if (!act->isSeparator()) titles << act->text();
    const QString folder = QFileInfo(a).absolutePath();
    EXPECT_EQ(titles, (QStringList{QString::fromUtf8("b&&c.mov \u2014 ") + folder,
                                   QString::fromUtf8("a.mov \u2014 ") + folder, "Clear Menu"}));
    EXPECT_EQ(state.recentFiles(), (QStringList{b, a}));

    DenoiseEngine &engine = w.tabs()->selectedPort()->model().engine();
    engine.setState(EngineState::processing(0.426, 10, 24, "calculating...", 2));
    EXPECT_EQ(w.windowTitle(), QString::fromUtf8("42% \u00b7 b&c.mov \u2014 Calmgrain"));
    engine.setState(EngineState::cancelled());
    EXPECT_EQ(w.windowTitle(), "Calmgrain");
    QueueItem job;
    job.inputURL = QUrl::fromLocalFile("/footage/q.mov");
    job.status = QueueItemStatus::processing(0.5, 5, 10, "5s remaining", 1);
    engine.setQueue({job});
    EXPECT_EQ(w.windowTitle(), QString::fromUtf8("50% \u00b7 q.mov \u2014 Calmgrain"));
    engine.setQueue({});

    // A recent clip opens in a new tab when the selected one holds a clip.
    w.recentMenu()->actions().at(1)->trigger();
    EXPECT_EQ(w.tabs()->sessionIds().size(), 3);
    EXPECT_EQ(w.tabs()->selectedPort()->model().inputPath(), a);
    w.recentMenu()->actions().last()->trigger();  // Clear Menu
    EXPECT_TRUE(state.recentFiles().isEmpty());
    EXPECT_FALSE(w.recentMenu()->menuAction()->isEnabled());
}

// The window shrinks to fit a 1280x720 screen (with a title bar and a
// desktop panel), grows without bound, and at its smallest the sidebar's
// action buttons are still on it: the settings above them scroll.
TEST(MainWindow, SmallestWindowFitsA1280x720ScreenWithTheActionsInReach) {
    Fixture f;
    MainWindow w(f.deps(), {});
    w.startWithoutSplash();
    const QSize least = w.minimumSizeHint().expandedTo(w.minimumSize());
    EXPECT_LE(least.width(), 1280 - 16);
    EXPECT_LE(least.height(), 720 - 80);
    EXPECT_GE(w.maximumWidth(), 3840);
    EXPECT_GE(w.maximumHeight(), 2160);
    w.show();
    w.resize(least);
    w.tabs()->openClip(f.clip("a.mov"));
    ModelSession *p = w.tabs()->selectedPort();
    ASSERT_TRUE(testkit::wait_until([&] { return p->run().is(EngineState::Kind::Ready); }, 20000));
    QCoreApplication::processEvents();
    SessionView *view = w.tabs()->view(w.tabs()->selectedSessionId());
    ASSERT_NE(view->settingsSidebar(), nullptr);
    for (QPushButton *b : {view->settingsSidebar()->actionButtons()->denoiseButton(),
                           view->settingsSidebar()->actionButtons()->addToQueueButton()}) {
        const QRect r(b->mapTo(&w, QPoint(0, 0)), b->size());
        EXPECT_TRUE(b->isVisible() && b->isEnabled()) << b->text().toStdString();
        EXPECT_TRUE(w.rect().contains(r)) << b->text().toStdString() << " at " << r.y() << "+"
                                          << r.height() << " in " << w.height();
    }
}

// Help > About: the program's mark, its version, what it does and the
// device it denoises on, not a warning sign over a bare version.
TEST(MainWindow, AboutTellsVersionPurposeAndDevice) {
    guiApp();
    const ui::Alert about = ShellApp::aboutAlert();
    EXPECT_EQ(about.title, "About Calmgrain");
    EXPECT_FALSE(about.picture.isNull());
    EXPECT_TRUE(about.message.startsWith("Version " + VersionInfo::shortVersion()))
        << about.message.toStdString();
    EXPECT_TRUE(about.message.contains("camera RAW video"));
    EXPECT_TRUE(about.message.contains("CPU compute device (")) << about.message.toStdString();
    EXPECT_FALSE(about.message.contains("GPU"));
}

// A clip dropped on the hub (or anywhere the drop zone is not) is taken.
TEST(MainWindow, ClipDroppedOnTheHubIsLoaded) {
    Fixture f;
    MainWindow w(f.deps(), {});
    w.resize(1000, 900);
    w.show();
    w.startWithoutSplash();
    SessionView *view = w.tabs()->view(w.tabs()->selectedSessionId());
    ASSERT_NE(view->hub(), nullptr);
    const QString a = f.clip("a.mov");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(a)});
    const QPoint at = view->hub()->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->hub(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->hub(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(w.tabs()->selectedPort()->model().inputPath(), a);
    EXPECT_FALSE(w.tabs()->selectedPort()->showHub());
    // Text is not a clip.
    QMimeData text;
    text.setText("hello");
    QDragEnterEvent refused(at, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &refused);
    EXPECT_FALSE(refused.isAccepted());
}

// Open and Quit while a run is under way ask first: "Keep Running" changes
// nothing; "Cancel Run" opens the chooser after cancelling, and the quit
// goes on once confirmed.
TEST(MainWindow, OpenAndQuitDuringARunAsk) {
    Fixture f;
    testkit::FakeCore core;
    FakeEngineActions actions;
    TabContainer::Deps d;
    d.store = &f.store;
    d.dialogs = &f.dialogs;
    d.sessionDeps = [&] {
        SessionModel::Deps s;
        s.engineServices.core = core.api();
        s.engineServices.preferences = &f.prefs;
        s.preferences = &f.prefs;
        s.makeEngine = actions.engineMaker();
        s.moviesDir = f.dir.filePath("Movies");
        return s;
    };
    MainWindow w(d, {});
    w.tabs()->setUp();
    w.show();
    ModelSession *session = w.tabs()->selectedPort();
    const QString clip = f.dir.filePath("clip.mov");
    QFile(clip).open(QIODevice::WriteOnly);
    core.setFormat(clip.toStdString(), 0);
    session->model().loadInput(clip);
    actions.finishAnalysis();
    core.hold();
    session->model().startDenoise();
    ASSERT_TRUE(core.waitForRunsStarted(1));
    ASSERT_EQ(w.tabs()->runningSessionCount(), 1);

    SessionView *view = w.tabs()->view(w.tabs()->selectedSessionId());
    auto asked = [&](const char *title) {
        return !f.dialogs.alerts.empty() && f.dialogs.alerts.back().alert.title == title;
    };
    // Quit: kept running, then confirmed.
    w.close();
    ASSERT_TRUE(asked("Quit While Denoising?"));
    EXPECT_EQ(f.dialogs.alerts.back().alert.buttons[1].text, "Keep Running");
    f.dialogs.press(1);
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(session->run().is(EngineState::Kind::Processing));
    // Open, from the toolbar and the menu: kept running, then cancelled.
    QTest::mouseClick(view->toolbar()->openButton(), Qt::LeftButton);
    ASSERT_TRUE(asked("Stop Denoising?"));
    f.dialogs.press(1);
    EXPECT_FALSE(session->showingFilePicker());
    EXPECT_TRUE(session->run().is(EngineState::Kind::Processing));
    f.dialogs.alerts.clear();
    w.action("Open…")->trigger();
    ASSERT_TRUE(asked("Stop Denoising?"));
    EXPECT_EQ(f.dialogs.alerts.back().alert.buttons[0].text, "Cancel Run");
    f.dialogs.press(0);
    EXPECT_TRUE(session->showingFilePicker());
    core.release();
    ASSERT_TRUE(
        testkit::wait_until([&] { return session->run().is(EngineState::Kind::Cancelled); }));

    // With nothing running the window closes at once.
    f.dialogs.alerts.clear();
    w.close();
    EXPECT_TRUE(f.dialogs.alerts.empty());
    EXPECT_FALSE(w.isVisible());
}

namespace {

// The recovery offer and a first-run sheet falling due together: the sheet
// waits for the offer's answer, then comes up.
TEST(TabContainer, FirstRunSheetWaitsForTheRecoveryAnswer) {
    Fixture f;
    f.store.save(snapshot("11111111-1111-1111-1111-111111111111", "a.mov", "FF0000", 10));
    f.make();
    ASSERT_TRUE(f.tabs->recoveryPending());
    std::vector<FirstRunSequencer::Sheet> shown;
    TabContainer *tabs = f.tabs.get();
    FirstRunSequencer seq(
        f.prefs, [&](FirstRunSequencer::Sheet s) { shown.push_back(s); },
        [tabs] { return tabs->recoveryPending(); });
    QObject::connect(tabs, &TabContainer::recoveryAnswered, &seq, &FirstRunSequencer::release);
    seq.splashFinished();
    ASSERT_TRUE(testkit::wait_until([&] { return seq.waiting().has_value(); }, 20000));
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(f.prefs.onboardingShown());  // not presented yet
    f.dialogs.press(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], FirstRunSequencer::Sheet::Onboarding);
    EXPECT_TRUE(f.prefs.onboardingShown());
}

}  // namespace
