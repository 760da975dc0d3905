// The format hub: the carousel of format orbs over its floor, turned by keys,
// the wheel or trackpad, a drag or a click, with the chosen format's name
// below. It draws the carousel model and forwards input to it; the owner
// hears the choice through the model's formatChosen signal.
#pragma once

#include <QTimer>
#include <QWidget>
#include <memory>

#include "app/ui/Motion.h"
#include "app/workspace/model/FormatCarousel.h"

class FormatHubView : public QWidget {
    Q_OBJECT
  public:
    // `clock` may be null: the event loop's clock is used.
    explicit FormatHubView(QWidget *parent = nullptr, CarouselClock *clock = nullptr);
    ~FormatHubView() override;

    FormatCarousel &carousel() { return *carousel_; }
    // Where the orb of `index` is drawn now (empty when not drawn).
    QRectF orbRect(int index) const;
    QRect ringRect() const;
    QString shownName() const;
    double shownAngle() const { return angle_.value(); }

  protected:
    void paintEvent(QPaintEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void wheelEvent(QWheelEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

  private:
    std::vector<OrbPlacement> shownPlacements() const;
    QPointF ringCentre() const;
    double clockTime() const;

    std::unique_ptr<CarouselClock> ownClock_;
    CarouselClock *clock_;
    FormatCarousel *carousel_;
    ui::AnimatedValue angle_;
    ui::AnimatedValue zoom_;
    ui::AnimatedValue labelFade_;
    int shownIndex_ = 0;
    QTimer bob_;
    // A press on the ring: a drag once it has moved 10 points, else a click.
    bool pressed_ = false;
    bool dragging_ = false;
    QPointF pressPos_;
};
