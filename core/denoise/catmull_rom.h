// Catmull-Rom weights, shared by the warps that move a neighbour onto the
// centre: sharp detail keeps more of itself through them than through a
// bilinear blend, which is a blur at half-sample shifts.
#pragma once

namespace catmull_rom {

// The weights of the four samples around a position t (0 <= t < 1) past the
// second: k[i] for sample i. T is a float or a vector of floats (one position
// per lane).
template <class T>
inline void weights(T t, T *k) {
    const T t2 = t * t, t3 = t2 * t;
    k[0] = 0.5f * (-t3 + 2.0f * t2 - t);
    k[1] = 0.5f * (3.0f * t3 - 5.0f * t2 + 2.0f);
    k[2] = 0.5f * (-3.0f * t3 + 4.0f * t2 + t);
    k[3] = 0.5f * (t3 - t2);
}

}  // namespace catmull_rom
