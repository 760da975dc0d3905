// The sidebar's read-outs of a clip's analysis: the motion row with its
// Re-analyze button, the camera and ISO box, and the ghosting-risk badge of
// the chosen settings. Each draws the texts the model's readout rules give.
#pragma once

#include <QWidget>
#include <optional>

#include "app/workspace/WorkspaceStyle.h"
#include "app/workspace/model/AnalysisReadout.h"

class QLabel;
class QPushButton;
namespace ui {
class ElidedLabel;
}

class MotionRow : public QWidget {
    Q_OBJECT
  public:
    explicit MotionRow(QWidget *parent = nullptr);
    void setMotion(float motionAvg);
    QString levelText() const;  // "Motion: Low"
    QString valueText() const;  // "(0.4 px avg)"
    QPushButton *reanalyzeButton() const { return reanalyze_; }

  signals:
    void reanalyzeClicked();

  private:
    ws::Dot *dot_;
    QLabel *level_;
    QLabel *value_;
    QPushButton *reanalyze_;
};

class IsoBox : public ws::FilledBox {
    Q_OBJECT
  public:
    explicit IsoBox(QWidget *parent = nullptr);
    // Hidden when the box has nothing to say.
    void setBox(const std::optional<AnalysisReadout::CameraBox> &box);
    QString cameraName() const;
    std::optional<QString> isoText() const;
    std::optional<QString> suggestionText() const;
    QPushButton *applyButton() const { return apply_; }

  private:
    ui::ElidedLabel *name_;
    ws::Pill *iso_;
    QLabel *suggestion_;
    QPushButton *apply_;
};

class GhostingBadge : public ws::FilledBox {
    Q_OBJECT
  public:
    explicit GhostingBadge(QWidget *parent = nullptr);
    void setScore(double score);
    QString text() const;
    QString symbolName() const;
    QColor colour() const { return colour_; }

  private:
    QLabel *symbol_;
    QLabel *text_;
    QColor colour_;
};
