// The program's main window: the menu bar over the session tabs. The menus
// act on the selected tab's session; their enabled states follow that
// session's action flags whenever they or the selection change.
#pragma once

#include <QMainWindow>
#include <functional>

#include "app/shell/TabContainer.h"

class QAction;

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

private:
    QAction *add(QMenu *menu, const QString &title, const QKeySequence &keys, std::function<void()> run);

    Hooks hooks_;
    TabContainer *tabs_;
    QList<QAction *> actions_;
};
