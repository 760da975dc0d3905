#include "platform/flow/flow_select.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace patch_flow {

namespace {

// Pixels per block side of the choice, and between the samples of the fit.
constexpr int kBlock = 16;
constexpr int kStep = 4;
// A block takes the fitted motion unless its own flow matches the target
// better by more than this share: its own flow was fitted to the very noise
// it is judged on, so it always matches a little better by chance.
constexpr float kPreferGlobal = 0.3f;
// Vectors further than this (pixels) from the fitted motion count as moving
// on their own (the robust weight's scale).
constexpr double kOutlier = 1.0;

struct Affine {
    double a[3] = {0, 0, 0};  // flow_x = a0 + a1 x + a2 y
    double b[3] = {0, 0, 0};  // flow_y = b0 + b1 x + b2 y
    float fx(float x, float y) const { return static_cast<float>(a[0] + a[1] * x + a[2] * y); }
    float fy(float x, float y) const { return static_cast<float>(b[0] + b[1] * x + b[2] * y); }
};

// Solves the 3x3 system m v = r (symmetric); false when it is singular.
bool solve3(double m[3][3], const double r[3], double v[3]) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!(std::fabs(det) > 1e-12)) return false;
    for (int i = 0; i < 3; ++i) {
        double t[3][3];
        for (int r0 = 0; r0 < 3; ++r0)
            for (int c = 0; c < 3; ++c) t[r0][c] = c == i ? r[r0] : m[r0][c];
        v[i] = (t[0][0] * (t[1][1] * t[2][2] - t[1][2] * t[2][1]) -
                t[0][1] * (t[1][0] * t[2][2] - t[1][2] * t[2][0]) +
                t[0][2] * (t[1][0] * t[2][1] - t[1][1] * t[2][0])) /
               det;
    }
    return true;
}

struct Sample {
    float x, y, fx, fy, detail;
};

Affine fit_affine(const std::vector<Sample> &s) {
    Affine g;
    std::vector<double> robust(s.size(), 1.0);
    for (int it = 0; it < 5; ++it) {
        double m[3][3] = {}, rx[3] = {}, ry[3] = {};
        for (std::size_t i = 0; i < s.size(); ++i) {
            const double w = s[i].detail * robust[i];
            const double v[3] = {1.0, s[i].x, s[i].y};
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) m[r][c] += w * v[r] * v[c];
                rx[r] += w * v[r] * s[i].fx;
                ry[r] += w * v[r] * s[i].fy;
            }
        }
        Affine next;
        if (!solve3(m, rx, next.a) || !solve3(m, ry, next.b)) break;
        g = next;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const double dx = s[i].fx - g.fx(s[i].x, s[i].y), dy = s[i].fy - g.fy(s[i].x, s[i].y);
            const double r2 = (dx * dx + dy * dy) / (kOutlier * kOutlier);
            robust[i] = r2 < 1.0 ? (1.0 - r2) * (1.0 - r2) : 0.0;
        }
    }
    return g;
}

// The target's bilinear sample at (x, y), kept to the image, and the share of
// the target's noise variance that sample keeps (the sum of its squared
// weights): a blend of two noisy samples holds less noise than either.
inline float sample(const float *img, int w, int h, float x, float y, float *kept) {
    x = std::clamp(x, 0.0f, static_cast<float>(w - 1));
    y = std::clamp(y, 0.0f, static_cast<float>(h - 1));
    const int x0 = std::min(static_cast<int>(x), w - 2 < 0 ? 0 : w - 2);
    const int y0 = std::min(static_cast<int>(y), h - 2 < 0 ? 0 : h - 2);
    const float ax = x - x0, ay = y - y0;
    const float *r0 = img + static_cast<std::size_t>(y0) * w + x0;
    const float *r1 = r0 + (h > 1 ? w : 0);
    const int dx = w > 1 ? 1 : 0;
    *kept = ((1 - ax) * (1 - ax) + ax * ax) * ((1 - ay) * (1 - ay) + ay * ay);
    return (1 - ay) * ((1 - ax) * r0[0] + ax * r0[dx]) + ay * ((1 - ax) * r1[0] + ax * r1[dx]);
}

}  // namespace

void select_global_motion(const std::uint16_t *reference_samples, const float *curve,
                          const float *target, int width, int height, float *flow_x,
                          float *flow_y) {
    const auto reference = [&](std::size_t i) { return curve[reference_samples[i]]; };
    if (width < 2 * kBlock || height < 2 * kBlock) return;
    // The fit's samples, each weighted by the detail around it (a vector on
    // a flat area is noise).
    std::vector<Sample> samples;
    for (int y = 1; y + 1 < height; y += kStep)
        for (int x = 1; x + 1 < width; x += kStep) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const float gx = 0.5f * (reference(i + 1) - reference(i - 1));
            const float gy = 0.5f * (reference(i + width) - reference(i - width));
            const float fx = flow_x[i], fy = flow_y[i];
            if (!std::isfinite(fx) || !std::isfinite(fy)) continue;
            samples.push_back(
                {static_cast<float>(x), static_cast<float>(y), fx, fy, gx * gx + gy * gy + 1e-3f});
        }
    if (samples.size() < 16) return;
    const Affine g = fit_affine(samples);

    const int bw = (width + kBlock - 1) / kBlock, bh = (height + kBlock - 1) / kBlock;
    tbb::parallel_for(0, bh, [&](int by) {
        for (int bx = 0; bx < bw; ++bx) {
            const int x0 = bx * kBlock, y0 = by * kBlock;
            const int x1 = std::min(x0 + kBlock, width), y1 = std::min(y0 + kBlock, height);
            // Each side's squared differences, over the noise they would hold
            // if the two images saw the same thing (the reference's and what
            // the target's blend keeps): a flow that lands between samples
            // blurs the target's noise and would match noise better by that
            // alone.
            double own = 0, fitted = 0, own_kept = 0, fitted_kept = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * width + x;
                    const float r = reference(i);
                    const float fx = flow_x[i], fy = flow_y[i];
                    float ka, kb;
                    const float a = sample(target, width, height, x + fx, y + fy, &ka) - r;
                    const float b =
                        sample(target, width, height, x + g.fx(x, y), y + g.fy(x, y), &kb) - r;
                    own += static_cast<double>(a) * a;
                    fitted += static_cast<double>(b) * b;
                    own_kept += ka;
                    fitted_kept += kb;
                }
            const double n = static_cast<double>((x1 - x0) * (y1 - y0));
            own /= n + own_kept;
            fitted /= n + fitted_kept;
            if (fitted > (1.0 + kPreferGlobal) * own) continue;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * width + x;
                    flow_x[i] = g.fx(static_cast<float>(x), static_cast<float>(y));
                    flow_y[i] = g.fy(static_cast<float>(x), static_cast<float>(y));
                }
        }
    });
}

}  // namespace patch_flow
