/*
 * Paints the mark with vector shapes on a fixed grid that is scaled to the requested box. icon
 * runs the same painting once per size, so every use shares one drawing.
 */
#include "app/shell/AppArt.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>

void AppArt::paintMark(QPainter &p, const QRectF &box) {
    // Drawn on a 256-unit grid, the same as the installed picture.
    const double side = std::min(box.width(), box.height());
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Moves to the corner of the largest centred square, before scaling so that the offset stays
    // in the caller's units. A 100 x 60 box at the origin gives side 60, offset (20, 0) and scale
    // 60 / 256.
    p.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    p.scale(side / 256.0, side / 256.0);

    QLinearGradient bg(0, 16, 0, 240);
    bg.setColorAt(0, QColor(0x2b, 0x3a, 0x55));
    bg.setColorAt(1, QColor(0x12, 0x18, 0x26));
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(16, 16, 224, 224), 52, 52);

    // The grain on the left half: what the program takes away.
    p.setBrush(QColor(255, 255, 255, 89));
    // Each entry is centre x, centre y and radius; all dots end left of the middle line at x =
    // 128.
    static constexpr double kDots[][3] = {{62, 70, 5},  {94, 58, 4},  {78, 98, 4},  {58, 128, 5},
                                          {88, 140, 3}, {70, 176, 4}, {98, 196, 5}, {110, 112, 3}};
    for (const auto &d : kDots) p.drawEllipse(QPointF(d[0], d[1]), d[2], d[2]);

    // The calm half: a clean half disc.
    QPainterPath half;
    half.moveTo(128, 56);
    half.cubicTo(170, 56, 200, 88, 200, 128);
    half.cubicTo(200, 168, 170, 200, 128, 200);
    // Closing draws the straight edge back up along x = 128, between the curve's ends at y = 200
    // and y = 56.
    half.closeSubpath();
    p.setBrush(QColor(0x5a, 0xc8, 0xfa));
    p.drawPath(half);
    p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(128, 56), QPointF(128, 200));
    p.restore();
}

QIcon AppArt::icon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pm(size, size);
        // A new pixmap's content is undefined, so the area outside the rounded square has to be
        // cleared.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paintMark(p, QRectF(0, 0, size, size));
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}
