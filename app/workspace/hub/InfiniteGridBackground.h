// The format hub's floor: a grey sky fading to white, and a perspective grid
// of lines running towards the viewer and across, fading in from the horizon.
#pragma once

class QPainter;

namespace InfiniteGridBackground {

// Paints the floor over a canvas of `w` by `h` points.
void paint(QPainter &p, double w, double h);
// Where the converging line `i` (0 to 14) meets the horizon.
double horizonX(int i, double w);

}  // namespace InfiniteGridBackground
