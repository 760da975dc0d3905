// One session tab's view: the toolbar above an area (960 by 840 when it
// opens, following the window's size after that) that holds either the
// format hub or the workspace (a 300-point sidebar, a divider and the main
// area, which takes what the window gives). It is the one place where the session's fields reach
// the widgets and the widgets' events reach the session, and where the alerts and panels of the tab
// are attached.
#pragma once

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include "app/workspace/SessionPort.h"

class QStackedWidget;
class QVBoxLayout;
class FormatHubView;
class LoadedFileCard;
class MainArea;
class QueueList;
class SessionModel;
class SessionToolbar;
class SettingsSidebar;
class WatchFolderPanel;
namespace ui {
class Dialogs;
}

class SessionView : public QWidget {
    Q_OBJECT
  public:
    // `dialogs` may be null: the real alerts and panels are used.
    SessionView(SessionPort *session, ui::Dialogs *dialogs = nullptr, QWidget *parent = nullptr);
    ~SessionView() override;

    SessionToolbar *toolbar() const { return toolbar_; }
    MainArea *mainArea() const { return mainArea_; }
    FormatHubView *hub() const { return hub_; }
    LoadedFileCard *fileCard() const { return card_; }
    QWidget *sidebar() const { return sidebar_; }
    // Where the settings sections of the sidebar are placed, below the card.
    QVBoxLayout *sidebarSections() const { return sidebarSections_; }
    ui::Dialogs *dialogs() const { return dialogs_; }
    // The sections drawn straight from the session model; null when the
    // session has none.
    SettingsSidebar *settingsSidebar() const { return settings_; }
    QueueList *queueList() const { return queueList_; }
    WatchFolderPanel *watchPanel() const { return watchPanel_; }

    // The link of "Download SDK" (a setting of the implementation).
    static QUrl sdkDownloadURL();
    // The input chooser's file filters.
    static QStringList inputFilters();

    // Open (the toolbar's and the menu's): the input chooser, but while a
    // run is under way only after the user agreed to cancel it.
    void requestOpen();

    // The size it opens at; the window may make it larger or, down to its
    // minimum, smaller.
    QSize sizeHint() const override;

  protected:
    void showEvent(QShowEvent *event) override;

  private:
    void attachModel(SessionModel &model);
    void refresh();
    void refreshHub();
    void refreshAlerts();
    void refreshMainArea(const EngineState &run);

    SessionPort *session_;
    bool scannedLibraries_ = false;
    ui::Dialogs *dialogs_;
    std::unique_ptr<ui::Dialogs> ownDialogs_;
    SessionToolbar *toolbar_;
    QStackedWidget *screens_;
    QWidget *hubHolder_;
    FormatHubView *hub_ = nullptr;
    QWidget *workspace_;
    QWidget *sidebar_;
    LoadedFileCard *card_;
    QVBoxLayout *sidebarSections_;
    MainArea *mainArea_;
    SettingsSidebar *settings_ = nullptr;
    QueueList *queueList_ = nullptr;
    WatchFolderPanel *watchPanel_ = nullptr;
    // What the alerts and panels already show, so a refresh opens each once.
    std::optional<QString> shownInputError_;
    bool sdkAlertShown_ = false;
    bool pickerOpen_ = false;
    EngineState::Kind lastKind_ = EngineState::Kind::Idle;
};
