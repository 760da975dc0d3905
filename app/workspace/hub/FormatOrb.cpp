/*
 * Paints an orb as layers, each over the last: two shadows, the body, a highlight, the emblem and
 * two rims. The emblem depends on logo(): a picture that loads is drawn to fit, while a null one
 * leads to the initials. Loaded pictures stay in a cache that all calls share without a lock, so
 * painting belongs on one thread.
 */
#include "app/workspace/hub/FormatOrb.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include "app/engine/AppResources.h"
#include "app/ui/Shadow.h"
#include "app/ui/Theme.h"

namespace FormatOrb {

QColor colorOf(const FormatItem &f) {
    return ui::theme::rgb(f.color.r, f.color.g, f.color.b);
}

QImage logo(const QString &imageName) {
    static QHash<QString, QImage> loaded;
    auto it = loaded.find(imageName);
    if (it != loaded.end()) return *it;
    QImage img;
    if (auto path = AppResources::path(imageName.toStdString(), "png"))
        img.load(QString::fromStdString(*path));
    // A failed load is stored as well, so a missing logo is looked up once and not at every
    // repaint.
    loaded.insert(imageName, img);
    return img;
}

int initialsPointSize(const QString &initials) {
    return initials.size() < 3 ? 22 : 18;
}

void paint(QPainter &p, const FormatItem &format, bool hovered, double orbSize) {
    const QColor c = colorOf(format);
    const double r = orbSize / 2.0;
    const QRectF disc(-r, -r, orbSize, orbSize);
    QPainterPath circle;
    circle.addEllipse(disc);

    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);

    // Coloured glow, then the drop shadow.
    ui::drawShadow(p, circle, ui::theme::withOpacity(c, hovered ? 0.6 : 0.25), hovered ? 16 : 6,
                   QPointF(0, hovered ? 2 : 3));
    ui::drawShadow(p, circle, QColor(0, 0, 0, int(255 * (hovered ? 0.35 : 0.2))), hovered ? 20 : 12,
                   QPointF(0, hovered ? 12 : 8));

    // 1. Body.
    const bool active = format.isActive;
    // An inactive format has both alphas halved, from 1.0 and 0.6 to 0.5 and 0.3, and lets more of
    // the floor show through.
    QLinearGradient body(0, -r, 0, r);
    body.setColorAt(0, ui::theme::withOpacity(c, active ? 1.0 : 0.5));
    body.setColorAt(1, ui::theme::withOpacity(c, active ? 0.6 : 0.3));
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    p.drawEllipse(disc);

    // 2. Highlight towards the upper left.
    QRadialGradient hi(QPointF(-r + 0.35 * orbSize, -r + 0.25 * orbSize), orbSize * 0.55);
    // For an orbSize of 100 the highlight is centred at (-15, -25) with a radius of 55.
    hi.setColorAt(0.0, QColor(255, 255, 255, int(255 * 0.55)));
    hi.setColorAt(0.5, QColor(255, 255, 255, int(255 * 0.15)));
    hi.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.setBrush(hi);
    p.drawEllipse(disc);

    // 3. Emblem: the logo, or the initials.
    const QImage img = logo(format.imageName);
    if (!img.isNull()) {
        QSizeF s = img.size();
        // A 200 by 100 logo becomes 36 by 18. The 36 is fixed and does not follow orbSize.
        s.scale(36, 36, Qt::KeepAspectRatio);
        const QRectF target(-s.width() / 2, -s.height() / 2, s.width(), s.height());
        QImage shade = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        {
            QPainter sp(&shade);
            // SourceIn keeps the logo's alpha and replaces its colour, giving a black silhouette
            // at 30%. The inner block ends this painter before the picture is drawn.
            sp.setCompositionMode(QPainter::CompositionMode_SourceIn);
            sp.fillRect(shade.rect(), QColor(0, 0, 0, int(255 * 0.3)));
        }
        p.drawImage(target.translated(0, 1), shade);
        p.drawImage(target, img);
    } else {
        QFont f(QStringLiteral("DejaVu Sans"));
        f.setPixelSize(initialsPointSize(format.initials));
        f.setBold(true);
        p.setFont(f);
        const QRectF box(-r, -r, orbSize, orbSize);
        p.setPen(QColor(0, 0, 0, int(255 * 0.3)));
        p.drawText(box.translated(0, 1), Qt::AlignCenter, format.initials);
        p.setPen(Qt::white);
        p.drawText(box, Qt::AlignCenter, format.initials);
    }

    // 4. Rim light and 5. rim shade, inside the edge.
    p.setBrush(Qt::NoBrush);
    // The light is gone two thirds of the way down and the shade begins after one third, so they
    // cross in the middle.
    QLinearGradient light(0, -r, 0, r);
    light.setColorAt(0.0, QColor(255, 255, 255, int(255 * 0.4)));
    light.setColorAt(1.0 / 3, QColor(255, 255, 255, int(255 * 0.1)));
    light.setColorAt(2.0 / 3, QColor(255, 255, 255, 0));
    light.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.setPen(QPen(QBrush(light), 1.5));
    // The inset is half the pen width, 0.75 here and 1 for the shade, which keeps each stroke
    // inside the disc.
    p.drawEllipse(disc.adjusted(0.75, 0.75, -0.75, -0.75));
    QLinearGradient shade(0, -r, 0, r);
    shade.setColorAt(0.0, QColor(0, 0, 0, 0));
    shade.setColorAt(1.0 / 3, QColor(0, 0, 0, 0));
    shade.setColorAt(2.0 / 3, QColor(0, 0, 0, int(255 * 0.2)));
    shade.setColorAt(1.0, QColor(0, 0, 0, int(255 * 0.3)));
    p.setPen(QPen(QBrush(shade), 2.0));
    p.drawEllipse(disc.adjusted(1, 1, -1, -1));
    p.restore();
}

}  // namespace FormatOrb
