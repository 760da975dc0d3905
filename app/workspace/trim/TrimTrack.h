// The track of the trim slider: the ranges as bars with edge handles over a
// tick ruler. A press that moves less than 2 points is a click (select,
// deselect); a longer one grabs an edge or a whole range and moves it.
#pragma once

#include <QPointF>
#include <QWidget>

class TrimSliderModel;

class TrimTrack : public QWidget {
    Q_OBJECT
  public:
    TrimTrack(TrimSliderModel &model, double barHeight, double handleWidth,
              QWidget *parent = nullptr);

    double barHeight() const { return barHeight_; }
    // The rectangles the track paints, for a given width: each bar's body
    // and, per bar, its two handles. Finite for any width, zero included.
    struct BarShape {
        QRectF body, leftHandle, rightHandle;
        bool selected = false;
        QString label;
    };
    std::vector<BarShape> shapes(double width) const;

  signals:
    // A click or a drag changed the ranges or the selection.
    void edited();

  protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;

  private:
    TrimSliderModel &model_;
    double barHeight_;
    double handleWidth_;
    QPointF pressAt_;
    bool pressed_ = false;
    bool dragging_ = false;
};
