/*
 * Paints a check box as a row with the icon and text on the left and a sliding track on the right.
 * The checked, enabled and focus states still come from QCheckBox, so only geometry, hit testing
 * and drawing are replaced here. The size hint and the painting repeat the same gaps, 6 after the
 * icon and 8 before the track, and must change together.
 */
#include "app/ui/Switch.h"

#include <QPainter>

#include <algorithm>

#include "app/ui/Theme.h"

namespace ui {

Switch::Switch(const QString &text, QWidget *parent) : QCheckBox(text, parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const {
    const QFontMetrics fm(font());
    const int mark = icon().isNull() ? 0 : iconSize().width() + 6;
    return {mark + fm.horizontalAdvance(text()) + 8 + kTrackWidth,
            std::max(fm.height(), kTrackHeight) + 4};
}

QSize Switch::minimumSizeHint() const {
    // Equal to the preferred size, so a layout does not squeeze the text out to make room.
    return sizeHint();
}

QRect Switch::trackRect() const {
    return QRect(width() - kTrackWidth - 1, (height() - kTrackHeight) / 2, kTrackWidth,
                 kTrackHeight);
}

// The whole row answers a click, as a labelled switch does.
bool Switch::hitButton(const QPoint &pos) const {
    return rect().contains(pos);
}

void Switch::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    const double dim = isEnabled() ? 1.0 : 0.4;

    p.setPen(theme::withOpacity(theme::primaryLabel(), dim));
    p.setFont(font());
    const QRect track = trackRect();
    int left = 0;
    if (!icon().isNull()) {
        const QSize is = iconSize();
        icon().paint(&p, QRect(0, (height() - is.height()) / 2, is.width(), is.height()));
        left = is.width() + 6;
    }
    p.drawText(QRect(left, 0, track.left() - 8 - left, height()), Qt::AlignLeft | Qt::AlignVCenter,
               text());

    // The half-pixel inset puts the 1-wide border on pixel centres and leaves a 25 by 14 shape,
    // whose radius of 7 gives fully round ends.
    const QRectF t = QRectF(track).adjusted(0.5, 0.5, -0.5, -0.5);
    const double r = t.height() / 2;
    p.setPen(on ? Qt::NoPen : QPen(theme::withOpacity(theme::separator(), dim), 1));
    p.setBrush(on ? theme::withOpacity(theme::accent(), dim)
                  : theme::withOpacity(theme::controlBackground(), dim));
    p.drawRoundedRect(t, r, r);

    // With a height of 14 the knob is 11 across, which leaves a gap of 1.5 above, below and at the
    // end it rests against.
    const double knob = t.height() - 3;
    const double x = on ? t.right() - 1.5 - knob : t.left() + 1.5;
    p.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, t.top() + 1.5, knob, knob));

    if (hasFocus()) {
        p.setPen(QPen(theme::withOpacity(theme::accent(), 0.5), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(t.adjusted(-2, -2, 2, 2), r + 2, r + 2);
    }
}

}  // namespace ui
