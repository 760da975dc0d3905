// The watch-folder panel: "Choose Folder..." hands the tab's engine a folder
// whose new camera files are queued with the settings of that moment; while
// a folder is watched it shows the folder's name and "Stop".
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class SessionModel;
namespace ui {
class Dialogs;
class ElidedLabel;
}  // namespace ui

class WatchFolderPanel : public QWidget {
    Q_OBJECT
  public:
    WatchFolderPanel(SessionModel &model, ui::Dialogs &dialogs, QWidget *parent = nullptr);

    QPushButton *button() const { return button_; }
    QString folderName() const;  // empty while not watching
    QString note() const;
    void refresh();

  private:
    void clicked();

    SessionModel &model_;
    ui::Dialogs &dialogs_;
    QPushButton *button_;
    QWidget *folderRow_;
    ui::ElidedLabel *folder_;
    QLabel *watchNote_;
    QLabel *idleNote_;
    bool pickerOpen_ = false;
};
