// The preview of a loaded clip: a header (title, scope switch and mode,
// Generate), a frame chooser and the image area. It renders nothing: Generate
// asks the session's engine, and the pane redraws from the engine's pictures
// and the session's LUT and scope fields.
#pragma once

#include <QImage>
#include <QWidget>

class QLabel;
class QPushButton;
class QSlider;
class QToolButton;
class PreviewImageArea;
class SessionModel;
namespace ui {
class SegmentedControl;
class Spinner;
}  // namespace ui

class PreviewPane : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kModePickerWidth = 150;
    static constexpr int kFrameLabelWidth = 50;

    explicit PreviewPane(SessionModel *model, QWidget *parent = nullptr);

    // "42/99"
    static QString frameText(double previewFrameIndex, qint64 frameCount);

    QToolButton *scopeToggle() const { return scopeToggle_; }
    ui::SegmentedControl *modePicker() const { return modePicker_; }
    QPushButton *generateButton() const { return generate_; }
    QWidget *loadingRow() const { return loading_; }
    QString loadingText() const;
    QWidget *frameRow() const { return frameRow_; }
    QSlider *frameSlider() const { return frameSlider_; }
    QLabel *frameLabel() const { return frameLabel_; }
    PreviewImageArea *imageArea() const { return area_; }
    // The line above the picture: that it is the frame as shot, or that it
    // is not the frame the slider now chooses. Hidden otherwise.
    QLabel *noteLabel() const { return note_; }
    static QString sourceNote(qint64 frame);
    static QString staleNote(qint64 shown, qint64 chosen);

  private:
    void refresh();
    void refreshImages();
    void refreshScope();

    SessionModel *model_;
    QToolButton *scopeToggle_;
    ui::SegmentedControl *modePicker_;
    QPushButton *generate_;
    QWidget *loading_;
    QLabel *loadingText_;
    QWidget *frameRow_;
    QSlider *frameSlider_;
    QLabel *frameLabel_;
    QLabel *note_;
    PreviewImageArea *area_;
};
