// The "Denoise Settings" section: the preset picker with its caption, the
// temporal strength, window size and spatial strength sliders, the subject
// protection switches and the hot-pixel switch. Every control writes the
// session model (or its engine) and redraws from it, so the model's
// reactions (a preset sets the sliders, a moved slider renames the preset)
// show at once.
#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QSlider;
class SessionModel;
namespace ui {
class SegmentedControl;
}

class DenoiseControls : public QWidget {
    Q_OBJECT
  public:
    explicit DenoiseControls(SessionModel &model, QWidget *parent = nullptr);

    ui::SegmentedControl *presetPicker() const { return preset_; }
    QSlider *strengthSlider() const { return strength_; }
    QSlider *windowSlider() const { return window_; }
    QSlider *spatialSlider() const { return spatial_; }
    QCheckBox *protectSwitch() const { return protect_; }
    QCheckBox *invertSwitch() const { return invert_; }
    QCheckBox *hotPixelSwitch() const { return hotPixel_; }
    QString presetCaption() const;
    QString strengthText() const;
    QString windowText() const;
    // The line under the window slider when runs use fewer frames; empty
    // when hidden.
    QString windowNote() const;
    QString spatialText() const;
    QString hotPixelCaption() const;

    // Slider positions and the values they stand for.
    static float strengthAt(int position) { return float(position) / 10.0f; }
    static double windowAt(int position) { return 3.0 + 2.0 * position; }
    static float spatialAt(int position) { return float(position) / 10.0f; }

    void refresh();

  private:
    SessionModel &model_;
    ui::SegmentedControl *preset_;
    QLabel *presetCaption_;
    QSlider *strength_;
    QLabel *strengthValue_;
    QSlider *window_;
    QLabel *windowValue_;
    QLabel *windowNote_;
    QSlider *spatial_;
    QLabel *spatialValue_;
    QCheckBox *protect_;
    QCheckBox *invert_;
    QCheckBox *hotPixel_;
    QLabel *hotPixelCaption_;
};
