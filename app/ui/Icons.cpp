/*
 * Turns a symbol name and a colour into a square pixmap. The name is looked up in a fixed table,
 * which says whether the picture comes from an icon theme folder or is drawn with painter calls.
 * Either way it ends up on a transparent image of device pixels, and theme pictures are then
 * flooded with the colour through their alpha. The theme folder is shared state that the loader
 * reads again on each call, so a new folder takes effect with the next symbol requested.
 */
#include "app/ui/Icons.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <functional>

namespace ui {

namespace {

// One row of the table. A null second field sends the name to drawSymbol, so such a row needs a
// matching branch there; without one the symbol comes out fully transparent and hasSymbol returns
// false.
struct Entry {
    const char *name;
    const char *adwaita;  // "<context>/<icon>" or nullptr when drawn here
};

// Design names and their pictures. Circled and filled variants that Adwaita
// lacks are drawn, so they keep the design's shape.
const Entry kSymbols[] = {
    {"arrow.clockwise", "actions/view-refresh"},
    {"arrow.down.circle", nullptr},
    {"arrow.up.circle.fill", nullptr},
    {"bolt.fill", nullptr},
    {"brain.head.profile", "categories/emoji-objects"},
    {"camera.fill", "devices/camera-photo"},
    {"camera.filters", nullptr},
    {"checkmark.circle.fill", nullptr},
    {"chevron.left", nullptr},
    {"chevron.right", nullptr},
    {"clock", "actions/document-open-recent"},
    {"doc.on.doc", "actions/edit-copy"},
    {"exclamationmark.triangle.fill", "status/dialog-warning"},
    {"eye", "actions/view-reveal"},
    {"film", "mimetypes/video-x-generic"},
    {"film.stack", "categories/applications-multimedia"},
    {"folder", "places/folder"},
    {"folder.badge.gearshape", "status/folder-open"},
    {"person.fill", "status/avatar-default"},
    {"plus", nullptr},
    {"plus.circle", nullptr},
    {"rectangle.2.swap", "actions/view-dual"},
    {"scissors", "actions/edit-cut"},
    {"slider.horizontal.3", nullptr},
    {"sparkle", nullptr},
    {"trash", "places/user-trash"},
    {"wand.and.sparkles", nullptr},
    {"waveform.circle", nullptr},
    {"waveform.circle.fill", nullptr},
    {"xmark", nullptr},
    {"xmark.circle", nullptr},
    {"xmark.circle.fill", nullptr},
};

// Returns a reference so that setIconThemeRoot can assign through it. There is no lock around it,
// so changing the folder while another thread loads symbols is a data race.
QString &themeRoot() {
    static QString root = QStringLiteral("/usr/share/icons/Adwaita");
    return root;
}

// A linear scan, case-sensitive; the result points into the static table and is null for an
// unknown name.
const Entry *find(const QString &name) {
    for (const Entry &e : kSymbols)
        if (name == QLatin1String(e.name)) return &e;
    return nullptr;
}

// The largest pre-rendered symbolic picture of `icon`.
QImage loadAdwaita(const char *icon) {
    const QString rel = QString::fromLatin1(icon);
    const int slash = rel.indexOf('/');
    // "actions/edit-cut" splits into the context "actions" and the base "edit-cut", which gives
    // <root>/96x96/actions/edit-cut-symbolic.symbolic.png as the first path tried.
    const QString ctx = rel.left(slash), base = rel.mid(slash + 1);
    for (const char *size : {"96x96", "64x64", "48x48", "32x32", "24x24", "16x16"}) {
        const QString path = QStringLiteral("%1/%2/%3/%4-symbolic.symbolic.png")
                                 .arg(themeRoot(), QLatin1String(size), ctx, base);
        if (QFile::exists(path)) {
            QImage img(path);
            // A file that exists but cannot be decoded does not end the search; the next smaller
            // size is tried.
            if (!img.isNull()) return img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        }
    }
    return {};
}

// Drawn symbols on a 24 by 24 grid; strokes 2 units wide, round caps.
void drawSymbol(QPainter &p, const QString &name, const QColor &c) {
    QPen pen(c, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    const QRectF circle(3, 3, 18, 18);
    auto stroke = [&] {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
    };
    auto fill = [&] {
        p.setPen(Qt::NoPen);
        p.setBrush(c);
    };
    // A filled disc with a glyph cut out of it.
    auto knockout = [&](const std::function<void()> &glyph) {
        fill();
        p.drawEllipse(circle);
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        QPen cut(Qt::black, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(cut);
        p.setBrush(Qt::NoBrush);
        glyph();
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    };
    auto cross = [&](double r) {
        p.drawLine(QPointF(12 - r, 12 - r), QPointF(12 + r, 12 + r));
        p.drawLine(QPointF(12 + r, 12 - r), QPointF(12 - r, 12 + r));
    };
    auto plusGlyph = [&](double r) {
        p.drawLine(QPointF(12 - r, 12), QPointF(12 + r, 12));
        p.drawLine(QPointF(12, 12 - r), QPointF(12, 12 + r));
    };
    auto wave = [&] {
        // Bar positions and half-heights around the middle line y = 12: the second bar, with 5,
        // runs from 7 to 17.
        const double xs[] = {7.5, 10.5, 13.5, 16.5}, hs[] = {2, 5, 3.5, 1.5};
        for (int i = 0; i < 4; ++i)
            p.drawLine(QPointF(xs[i], 12 - hs[i]), QPointF(xs[i], 12 + hs[i]));
    };
    // A four-pointed star: each side is a quadratic curve between neighbouring tips with the
    // centre as its control point, which pulls the sides inward. It calls fill itself, so it
    // leaves the painter without a pen.
    auto star = [&](QPointF c0, double r) {
        QPainterPath s;
        s.moveTo(c0.x(), c0.y() - r);
        s.quadTo(c0, QPointF(c0.x() + r, c0.y()));
        s.quadTo(c0, QPointF(c0.x(), c0.y() + r));
        s.quadTo(c0, QPointF(c0.x() - r, c0.y()));
        s.quadTo(c0, QPointF(c0.x(), c0.y() - r));
        fill();
        p.drawPath(s);
    };

    if (name == "chevron.left" || name == "chevron.right") {
        stroke();
        // Mirrors the chevron about x = 12. Left has its tip at 8.5 and its ends at 15.5; with d =
        // -1 these swap.
        const double d = name == "chevron.left" ? 1 : -1;
        p.drawPolyline(QPolygonF(
            {QPointF(12 + 3.5 * d, 5), QPointF(12 - 3.5 * d, 12), QPointF(12 + 3.5 * d, 19)}));
    } else if (name == "xmark") {
        stroke();
        cross(6);
    } else if (name == "plus") {
        stroke();
        plusGlyph(7);
    } else if (name == "xmark.circle") {
        stroke();
        p.drawEllipse(circle);
        cross(3.5);
    } else if (name == "plus.circle") {
        stroke();
        p.drawEllipse(circle);
        plusGlyph(4.5);
    } else if (name == "arrow.down.circle") {
        stroke();
        p.drawEllipse(circle);
        p.drawLine(QPointF(12, 7), QPointF(12, 16.5));
        p.drawPolyline(QPolygonF({QPointF(8, 12.5), QPointF(12, 16.5), QPointF(16, 12.5)}));
    } else if (name == "xmark.circle.fill") {
        knockout([&] { cross(3.5); });
    } else if (name == "checkmark.circle.fill") {
        knockout([&] {
            p.drawPolyline(
                QPolygonF({QPointF(7.5, 12.5), QPointF(10.5, 15.5), QPointF(16.5, 8.5)}));
        });
    } else if (name == "arrow.up.circle.fill") {
        knockout([&] {
            p.drawLine(QPointF(12, 17), QPointF(12, 7.5));
            p.drawPolyline(QPolygonF({QPointF(8, 11.5), QPointF(12, 7.5), QPointF(16, 11.5)}));
        });
    } else if (name == "waveform.circle") {
        stroke();
        p.drawEllipse(circle);
        wave();
    } else if (name == "waveform.circle.fill") {
        knockout(wave);
    } else if (name == "bolt.fill") {
        fill();
        p.drawPolygon(QPolygonF({QPointF(13.5, 2), QPointF(5, 13.5), QPointF(11, 13.5),
                                 QPointF(10, 22), QPointF(19, 10), QPointF(13, 10)}));
    } else if (name == "camera.filters") {
        stroke();
        pen.setWidthF(1.6);
        // The painter keeps its own copy of the pen, so a width changed after stroke() has to be
        // set again.
        p.setPen(pen);
        p.drawEllipse(QPointF(12, 8.5), 5.5, 5.5);
        p.drawEllipse(QPointF(8.5, 14.5), 5.5, 5.5);
        p.drawEllipse(QPointF(15.5, 14.5), 5.5, 5.5);
    } else if (name == "slider.horizontal.3") {
        stroke();
        const double ys[] = {6, 12, 18}, ks[] = {8, 15, 10};
        for (int i = 0; i < 3; ++i) {
            p.drawLine(QPointF(3, ys[i]), QPointF(21, ys[i]));
            // fill() removes the pen, and the next track line needs it; without the save and
            // restore just the first line would appear.
            p.save();
            fill();
            p.drawEllipse(QPointF(ks[i], ys[i]), 2.6, 2.6);
            p.restore();
        }
    } else if (name == "sparkle") {
        star(QPointF(12, 12), 9);
    } else if (name == "wand.and.sparkles") {
        stroke();
        pen.setWidthF(2.4);
        p.setPen(pen);
        p.drawLine(QPointF(4, 20), QPointF(14, 10));
        star(QPointF(17, 6), 4.5);
        star(QPointF(8, 6), 2.8);
        star(QPointF(19, 15), 2.8);
    }
}

}  // namespace

QStringList knownSymbols() {
    QStringList out;
    for (const Entry &e : kSymbols) out << QString::fromLatin1(e.name);
    return out;
}

void setIconThemeRoot(const QString &dir) {
    themeRoot() = dir;
}

// The result is always px by px device pixels, and its device pixel ratio makes it lay out at
// about the asked size. Nothing is cached here: a theme symbol is read from disk on each call, so
// callers that paint often should keep the pixmap.
QPixmap symbol(const QString &name, const QColor &colour, int size, qreal dpr) {
    const Entry *e = find(name);
    if (!e || size <= 0) return {};
    // Size 16 at a ratio of 1.5 gives 24 pixels. The lower bound of 1 keeps a tiny ratio from
    // producing an empty image, on which no painter could start.
    const int px = std::max(1, int(std::lround(size * dpr)));
    QImage out(px, px, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, and both the source-in step and the knockout rely on
    // a transparent ground.
    out.fill(Qt::transparent);
    QImage picture = e->adwaita ? loadAdwaita(e->adwaita) : QImage();
    {
        // The inner block ends the painter before the image is converted to a pixmap.
        QPainter p(&out);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        if (!picture.isNull()) {
            p.drawImage(QRectF(0, 0, px, px), picture);
            // Keep the picture's coverage, take the colour.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(out.rect(), colour);
        } else {
            // Maps the 24-unit grid to the image: at 48 pixels a stroke 2 units wide becomes 4
            // pixels.
            p.scale(px / 24.0, px / 24.0);
            if (e->adwaita) {
                // The theme is missing: a plain disc stands in.
                p.setPen(Qt::NoPen);
                p.setBrush(colour);
                p.drawEllipse(QRectF(5, 5, 14, 14));
            } else {
                drawSymbol(p, name, colour);
            }
        }
    }
    QPixmap pm = QPixmap::fromImage(out);
    pm.setDevicePixelRatio(dpr);
    return pm;
}

bool hasSymbol(const QString &name) {
    const QImage img = symbol(name, Qt::black, 24).toImage();
    if (img.isNull()) return false;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(img.pixel(x, y)) > 0) return true;
    return false;
}

QIcon symbolIcon(const QString &name, const QColor &colour, int size) {
    QIcon icon;
    // Two renderings of the same logical size, so that QIcon has a sharp one for ratio 1 and for
    // ratio 2 screens.
    icon.addPixmap(symbol(name, colour, size, 1.0));
    icon.addPixmap(symbol(name, colour, size, 2.0));
    return icon;
}

}  // namespace ui
