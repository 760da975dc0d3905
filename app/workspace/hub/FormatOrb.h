// The drawing of one format orb: a glossy disc in the format's colour with its
// logo (or its initials), rim light and shade, a coloured glow and a drop
// shadow. Painted centred on the painter's origin.
#pragma once

#include <QColor>
#include <QImage>

#include "app/workspace/model/FormatCarousel.h"

class QPainter;

namespace FormatOrb {

QColor colorOf(const FormatItem &f);
// The logo picture of `imageName` from the application's resources, or a null
// image when none is there (the orb then shows the initials).
QImage logo(const QString &imageName);
// The point size of the initials: 22 below three characters, else 18.
int initialsPointSize(const QString &initials);
// `hovered`: the orb counts as in front of the ring (stronger glow).
void paint(QPainter &p, const FormatItem &format, bool hovered, double orbSize);

}  // namespace FormatOrb
