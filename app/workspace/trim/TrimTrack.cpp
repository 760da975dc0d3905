/*
 * Paints the model's ranges as bars with handles and translates mouse input into model calls. A
 * left press only records its position; the first move past the threshold turns it into a drag,
 * and a release without one becomes a selection at the pressed point. The current width goes along
 * with each geometry call, so the model can map between pixels and frames at any widget size.
 * After each change the track schedules its own repaint and emits edited() for the other views.
 */
#include "app/workspace/trim/TrimTrack.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/ui/Theme.h"
#include "app/workspace/model/TrimSliderModel.h"

namespace {
// In logical pixels; a move of exactly 2 already counts as a drag.
constexpr double kDragThreshold = 2.0;
}

TrimTrack::TrimTrack(TrimSliderModel &model, double barHeight, double handleWidth, QWidget *parent)
    : QWidget(parent), model_(model), barHeight_(barHeight), handleWidth_(handleWidth) {
    setFixedHeight(int(std::ceil(barHeight)));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumWidth(0);
}

std::vector<TrimTrack::BarShape> TrimTrack::shapes(double width) const {
    std::vector<BarShape> out;
    const double h = barHeight_;
    for (const auto &b : model_.bars(width)) {
        BarShape s;
        s.body = QRectF(b.centerX - b.width / 2, 2, b.width, h - 4);
        const double cx = b.centerX, w = b.rangeWidth, hw = handleWidth_;
        // Handles sit just inside the range's edges and follow rangeWidth, not the body's width.
        // With centre 100, range width 50 and handle width 8, the left one spans 75 to 83 and the
        // right one 117 to 125.
        s.leftHandle = QRectF(cx + (hw / 2 - w / 2) - hw / 2, 4, hw, h - 8);
        s.rightHandle = QRectF(cx + (w / 2 - hw / 2) - hw / 2, 4, hw, h - 8);
        s.selected = b.selected;
        s.label = b.label.value_or(QString());
        out.push_back(s);
    }
    return out;
}

void TrimTrack::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double W = width();
    const QColor accent = ui::theme::accent();
    p.setPen(Qt::NoPen);
    p.setBrush(ui::theme::withOpacity(ui::theme::separator(), 0.3));
    p.drawRoundedRect(QRectF(0, 0, W, barHeight_), 4, 4);

    for (const BarShape &s : shapes(W)) {
        p.setPen(Qt::NoPen);
        p.setBrush(ui::theme::withOpacity(accent, s.selected ? 0.5 : 0.3));
        p.drawRoundedRect(s.body, 3, 3);
        const double lw = s.selected ? 2.0 : 1.0;
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(s.selected ? accent : ui::theme::withOpacity(accent, 0.6), lw));
        // A pen is centred on its path, so moving the path in by half the line width keeps the
        // whole outline inside the body.
        p.drawRoundedRect(s.body.adjusted(lw / 2, lw / 2, -lw / 2, -lw / 2), 3, 3);
        if (!s.label.isEmpty()) {
            QFont f = ui::theme::monospacedDigits(ui::TextStyle::Caption2);
            f.setPixelSize(9);
            p.setFont(f);
            p.setPen(s.selected ? ui::theme::primaryLabel() : ui::theme::secondaryLabel());
            p.drawText(s.body, Qt::AlignCenter, s.label);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(accent);
        p.drawRoundedRect(s.leftHandle, 2, 2);
        p.drawRoundedRect(s.rightHandle, 2, 2);
    }

    if (model_.totalFrames() >= 1) {
        p.setPen(Qt::NoPen);
        p.setBrush(ui::theme::withOpacity(ui::theme::separator(), 0.5));
        // Drawn last, so the ticks stay visible over the bars; the - 0.5 centres each 1-wide tick
        // on its frame.
        for (qint64 f : model_.tickFrames(W)) p.drawRect(QRectF(model_.xOf(f, W) - 0.5, 0, 1, 6));
    }
}

void TrimTrack::mousePressEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton) return;
    pressAt_ = e->position();
    pressed_ = true;
    dragging_ = false;
}

void TrimTrack::mouseMoveEvent(QMouseEvent *e) {
    if (!pressed_) return;
    const QPointF at = e->position();
    const QPointF moved = at - pressAt_;
    // Tested only until the drag starts. After that, returning close to the press point still
    // moves the range, so a drag can be brought back to where it began.
    if (!dragging_ && std::hypot(moved.x(), moved.y()) < kDragThreshold) return;
    dragging_ = true;
    // The offset is measured from the press, not from the previous move event.
    model_.dragChanged(pressAt_, at, moved, width());
    update();
    emit edited();
}

void TrimTrack::mouseReleaseEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    // Every drag reported to the model is closed with dragEnded(); a click uses the press
    // position, so a tiny slip of the hand does not matter.
    if (dragging_)
        model_.dragEnded();
    else
        model_.selectRange(pressAt_.x(), width());
    dragging_ = false;
    update();
    emit edited();
}
