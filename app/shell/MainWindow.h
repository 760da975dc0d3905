// The program's main window: the menu bar over the session tabs. The menus
// act on the selected tab's session; their enabled states follow that
// session's action flags whenever they or the selection change. The window
// takes clip files dropped anywhere on it, lists the clips opened lately,
// shows the selected tab's run progress in its title, and is placed where it
// was left (or, the first time, at its natural size on the screen).
#pragma once

#include <QMainWindow>
#include <functional>

#include "app/shell/TabContainer.h"

class QAction;
class QMenu;
class QStackedWidget;
class SessionModel;
class SplashView;
class WindowState;

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    struct Hooks {
        std::function<void()> openSettings;
        std::function<void()> checkForUpdates;
        std::function<void()> about;
        // Where the geometry and recent files are kept; null: nowhere.
        WindowState *state = nullptr;
    };

    MainWindow(TabContainer::Deps deps, Hooks hooks, QWidget *parent = nullptr);
    ~MainWindow() override;

    TabContainer *tabs() const { return tabs_; }
    // The menu commands by their titles ("New Tab", "Denoise", ...).
    QAction *action(const QString &title) const;

    // Re-reads the selected session's flags into the menus.
    void refreshActions();
    // "Calmgrain", with the selected tab's run progress ahead of it while a
    // run or a queue job works: "42% · A001.mov — Calmgrain".
    void refreshTitle();
    static QString titleFor(const SessionModel *session);

    // Sizes and places the window before it is first shown: as it was left,
    // else at its natural size on the screen it opens on (shrunk to fit).
    void placeOnScreen();
    void saveGeometryState();
    // File > Open Recent as it now reads (titles; the last is "Clear Menu").
    QMenu *recentMenu() const { return recent_; }
    void rebuildRecentMenu();

    // The window's content at start: the splash in front of the tabs; once
    // its sequence has run, the tabs fade in and are set up (the recovery
    // offer), then tabsShown follows.
    void startWithSplash();
    // The tabs at once, set up, as after the splash.
    void startWithoutSplash();
    SplashView *splash() const { return splash_; }
    bool tabsShownYet() const { return tabsShown_; }

  signals:
    void tabsShown();

  protected:
    // Quitting while sessions denoise asks first: their runs would end.
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

  private:
    QAction *add(QMenu *menu, const QString &title, const QKeySequence &keys,
                 std::function<void()> run);

    void revealTabs(bool fade);

    Hooks hooks_;
    QStackedWidget *root_;
    TabContainer *tabs_;
    SplashView *splash_ = nullptr;
    bool tabsShown_ = false;
    QList<QAction *> actions_;
    QMenu *recent_ = nullptr;
    bool quitConfirmed_ = false;
};
