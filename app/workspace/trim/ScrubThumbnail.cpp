/*
 * Stacks a frame label over a fitted picture and sizes the widget to the picture's shape. A new
 * image, a new frame number and a resize all end in place(), the one spot that positions both
 * children, so the result does not depend on which came last.
 */
#include "app/workspace/trim/ScrubThumbnail.h"

#include <QLabel>
#include <cmath>

#include "app/ui/Theme.h"
#include "app/workspace/FittedImage.h"

QString ScrubThumbnail::frameText(double scrubFrame) {
    // NaN and infinity become 0, because casting them to an integer is undefined; 249.9 is cut to
    // 249.
    const double whole = std::isfinite(scrubFrame) ? std::trunc(scrubFrame) : 0.0;
    return tr("Frame %1").arg(qint64(whole));
}

ScrubThumbnail::ScrubThumbnail(QWidget *parent) : QWidget(parent) {
    picture_ = new FittedImage(this);
    picture_->setCornerRadius(6);
    picture_->setOutline(ui::theme::separator());
    label_ = new QLabel(this);
    label_->setFont(ui::theme::monospacedDigits(ui::TextStyle::Caption2));
    // A translucent plate standing in for the ultra-thin material.
    label_->setStyleSheet(QStringLiteral("QLabel { background: rgba(246,246,246,190); color: %1;"
                                         " border-radius: 4px; padding: 2px 6px; }")
                              .arg(ui::theme::primaryLabel().name()));
    setFixedSize(kMaxHeight * 16 / 9, kMaxHeight);
}

void ScrubThumbnail::setImage(const QImage &image) {
    picture_->setImage(image);
    // A 1920x1080 image gives 160 * 1.778, rounded to a width of 284. A null image skips this and
    // keeps the last size.
    if (!image.isNull()) {
        const double aspect = double(image.width()) / std::max(image.height(), 1);
        const int h = kMaxHeight;
        setFixedSize(std::max(1, int(std::lround(h * aspect))), h);
    }
    place();
}

void ScrubThumbnail::setFrame(double scrubFrame) {
    label_->setText(frameText(scrubFrame));
    label_->adjustSize();
    place();
}

void ScrubThumbnail::resizeEvent(QResizeEvent *) {
    place();
}

void ScrubThumbnail::place() {
    picture_->setGeometry(rect());
    const QRect img = picture_->imageRect().toRect();
    const QSize s = label_->sizeHint();
    label_->resize(s);
    // QRect::right() is left + width - 1, hence the + 1: the label ends exactly 4 units inside the
    // picture's edge.
    label_->move(img.right() - 4 - s.width() + 1, img.bottom() - 4 - s.height() + 1);
    label_->raise();
}
