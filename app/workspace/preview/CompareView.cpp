/*
 * Paints one picture over another and clips the upper one at a divider, so moving the split needs
 * no rescaling. Mouse and key handlers change the divider and then go through changed(), which
 * repaints and reports the new value to assistive technology. Painting takes both pictures from
 * pixmap caches filled on demand; setImages() and resizeEvent() empty them, and the next paint
 * fills them again.
 */
#include "app/workspace/preview/CompareView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/ui/Shadow.h"
#include "app/ui/Theme.h"
#include "app/workspace/FittedImage.h"

namespace {

// Gives the view an accessible value, which plain widgets lack.
class CompareAccessible : public QAccessibleWidget {
  public:
    explicit CompareAccessible(CompareView *v) : QAccessibleWidget(v, QAccessible::Slider) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return static_cast<CompareView *>(widget())->accessibilityValue();
        return QAccessibleWidget::text(t);
    }
};

// Qt passes the class name from the object's meta-object, so the match on it is what makes the
// cast valid. A null result lets Qt go on to its other factories.
QAccessibleInterface *compareFactory(const QString &cls, QObject *o) {
    if (cls == QLatin1String("CompareView") && o && o->isWidgetType())
        return new CompareAccessible(static_cast<CompareView *>(o));
    return nullptr;
}

// The anchor is the pill's top left corner, or its top right one with alignRight: at x 392 a text
// 50 wide gets a box 62 wide that starts at 330.
void drawCaption(QPainter &p, const QString &text, QPointF anchor, bool alignRight) {
    const QFont f = ui::theme::font(ui::TextStyle::Caption2, true);
    const QFontMetricsF fm(f);
    const QSizeF s(fm.horizontalAdvance(text) + 12, fm.height() + 6);
    const QRectF box(alignRight ? anchor.x() - s.width() : anchor.x(), anchor.y(), s.width(),
                     s.height());
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 128));
    p.drawRoundedRect(box, s.height() / 2, s.height() / 2);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(box, Qt::AlignCenter, text);
}

}  // namespace

CompareView::CompareView(QWidget *parent) : QWidget(parent) {
    // A static local runs its initialiser once per process, so later views do not register the
    // factory again.
    static const bool installed = [] {
        QAccessible::installFactory(compareFactory);
        return true;
    }();
    (void)installed;
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(tr("Before and after comparison"));
    setAccessibleDescription(tr("Drag to adjust comparison split between original and denoised"));
    setCursor(Qt::SplitHCursor);
}

void CompareView::setImages(const QImage &before, const QImage &after) {
    // Copies of a QImage share their pixels, so an equal address and size mean the same picture,
    // and its scaled copy can stay. before_ still holds its pixels here, so no new picture can
    // have taken over their address.
    if (before.constBits() != before_.constBits() || before.size() != before_.size())
        beforeScaled_ = {};
    if (after.constBits() != after_.constBits() || after.size() != after_.size()) afterScaled_ = {};
    before_ = before;
    after_ = after;
    update();
}

void CompareView::resetDivider() {
    divider_ = CompareDivider();
    changed();
}

double CompareView::dividerX() const {
    return width() > 0 ? width() * divider_.fraction() : 0.0;
}

void CompareView::resizeEvent(QResizeEvent *) {
    beforeScaled_ = {};
    afterScaled_ = {};
}

const QPixmap &CompareView::scaled(const QImage &img, QPixmap &cache) const {
    const QRectF r = fitRect(img.size(), rect());
    const qreal dpr = devicePixelRatioF();
    // The cache is in device pixels: a fitted size of 480x270 at ratio 2 gives 960x540, and the
    // ratio set on the pixmap makes it draw at 480x270 again. Moving to a screen with another
    // ratio changes px and so refills the cache.
    const QSize px = (r.size() * dpr).toSize();
    if (!r.isEmpty() && (cache.isNull() || cache.size() != px)) {
        // The aspect ratio is already in px. Keeping it here could round to another size, and the
        // size check above would then rescale on every paint.
        cache = QPixmap::fromImage(img.scaled(px, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        cache.setDevicePixelRatio(dpr);
    }
    return cache;
}

void CompareView::paintEvent(QPaintEvent *) {
    const double w = width(), h = height();
    if (w <= 0 || h <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 8, 8);
    p.setClipPath(clip);

    const double xd = dividerX();
    const QRectF ra = fitRect(after_.size(), rect());
    if (!ra.isEmpty()) p.drawPixmap(ra.topLeft(), scaled(after_, afterScaled_));
    const QRectF rb = fitRect(before_.size(), rect());
    if (!rb.isEmpty()) {
        p.save();
        // Intersecting keeps the rounded corners set above; replacing the clip would lose them.
        // The restore below lifts the limit at xd, so the divider and the right caption are not
        // cut off.
        p.setClipRect(QRectF(0, 0, xd, h), Qt::IntersectClip);
        p.drawPixmap(rb.topLeft(), scaled(before_, beforeScaled_));
        p.restore();
    }

    QPainterPath line;
    line.addRect(QRectF(xd - 1, 0, 2, h));
    ui::drawShadow(p, line, QColor(0, 0, 0, 128), 3);
    p.fillPath(line, Qt::white);
    QPainterPath handle;
    const QRectF hr(xd - 3, h / 2 - 18, 6, 36);
    handle.addRoundedRect(hr, 3, 3);
    ui::drawShadow(p, handle, QColor(0, 0, 0, 102), 4);
    p.fillPath(handle, Qt::white);

    drawCaption(p, tr("Original"), QPointF(8, 8), false);
    drawCaption(p, tr("Denoised"), QPointF(w - 8, 8), true);
}

void CompareView::dragTo(double x) {
    divider_.dragTo(x, width());
    changed();
}

void CompareView::changed() {
    update();
    QAccessibleValueChangeEvent ev(this, divider_.fraction());
    QAccessible::updateAccessibility(&ev);
}

void CompareView::mousePressEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton) return;
    dragTo(e->position().x());
}

void CompareView::mouseMoveEvent(QMouseEvent *e) {
    // A move event has no button of its own, so the held ones are asked for.
    if (e->buttons() & Qt::LeftButton) dragTo(e->position().x());
}

void CompareView::keyPressEvent(QKeyEvent *e) {
    switch (e->key()) {
        case Qt::Key_Right:
        case Qt::Key_Up:
            divider_.increment();
            changed();
            break;
        case Qt::Key_Left:
        case Qt::Key_Down:
            divider_.decrement();
            changed();
            break;
        default:
            QWidget::keyPressEvent(e);
    }
}
