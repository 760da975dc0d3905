/*
 * Turns engine pictures into QImages and paints a picture centred in a widget at its own aspect
 * ratio. Painting fills a cached pixmap at device resolution when it is missing or has the wrong
 * size, and later repaints reuse it. Setting a picture or resizing drops the cache, while radius
 * and outline changes keep it because both are applied as the pixmap is drawn.
 */
#include "app/workspace/FittedImage.h"

#include <QPainter>
#include <QPainterPath>

QImage toQImage(const FrameImage &image) {
    if (image.isNull()) return {};
    // Widened before multiplying, so large dimensions do not overflow int.
    const qsizetype need = qsizetype(image.width) * image.height * 4;
    if (image.rgba.size() < need) return {};
    // The QImage keeps a reference to the shared bytes; the engine never
    // writes into a published picture, it publishes a new one.
    auto *hold = new QByteArray(image.rgba);
    // This constructor does not copy the pixels, so the heap-held QByteArray must outlive them;
    // the cleanup function deletes it once the last QImage sharing the buffer is gone.
    return QImage(
        reinterpret_cast<const uchar *>(hold->constData()), image.width, image.height,
        image.width * 4, QImage::Format_RGBA8888_Premultiplied,
        [](void *p) { delete static_cast<QByteArray *>(p); }, hold);
}

QRectF fitRect(const QSizeF &imageSize, const QRectF &area) {
    if (imageSize.width() <= 0 || imageSize.height() <= 0 || area.width() <= 0 ||
        area.height() <= 0)
        return {};
    // A 1920x1080 picture in a 400x400 area scales to 400x225 and starts 87.5 below the top.
    const QSizeF s = imageSize.scaled(area.size(), Qt::KeepAspectRatio);
    return QRectF(area.center().x() - s.width() / 2, area.center().y() - s.height() / 2, s.width(),
                  s.height());
}

FittedImage::FittedImage(QWidget *parent) : QWidget(parent) {}

void FittedImage::setImage(const QImage &image) {
    image_ = image;
    scaled_ = {};
    update();
}

void FittedImage::setCornerRadius(qreal r) {
    radius_ = r;
    update();
}

void FittedImage::setOutline(const QColor &colour) {
    outline_ = colour;
    update();
}

QRectF FittedImage::imageRect() const {
    return fitRect(image_.size(), rect());
}

void FittedImage::resizeEvent(QResizeEvent *) {
    scaled_ = {};
}

void FittedImage::paintEvent(QPaintEvent *) {
    const QRectF r = imageRect();
    if (r.isEmpty()) return;
    const qreal dpr = devicePixelRatioF();
    const QSize px = (r.size() * dpr).toSize();
    if (scaled_.isNull() || scaled_.size() != px) {
        scaled_ =
            QPixmap::fromImage(image_.scaled(px, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        // The pixmap holds device pixels, and the ratio makes it draw at its logical size. Its
        // size() still reports device pixels, so the comparison with px above holds.
        scaled_.setDevicePixelRatio(dpr);
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(r, radius_, radius_);
    if (radius_ > 0) p.setClipPath(clip);
    p.drawPixmap(r.topLeft(), scaled_);
    if (outline_.isValid()) {
        // The clip would otherwise cut into the antialiased outer edge of the line.
        p.setClipping(false);
        p.setPen(QPen(outline_, 1));
        p.setBrush(Qt::NoBrush);
        const QRectF in = r.adjusted(0.5, 0.5, -0.5, -0.5);
        p.drawRoundedRect(in, radius_, radius_);
    }
}
