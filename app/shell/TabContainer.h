// The main window's content once the splash has gone: a strip of session
// tabs over the selected tab's session view. Every tab keeps its view, model
// and engine alive while hidden, so its jobs and timers go on. The container
// lists and deletes snapshot files; the sessions themselves save and apply
// them.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "app/workspace/model/SessionModel.h"

class QHBoxLayout;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class ModelSession;
class SessionView;
class SnapshotStore;
namespace ui {
class Dialogs;
}

// The tab hooks the New Tab and Close Tab commands run.
struct TabActions {
    std::function<void()> newTab;
    std::function<void()> closeTab;
};

class TabContainer : public QWidget {
    Q_OBJECT
  public:
    struct Deps {
        SnapshotStore *store = nullptr;
        // The services each new session is made with (store and onFileLoaded
        // are filled in by the container).
        std::function<SessionModel::Deps()> sessionDeps;
        ui::Dialogs *dialogs = nullptr;  // null: the real alerts
    };

    explicit TabContainer(Deps deps, QWidget *parent = nullptr);
    // Cancels every tab's jobs and joins them before the views go.
    ~TabContainer() override;

    // Selects the first tab, installs the tab hooks and offers recovery of
    // the snapshots the store holds.
    void setUp();
    void newSession();
    void selectSession(const QString &id);
    // Opens a clip the user handed the window (a drop outside a drop zone,
    // the command line, Open Recent): in the selected tab while it holds no
    // clip and runs nothing, else in a new tab, which is selected. A clip in
    // a tab is never replaced this way.
    void openClip(const QString &path);
    // Each clip into a tab of its own, probed in the background so that the
    // window stays usable while many load (the command line's clips).
    void openClips(const QStringList &paths);
    bool canTakeClip(const QString &id) const;
    // Menu's Close Tab: the selected tab, while there are two or more.
    void closeSelectedSession();
    // A close asked for by the user: a tab with work under way is closed
    // only after the "Close Tab?" alert is confirmed, and its jobs are
    // cancelled first.
    void requestClose(const QString &id);
    // Closes at once (two or more tabs): deletes the snapshot, drops the tab
    // and selects the leftmost tab if the closed one was selected.
    void closeSession(const QString &id);
    // A session's report of its loaded file; ignored for a closed tab.
    void updateTab(const QString &id, const QString &label, const std::optional<RgbColor> &color);
    void recoverSessions();
    void discardRecoveredSessions();

    // Cancels every tab's jobs and waits for them, at most timeoutMs per tab.
    void shutdownAll(int timeoutMs);
    // A normal quit: the open tabs' snapshots go, so recovery is offered
    // only after the program ended some other way. Snapshots of an earlier
    // run whose offer is still unanswered stay.
    void forgetSnapshots();

    // --- read ---
    QStringList sessionIds() const;
    QString selectedSessionId() const { return selected_; }
    const DenoisingSession *session(const QString &id) const;
    ModelSession *port(const QString &id) const;
    SessionView *view(const QString &id) const;
    ModelSession *selectedPort() const { return port(selected_); }
    bool isBusy(const QString &id) const;
    // Tabs with a run under way (a single run or queue jobs) that quitting
    // would end.
    int runningSessionCount() const;
    bool recoveryPending() const { return recoveryPending_; }
    const std::vector<SessionSnapshot> &recoveredSnapshots() const { return recovered_; }
    const TabActions &tabActions() const { return tabActions_; }
    ui::Dialogs &dialogs() const { return *dialogs_; }
    // The strip's close button of a tab (null with a single tab).
    QToolButton *closeButton(const QString &id) const;
    QToolButton *newTabButton() const { return newTabButton_; }
    // The scrolling part of the strip, and the selected tab's item in it.
    QScrollArea *stripScrollArea() const { return stripScroll_; }
    QWidget *selectedTabItem() const { return selectedItem_; }

  signals:
    void tabsChanged();
    // The selection changed, or the selected session's menu flags did.
    void actionsChanged();
    void recoveryAnswered();
    // A tab loaded a clip (by any road), for the list of recent files.
    void clipLoaded(const QString &path);
    // Something the selected session shows changed (its run's progress).
    void selectedSessionChanged();

  private:
    struct Tab {
        DenoisingSession session;
        ModelSession *port = nullptr;
        SessionView *view = nullptr;
    };

    Tab *find(const QString &id);
    const Tab *find(const QString &id) const;
    void addTab(DenoisingSession session);
    void destroyTab(Tab &tab, bool deleteSnapshot);
    void rebuildStrip();
    void fitStrip();
    void showSelectedTab();

  protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    Deps deps_;
    std::unique_ptr<ui::Dialogs> ownDialogs_;
    ui::Dialogs *dialogs_;
    std::vector<Tab> tabs_;
    QString selected_;
    std::vector<SessionSnapshot> recovered_;
    bool recoveryPending_ = false;
    std::int64_t nextOrder_ = 0;  // the next new tab's place
    TabActions tabActions_;
    QScrollArea *stripScroll_;
    QWidget *strip_;
    QHBoxLayout *stripLayout_;
    QToolButton *newTabButton_;
    QWidget *selectedItem_ = nullptr;
    QStackedWidget *stack_;
    std::vector<std::pair<QString, QToolButton *>> closeButtons_;
};
