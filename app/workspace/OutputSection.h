// The "Output" section: the name the next run writes (the chosen output, or
// the default name in the secondary colour) with "Change...", and the output
// format choice for the inputs that have one (CinemaDNG; R3D and N-RAW).
#pragma once

#include <QWidget>

class QPushButton;
class SessionModel;
namespace ui {
class Dialogs;
class ElidedLabel;
class SegmentedControl;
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

    void refresh();

private:
    void openPicker();

    SessionModel &model_;
    ui::Dialogs &dialogs_;
    ui::ElidedLabel *name_;
    QPushButton *change_;
    ui::SegmentedControl *dng_;
    ui::SegmentedControl *r3d_;
    QWidget *dngRow_;
    QWidget *r3dRow_;
    bool pickerOpen_ = false;
};
