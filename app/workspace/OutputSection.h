// The "Output" section: the name the next run writes (the chosen output, or
// the default name in the secondary colour) with "Change...", and the output
// format choice for the inputs that have one (CinemaDNG; R3D and N-RAW), and,
// once editor libraries were found, the switch that saves output beside one.
#pragma once

#include <QWidget>

class FCPLibraryDetector;
class QComboBox;
class QLabel;
class QPushButton;
class SessionModel;
namespace ui {
class Dialogs;
class ElidedLabel;
class SegmentedControl;
class Switch;
}  // namespace ui

class OutputSection : public QWidget {
    Q_OBJECT
public:
    OutputSection(SessionModel &model, ui::Dialogs &dialogs, QWidget *parent = nullptr);

    QString shownName() const;
    bool nameIsDefault() const;
    QPushButton *changeButton() const { return change_; }
    // Null while the input has no such choice.
    ui::SegmentedControl *dngPicker() const;
    ui::SegmentedControl *r3dPicker() const;

    // The tab's library finder; the library box shows while it has found any.
    void setLibraryDetector(FCPLibraryDetector *detector);
    QWidget *libraryBox() const { return libBox_; }
    ui::Switch *librarySwitch() const { return libSwitch_; }
    QLabel *libraryName() const { return libName_; }
    QComboBox *libraryPicker() const { return libPicker_; }
    QLabel *libraryNote() const { return libNote_; }

    void refresh();

private:
    void refreshLibraries();
    void openPicker();

    SessionModel &model_;
    ui::Dialogs &dialogs_;
    ui::ElidedLabel *name_;
    QPushButton *change_;
    ui::SegmentedControl *dng_;
    ui::SegmentedControl *r3d_;
    QWidget *dngRow_;
    QWidget *r3dRow_;
    FCPLibraryDetector *detector_ = nullptr;
    QWidget *libBox_;
    ui::Switch *libSwitch_;
    QLabel *libName_;
    QWidget *libPickerRow_;
    QComboBox *libPicker_;
    QLabel *libNote_;
    bool pickerOpen_ = false;
};
