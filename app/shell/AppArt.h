// The program's mark drawn in code: the rounded dark square with grain dots
// and the half-calm disc of the installed icon, for the splash, the About
// box and the window icon.
#pragma once

#include <QIcon>
#include <QRectF>

class QPainter;

namespace AppArt {

// The mark filling `box` (a square is best; it keeps its aspect ratio).
void paintMark(QPainter &p, const QRectF &box);
// The mark as the window's icon, at the usual icon sizes.
QIcon icon();

}  // namespace AppArt
