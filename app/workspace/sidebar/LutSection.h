// The content of the sidebar's "LUT Preview" section: the loaded table's
// title and kind, Load…, and while a table is loaded the Enable switch, the
// intensity and Remove LUT. Reading and applying the table is the session's.
#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;
class SessionModel;
namespace ui {
class Dialogs;
class ElidedLabel;
}  // namespace ui

class LutSection : public QWidget {
    Q_OBJECT
  public:
    // `dialogs` chooses the cube file.
    LutSection(SessionModel *model, ui::Dialogs *dialogs, QWidget *parent = nullptr);

    QLabel *emptyLabel() const { return empty_; }
    ui::ElidedLabel *titleLabel() const { return title_; }
    QLabel *kindLabel() const { return kind_; }
    QPushButton *loadButton() const { return load_; }
    QWidget *controls() const { return controls_; }
    QCheckBox *enableSwitch() const { return enable_; }
    QLabel *intensityLabel() const { return intensity_; }
    QSlider *intensitySlider() const { return slider_; }
    QPushButton *removeButton() const { return remove_; }

    // The cube-file chooser's filters.
    static QStringList lutFilters();

  private:
    void refresh();
    SessionModel *model_;
    ui::Dialogs *dialogs_;
    QLabel *empty_;
    QWidget *titleBox_;
    ui::ElidedLabel *title_;
    QLabel *kind_;
    QPushButton *load_;
    QWidget *controls_;
    QCheckBox *enable_;
    QLabel *intensity_;
    QSlider *slider_;
    QPushButton *remove_;
    bool picking_ = false;
};
