/*
 * Draws a row of equally wide segments and lets the mouse or the arrow keys pick one. Painting and
 * hit testing both go through segmentRect, so what is seen and what is clicked agree. User input
 * stores the new index before it emits activated, so a slot that reads currentIndex gets the new
 * one.
 */
#include "app/ui/SegmentedControl.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/Theme.h"

namespace ui {

SegmentedControl::SegmentedControl(const QStringList &segments, QWidget *parent)
    : QWidget(parent), segments_(segments) {
    setFont(theme::font(TextStyle::Callout));
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void SegmentedControl::setSegments(const QStringList &segments) {
    segments_ = segments;
    // Keeps the selection in range without a signal: index 3 becomes 1 when two segments remain.
    // An earlier -1 becomes 0, so a caller that wants no selection must set it again afterwards.
    current_ = std::clamp(current_, 0, std::max(0, int(segments.size()) - 1));
    updateGeometry();
    update();
}

void SegmentedControl::setCurrentIndex(int index) {
    if (index < -1 || index >= segments_.size() || index == current_) return;
    current_ = index;
    update();
}

QSize SegmentedControl::sizeHint() const {
    int w = 0;
    for (const QString &s : segments_) w += fontMetrics().horizontalAdvance(s) + 20;
    return {std::max(w, 40), fontMetrics().height() + 10};
}

QRect SegmentedControl::segmentRect(int index) const {
    const int n = std::max<int>(1, int(segments_.size()));
    const double w = width() / double(n);
    // Width is the difference of two truncated edges, so neighbours meet without gaps: 100 pixels
    // in three segments give 33, 33 and 34.
    return QRect(int(index * w), 0, int((index + 1) * w) - int(index * w), height());
}

void SegmentedControl::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::withOpacity(theme::secondaryLabel(), 0.18));
    p.drawRoundedRect(r, 6, 6);
    for (int i = 0; i < segments_.size(); ++i) {
        const QRectF s = QRectF(segmentRect(i)).adjusted(2, 2, -2, -2);
        if (i == current_) {
            p.setBrush(theme::controlBackground());
            p.setPen(QPen(theme::separator(), 0.5));
            p.drawRoundedRect(s, 5, 5);
        }
        QColor text = theme::primaryLabel();
        if (!isEnabled()) text = theme::withOpacity(text, 0.45);
        p.setPen(text);
        p.drawText(s, Qt::AlignCenter, segments_[i]);
    }
}

void SegmentedControl::mousePressEvent(QMouseEvent *e) {
    for (int i = 0; i < segments_.size(); ++i) {
        if (segmentRect(i).contains(e->position().toPoint())) {
            // Pressing the selected segment again emits nothing.
            const bool changed = i != current_;
            current_ = i;
            update();
            if (changed) emit activated(i);
            return;
        }
    }
}

void SegmentedControl::keyPressEvent(QKeyEvent *e) {
    int next = current_;
    if (e->key() == Qt::Key_Left)
        next = current_ - 1;
    else if (e->key() == Qt::Key_Right)
        next = current_ + 1;
    else
        return QWidget::keyPressEvent(e);
    // The ends do not wrap. With nothing selected (-1), Right picks segment 0 and Left does
    // nothing.
    if (next < 0 || next >= segments_.size()) return;
    current_ = next;
    update();
    emit activated(next);
}

}  // namespace ui
