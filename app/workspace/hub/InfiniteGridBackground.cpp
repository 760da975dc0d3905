/*
 * Fills the canvas with the sky, then draws the grid below a horizon at 52% of the height, with
 * lines growing more opaque towards the bottom.
 */
#include "app/workspace/hub/InfiniteGridBackground.h"

#include <QLinearGradient>
#include <QPainter>
#include <cmath>

namespace InfiniteGridBackground {

// For a width of 800 the lines meet the horizon from x = 100 (i = 0) to x = 700 (i = 14).
double horizonX(int i, double w) {
    return 0.125 * w + 0.75 * w * i / 14.0;
}

void paint(QPainter &p, double w, double h) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 0.55 * h);
    const double levels[] = {0.55, 0.7, 0.88, 1.0};
    for (int k = 0; k < 4; ++k) {
        const int v = int(std::lround(levels[k] * 255));
        sky.setColorAt(k / 3.0, QColor(v, v, v));
    }
    p.fillRect(QRectF(0, 0, w, h), sky);

    const double yh = 0.52 * h;
    const int g = int(std::lround(0.78 * 255));
    auto pen = [&](double opacity) {
        QColor c(g, g, g);
        c.setAlphaF(float(opacity));
        return QPen(c, 0.5);
    };
    for (int i = 0; i <= 14; ++i) {
        const double top = horizonX(i, w);
        const double bottom = -1.5 * w + 4.0 * w * i / 14.0;
        auto xAt = [&](double y) { return top + (bottom - top) * (y - yh) / (3.0 * h - yh); };
        // A pen has one opacity, so the fade is built from 20 short pieces, rising from 0 to 0.38.
        for (int k = 1; k <= 20; ++k) {
            const double ya = yh + (h - yh) * (k - 1) / 20.0;
            const double yb = yh + (h - yh) * k / 20.0;
            p.setPen(pen(0.4 * (k - 1) / 20.0));
            p.drawLine(QPointF(xAt(ya), ya), QPointF(xAt(yb), yb));
        }
    }
    for (int j = 1; j <= 12; ++j) {
        // The power crowds the lines near the horizon: halfway, at j = 6, the line is only about
        // 29% down.
        const double y = yh + (h - yh) * std::pow(j / 12.0, 1.8);
        if (y > h) continue;
        p.setPen(pen(0.4 * j / 12.0));
        p.drawLine(QPointF(0, y), QPointF(w, y));
    }
    p.restore();
}

}  // namespace InfiniteGridBackground
