#include "core/formats/io/frame_rate.h"

#include <cmath>

bool frame_rate_rational(double fps, int *num, int *den) {
    if (!std::isfinite(fps) || fps <= 0 || fps > 100000) return false;
    // The NTSC family, N * 1000 / 1001, as cameras store it (rates given
    // with two or three decimals, such as 29.97 or 23.976).
    const double n = std::round(fps * 1001.0 / 1000.0);
    if (n >= 1 && std::fabs(n * 1000.0 / 1001.0 - fps) < 0.0015 &&
        std::fabs(std::round(fps) - fps) > 0.0015) {
        *num = static_cast<int>(n * 1000);
        *den = 1001;
        return true;
    }
    // Otherwise the simplest fraction within a millionth (continued fractions).
    long long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double x = fps;
    for (int i = 0; i < 32; ++i) {
        const double a = std::floor(x);
        const long long p2 = static_cast<long long>(a) * p1 + p0;
        const long long q2 = static_cast<long long>(a) * q1 + q0;
        if (p2 > 2000000000LL || q2 > 2000000000LL) break;
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        if (std::fabs(static_cast<double>(p1) / static_cast<double>(q1) - fps) < 1e-6 * fps) break;
        const double frac = x - a;
        if (frac < 1e-12) break;
        x = 1.0 / frac;
    }
    if (p1 <= 0 || q1 <= 0) return false;
    *num = static_cast<int>(p1);
    *den = static_cast<int>(q1);
    return true;
}
