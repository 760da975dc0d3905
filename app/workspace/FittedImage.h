// A picture fitted into the widget keeping its aspect ratio and centred,
// optionally clipped to a rounded rectangle and outlined. The scaled copy is
// kept until the picture or the size changes, so repaints of a 4K preview
// cost a blit.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "app/engine/FrameImage.h"

// The engine's picture as a QImage sharing its bytes (no copy); null for a
// picture without pixels or with too few bytes.
QImage toQImage(const FrameImage &image);

// The rectangle of a picture of `imageSize` fitted into `area`, centred; an
// empty rectangle when either has no extent.
QRectF fitRect(const QSizeF &imageSize, const QRectF &area);

class FittedImage : public QWidget {
    Q_OBJECT
  public:
    explicit FittedImage(QWidget *parent = nullptr);

    void setImage(const QImage &image);
    const QImage &image() const { return image_; }
    void setCornerRadius(qreal r);
    // A 1-point line along the inside of the clip shape.
    void setOutline(const QColor &colour);
    // Where the picture lands inside the widget.
    QRectF imageRect() const;

  protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

  private:
    QImage image_;
    QPixmap scaled_;
    qreal radius_ = 0;
    QColor outline_;
};
