// Soft shadows and glows: a shape filled in a colour and blurred, cached by
// shape, colour and radius so repainting a moving widget costs one image draw.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>

class QPainter;

namespace ui {

// `shape` filled with `colour` and blurred by `radius` pixels (a Gaussian of
// that radius, like design tools' shadow radius). The image is larger than the
// shape by the blur's reach; `origin` receives where the image's top-left
// corner lies in the shape's coordinates.
QImage blurredShape(const QPainterPath &shape, const QColor &colour, double radius, QPointF *origin,
                    qreal dpr = 1.0);

// Draws the blurred shape moved by `offset`.
void drawShadow(QPainter &p, const QPainterPath &shape, const QColor &colour, double radius,
                QPointF offset = {});

// Empties the cache (tests; memory pressure).
void clearShadowCache();
int shadowCacheSize();

}  // namespace ui
