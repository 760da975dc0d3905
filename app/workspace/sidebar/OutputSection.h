// The "Output" section: the name the next run writes (the chosen output, or
// the default name in the secondary colour) with "Change...", and the output
// format choice for the inputs whose format offers several outputs, and,
// once editor libraries were found, the switch that saves output beside one.
#pragma once

#include <QWidget>
#include <vector>

#include "app/engine/FormatCatalogue.h"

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
    // The output format choice, with the input format's offers as its
    // segments; null while the input has no choice.
    ui::SegmentedControl *formatPicker() const;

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
    ui::SegmentedControl *format_;
    QWidget *formatRow_;
    std::vector<OutputFormat> formatCodes_;  // the output code of each segment
    FCPLibraryDetector *detector_ = nullptr;
    QWidget *libBox_;
    ui::Switch *libSwitch_;
    QLabel *libName_;
    QWidget *libPickerRow_;
    QComboBox *libPicker_;
    QLabel *libNote_;
    bool pickerOpen_ = false;
};
