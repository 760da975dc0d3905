// The program's main window: the menu bar over the session tabs. The menus
// act on the selected tab's session; their enabled states follow that
// session's action flags whenever they or the selection change.
#pragma once

#include <QMainWindow>
#include <functional>

#include "app/shell/TabContainer.h"

class QAction;
class QStackedWidget;
class SplashView;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void()> openSettings;
        std::function<void()> checkForUpdates;
        std::function<void()> about;
    };

    MainWindow(TabContainer::Deps deps, Hooks hooks, QWidget *parent = nullptr);
    ~MainWindow() override;

    TabContainer *tabs() const { return tabs_; }
    // The menu commands by their titles ("New Tab", "Denoise", ...).
    QAction *action(const QString &title) const;

    // Re-reads the selected session's flags into the menus.
    void refreshActions();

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

private:
    QAction *add(QMenu *menu, const QString &title, const QKeySequence &keys, std::function<void()> run);

    void revealTabs(bool fade);

    Hooks hooks_;
    QStackedWidget *root_;
    TabContainer *tabs_;
    SplashView *splash_ = nullptr;
    bool tabsShown_ = false;
    QList<QAction *> actions_;
};
