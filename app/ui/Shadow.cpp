/*
 * Makes blurred, tinted images of painter paths and keeps them in a cache for repeated painting.
 * The path is rasterised to a coverage mask with padding, blurred as floats, and then coloured.
 * drawShadow takes the ratio from the paint device and places the image by the origin that
 * blurredShape hands back. Sizes inside are device pixels, while the origin is in the path's own
 * units.
 */
#include "app/ui/Shadow.h"

#include <QCache>
#include <QPainter>
#include <cmath>
#include <vector>

namespace ui {

namespace {

// The origin is stored with the image because a cache hit skips the computation that yields it.
struct Cached {
    QImage image;
    QPointF origin;
};

QCache<QString, Cached> &cache() {
    // Images of a few orbs and panels: a few megabytes at most.
    static QCache<QString, Cached> c(32 * 1024);  // costs in KiB
    return c;
}

// The key holds the path's absolute coordinates to two decimals, so the same shape moved elsewhere
// gets an entry of its own, while differences that vanish in rounding share one.
QString keyOf(const QPainterPath &shape, const QColor &colour, double radius, qreal dpr) {
    QString k = QStringLiteral("%1|%2|%3|").arg(colour.rgba()).arg(radius).arg(dpr);
    for (int i = 0; i < shape.elementCount(); ++i) {
        const auto e = shape.elementAt(i);
        k += QStringLiteral("%1,%2,%3;").arg(int(e.type)).arg(e.x, 0, 'f', 2).arg(e.y, 0, 'f', 2);
    }
    return k;
}

// Three box blurs approximate a Gaussian of deviation sigma; each box is run
// along rows then columns over the alpha channel only.
void boxBlurAlpha(std::vector<float> &a, int w, int h, int r) {
    if (r < 1) return;
    std::vector<float> tmp(a.size());
    const float inv = 1.0f / float(2 * r + 1);
    for (int y = 0; y < h; ++y) {
        float acc = 0;
        const float *row = &a[std::size_t(y) * w];
        float *out = &tmp[std::size_t(y) * w];
        // The sum holds 2r + 1 samples, with the border pixel repeated beyond the edge. Each step
        // adds the sample entering the window and subtracts the one leaving it, so the cost does
        // not grow with r. For r = 1 it starts as a0 + a0 + a1 and moves on to a0 + a1 + a2.
        for (int x = -r; x <= r; ++x) acc += row[std::clamp(x, 0, w - 1)];
        for (int x = 0; x < w; ++x) {
            out[x] = acc * inv;
            acc += row[std::min(x + r + 1, w - 1)] - row[std::max(x - r, 0)];
        }
    }
    for (int x = 0; x < w; ++x) {
        float acc = 0;
        for (int y = -r; y <= r; ++y) acc += tmp[std::size_t(std::clamp(y, 0, h - 1)) * w + x];
        for (int y = 0; y < h; ++y) {
            a[std::size_t(y) * w + x] = acc * inv;
            acc += tmp[std::size_t(std::min(y + r + 1, h - 1)) * w + x] -
                   tmp[std::size_t(std::max(y - r, 0)) * w + x];
        }
    }
}

}  // namespace

QImage blurredShape(const QPainterPath &shape, const QColor &colour, double radius, QPointF *origin,
                    qreal dpr) {
    const QString key = keyOf(shape, colour, radius, dpr);
    if (Cached *c = cache().object(key)) {
        if (origin) *origin = c->origin;
        return c->image;
    }
    // Design tools treat the radius as about twice the Gaussian's deviation.
    const double sigma = std::max(0.0, radius / 2.0) * dpr;
    // Room for the blur to fade out. Radius 20 at ratio 2 gives sigma 20 and a pad of 61; the
    // three passes below reach 20 pixels each, 60 in all.
    const int pad = int(std::ceil(sigma * 3.0)) + 1;
    const QRectF b = shape.boundingRect();
    const int w = int(std::ceil(b.width() * dpr)) + 2 * pad;
    const int h = int(std::ceil(b.height() * dpr)) + 2 * pad;
    QImage mask(w, h, QImage::Format_Alpha8);
    mask.fill(0);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        // Painter transforms apply to the path in reverse order: its top left goes to zero, then
        // it is scaled, then moved in by the pad.
        p.translate(pad, pad);
        p.scale(dpr, dpr);
        p.translate(-b.topLeft());
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawPath(shape);
    }
    std::vector<float> a(std::size_t(w) * h);
    for (int y = 0; y < h; ++y) {
        const uchar *row = mask.constScanLine(y);
        for (int x = 0; x < w; ++x) a[std::size_t(y) * w + x] = row[x] / 255.0f;
    }
    // Box widths for three passes matching the deviation.
    const int box = int(std::lround(std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0)));
    // Radius 0 gives box 1 and a half-width of 0, so the passes return at once and the edge stays
    // sharp.
    for (int pass = 0; pass < 3; ++pass) boxBlurAlpha(a, w, h, box / 2);

    QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
    const QRgb base = colour.rgba();
    for (int y = 0; y < h; ++y) {
        QRgb *row = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const float cov = std::clamp(a[std::size_t(y) * w + x], 0.0f, 1.0f);
            const int alpha = int(std::lround(cov * qAlpha(base)));
            // The image format stores colours already multiplied by alpha.
            row[x] = qPremultiply(qRgba(qRed(base), qGreen(base), qBlue(base), alpha));
        }
    }
    out.setDevicePixelRatio(dpr);
    const QPointF org = b.topLeft() - QPointF(pad / dpr, pad / dpr);
    auto *entry = new Cached{out, org};
    // The cache owns the entry from here and may delete it at once if it costs too much, so the
    // code below uses the locals. The cost is at least 1 so that small images count too.
    cache().insert(key, entry, std::max(1, int(out.sizeInBytes() / 1024)));
    if (origin) *origin = org;
    return out;
}

void drawShadow(QPainter &p, const QPainterPath &shape, const QColor &colour, double radius,
                QPointF offset) {
    if (colour.alpha() == 0) return;
    QPointF origin;
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    const QImage img = blurredShape(shape, colour, radius, &origin, dpr);
    p.drawImage(origin + offset, img);
}

// Images already handed out stay valid, since QImage shares its pixels by reference count.
void clearShadowCache() {
    cache().clear();
}
int shadowCacheSize() {
    return int(cache().count());
}

}  // namespace ui
