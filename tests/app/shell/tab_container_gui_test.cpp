#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/engine/Preferences.h"
#include "app/shell/FirstRunSequencer.h"
#include "app/shell/MainWindow.h"
#include "app/shell/ModelSession.h"
#include "app/shell/SessionPersistenceManager.h"
#include "app/shell/TabContainer.h"
#include "app/ui/Dialogs.h"
#include "tests/app/ui/gui_app.h"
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
    std::unique_ptr<TabContainer> tabs;

    void make() {
        TabContainer::Deps d;
        d.store = &store;
        d.dialogs = &dialogs;
        d.sessionDeps = [this] {
            SessionModel::Deps s;
            s.engineServices.preferences = &prefs;
            s.preferences = &prefs;
            return s;
        };
        tabs = std::make_unique<TabContainer>(d);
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
    f.dialogs.press(1);
    EXPECT_EQ(f.tabs->sessionIds(), before);
    EXPECT_TRUE(f.files().isEmpty());
}

// A tab with a job under way asks first; Cancel keeps it working, Close
// cancels its jobs and closes it.
TEST(TabContainer, ClosingABusyTabAsksAndCancelsItsJobs) {
    Fixture f;
    f.make();
    f.tabs->newSession();
    const QString busy = f.tabs->sessionIds()[1];
    std::atomic<bool> sawCancel{false};
    f.tabs->port(busy)->model().engine().startJob([&](ProgressState &p) {
        for (int i = 0; i < 6000 && !p.cancel.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sawCancel = p.cancel.load() != 0;
        return 0;
    });
    ASSERT_TRUE(f.tabs->isBusy(busy));
    f.tabs->tabActions().closeTab();
    ASSERT_EQ(f.dialogs.alerts.size(), 1u);
    EXPECT_EQ(f.dialogs.alerts[0].alert.title, "Close Tab?");
    EXPECT_EQ(f.dialogs.alerts[0].alert.message, "This session may still be processing. Close it anyway?");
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
    TabContainer::Deps d;
    d.store = &f.store;
    d.dialogs = &f.dialogs;
    d.sessionDeps = [&f] {
        SessionModel::Deps s;
        s.engineServices.preferences = &f.prefs;
        s.preferences = &f.prefs;
        return s;
    };
    MainWindow w(d, {});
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
