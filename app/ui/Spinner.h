// An indeterminate progress indicator: twelve spokes fading round a circle.
// It turns only while visible and while animations are on.
#pragma once

#include <QTimer>
#include <QWidget>

namespace ui {

class Spinner : public QWidget {
    Q_OBJECT
  public:
    explicit Spinner(int diameter = 32, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {diameter_, diameter_}; }
    bool spinning() const { return timer_.isActive(); }

  protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

  private:
    int diameter_;
    int step_ = 0;
    QTimer timer_;
};

}  // namespace ui
