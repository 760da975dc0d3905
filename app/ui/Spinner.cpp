/*
 * A repeating timer steps a counter through 0 to 11 and asks for a repaint, and painting works out
 * each spoke's opacity from that counter alone, while the show and hide events start and stop the
 * timer.
 */
#include "app/ui/Spinner.h"

#include <QPainter>

#include "app/ui/Motion.h"
#include "app/ui/Theme.h"

namespace ui {

Spinner::Spinner(int diameter, QWidget *parent) : QWidget(parent), diameter_(diameter) {
    setFixedSize(diameter, diameter);
    timer_.setInterval(83);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 12;
        update();
    });
    setAccessibleName(tr("In progress"));
}

void Spinner::showEvent(QShowEvent *) {
    if (animationsEnabled()) timer_.start();
}

void Spinner::hideEvent(QHideEvent *) {
    timer_.stop();
}

void Spinner::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    const double r = diameter_ / 2.0;
    QPen pen(theme::secondaryLabel(), std::max(1.5, r * 0.16), Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < 12; ++i) {
        // Adding 12 keeps the remainder from going negative: at step 2, spoke 2 has age 0 and
        // alpha 0.85, and spoke 5 has age 9 and alpha 0.31.
        const int age = (step_ - i + 12) % 12;
        QColor c = theme::primaryLabel();
        c.setAlphaF(float(0.85 - 0.06 * age));
        pen.setColor(c);
        p.setPen(pen);
        p.save();
        p.rotate(i * 30.0);
        p.drawLine(QPointF(0, -r * 0.5), QPointF(0, -r * 0.92));
        p.restore();
    }
}

}  // namespace ui
