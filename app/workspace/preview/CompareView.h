// Two pictures of one frame on top of each other with a vertical divider the
// user drags: the frame before denoising left of it, the denoised frame right
// of it. Arrow keys move the divider by a tenth (the adjustable action of
// assistive technologies); its value reads "50% original visible".
#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "app/workspace/model/CompareDivider.h"

class CompareView : public QWidget {
    Q_OBJECT
  public:
    explicit CompareView(QWidget *parent = nullptr);

    void setImages(const QImage &before, const QImage &after);
    const QImage &before() const { return before_; }
    const QImage &after() const { return after_; }

    double dividerFraction() const { return divider_.fraction(); }
    // Back to the middle: the view was taken off screen and put back.
    void resetDivider();
    QString accessibilityValue() const { return divider_.accessibilityValue(); }
    // The divider's x in the view; 0 in a view without width.
    double dividerX() const;

  protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;

  private:
    void dragTo(double x);
    void changed();
    const QPixmap &scaled(const QImage &img, QPixmap &cache) const;

    QImage before_, after_;
    mutable QPixmap beforeScaled_, afterScaled_;
    CompareDivider divider_;
};
