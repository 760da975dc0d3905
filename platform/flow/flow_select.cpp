#include "platform/flow/flow_select.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/vector_clones.h"
#include "platform/vector_lanes.h"

namespace patch_flow {

namespace {

// Pixels per block side of the choice, and between the samples of the fit.
constexpr int kBlock = 16;
constexpr int kStep = 4;
// A block takes the fitted motion unless its own flow matches the target
// better by more than this share: its own flow was fitted to the very noise
// it is judged on, so it always matches a little better by chance.
constexpr float kPreferGlobal = 0.3f;
// The whole frame is taken as still unless the fitted motion matches it
// better than no motion by more than this share.
constexpr double kPreferStill = 0.02;
// A block's difference by the motion within this multiple of the typical
// block's is noise: the spread of a 16 x 16 block's sum of smoothed noise.
constexpr double kNoiseSpread = 2.0;
// Pixels a block's own flow moves it, on average, beyond which a match found
// within the noise is taken for the noise's.
constexpr double kNoiseLength = 1.0;
// Vectors further than this (pixels) from the fitted motion count as moving
// on their own (the robust weight's scale).
constexpr double kOutlier = 1.0;
// The widest image row the choice works through at once.
constexpr int kRowMax = 1024;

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

// The fit's samples, a plane per quantity.
struct Samples {
    std::vector<float> x, y, fx, fy, detail;
    void reserve(std::size_t n) {
        for (std::vector<float> *v : {&x, &y, &fx, &fy, &detail}) v->reserve(n);
    }
    void add(float px, float py, float pfx, float pfy, float pdetail) {
        x.push_back(px);
        y.push_back(py);
        fx.push_back(pfx);
        fy.push_back(pfy);
        detail.push_back(pdetail);
    }
};

// Four doubles hold one row of the normal matrix; four floats convert to
// them and back one at a time.
using lanes::D4;
using lanes::F4;
using lanes::F8;
using lanes::I8;
using lanes::load4;
using lanes::load8;

inline D4 widen(F4 v) {
    return __builtin_convertvector(v, D4);
}
inline D4 widen(const float *p) {
    return widen(load4(p));
}
inline F4 narrow(D4 v) {
    return __builtin_convertvector(v, F4);
}

// Weighted least squares, reweighted: each entry of the normal matrix and of
// the right-hand sides is summed sample by sample in its own lane, the same
// products in the same order as one sum at a time; the robust weights are
// worked out four samples at a time, each as on its own.
CG_VECTOR_CLONES Affine fit_affine(const Samples &s) {
    Affine g;
    const std::size_t n = s.x.size();
    std::vector<double> robust(n, 1.0);
    for (int it = 0; it < 5; ++it) {
        D4 m0{}, m1{}, m2{}, rx{}, ry{};
        for (std::size_t i = 0; i < n; ++i) {
            const double w = s.detail[i] * robust[i];
            const D4 v = {1.0, s.x[i], s.y[i], 0.0};
            const D4 wv = w * v;
            m0 += wv[0] * v;
            m1 += wv[1] * v;
            m2 += wv[2] * v;
            rx += wv * static_cast<double>(s.fx[i]);
            ry += wv * static_cast<double>(s.fy[i]);
        }
        double m[3][3] = {{m0[0], m0[1], m0[2]}, {m1[0], m1[1], m1[2]}, {m2[0], m2[1], m2[2]}};
        const double bx[3] = {rx[0], rx[1], rx[2]}, by[3] = {ry[0], ry[1], ry[2]};
        Affine next;
        if (!solve3(m, bx, next.a) || !solve3(m, by, next.b)) break;
        g = next;
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const D4 x = widen(s.x.data() + i), y = widen(s.y.data() + i);
            const D4 dx = widen(load4(s.fx.data() + i) - narrow(g.a[0] + g.a[1] * x + g.a[2] * y));
            const D4 dy = widen(load4(s.fy.data() + i) - narrow(g.b[0] + g.b[1] * x + g.b[2] * y));
            const D4 r2 = (dx * dx + dy * dy) / (kOutlier * kOutlier);
            const D4 w = r2 < 1.0 ? (1.0 - r2) * (1.0 - r2) : D4{};
            std::memcpy(robust.data() + i, &w, sizeof w);
        }
        for (; i < n; ++i) {
            const double dx = s.fx[i] - g.fx(s.x[i], s.y[i]), dy = s.fy[i] - g.fy(s.x[i], s.y[i]);
            const double r2 = (dx * dx + dy * dy) / (kOutlier * kOutlier);
            robust[i] = r2 < 1.0 ? (1.0 - r2) * (1.0 - r2) : 0.0;
        }
    }
    return g;
}

// Solves the symmetric 6x6 system m v = r by elimination with partial
// pivoting; false when it is (nearly) singular.
bool solve6(double m[6][6], double r[6], double v[6]) {
    for (int c = 0; c < 6; ++c) {
        int p = c;
        for (int i = c + 1; i < 6; ++i)
            if (std::fabs(m[i][c]) > std::fabs(m[p][c])) p = i;
        if (!(std::fabs(m[p][c]) > 1e-9)) return false;
        if (p != c) {
            for (int j = 0; j < 6; ++j) std::swap(m[p][j], m[c][j]);
            std::swap(r[p], r[c]);
        }
        for (int i = c + 1; i < 6; ++i) {
            const double f = m[i][c] / m[c][c];
            for (int j = c; j < 6; ++j) m[i][j] -= f * m[c][j];
            r[i] -= f * r[c];
        }
    }
    for (int c = 5; c >= 0; --c) {
        double t = r[c];
        for (int j = c + 1; j < 6; ++j) t -= m[c][j] * v[j];
        v[c] = t / m[c][c];
    }
    return true;
}

// Pixels between the refinement's samples, its steps, and the robust
// weight's scale in multiples of the residuals' spread.
constexpr int kRefineStep = 4;
constexpr int kRefineSteps = 3;
constexpr double kRefineOutlier = 4.685;
constexpr double kRefineLongest = 2.0;

// The target's bilinear sample where the motion takes pixel (x, y); false
// where that lies off the image.
inline bool moved_sample(const Affine &a, const float *target, int width, int height, int x, int y,
                         float *v) {
    const float px = x + a.fx(x, y), py = y + a.fy(x, y);
    if (!(px >= 0 && py >= 0 && px < width - 1 && py < height - 1)) return false;
    const int ix = static_cast<int>(px), iy = static_cast<int>(py);
    const float ax = px - ix, ay = py - iy;
    const float *t = target + static_cast<std::size_t>(iy) * width + ix;
    *v = (1 - ay) * ((1 - ax) * t[0] + ax * t[1]) + ay * ((1 - ax) * t[width] + ax * t[width + 1]);
    return true;
}

// The fitted motion refined on the images themselves (Gauss-Newton steps on
// the reference's gradient, each sample weighted by how well it matches, so
// what moves on its own counts little): the patch flow the fit starts from
// leans towards whole samples, and a fractional camera motion fitted to it
// keeps some of that lean. A step that leaves the images matching worse is
// not taken.
template <typename Reference>
Affine refine_affine(Affine g, const Reference &reference, const float *target, int width,
                     int height) {
    const auto residuals = [&](const Affine &a, std::vector<float> *out) {
        out->clear();
        for (int y = 1; y + 1 < height; y += 2 * kRefineStep)
            for (int x = 1; x + 1 < width; x += 2 * kRefineStep) {
                float v;
                if (!moved_sample(a, target, width, height, x, y, &v)) continue;
                out->push_back(std::fabs(v - reference(static_cast<std::size_t>(y) * width + x)));
            }
    };
    const auto spread = [](std::vector<float> &r) {
        if (r.size() < 64) return -1.0;
        std::nth_element(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(r.size() / 2), r.end());
        return 1.4826 * r[r.size() / 2];
    };
    std::vector<float> res;
    residuals(g, &res);
    double scale = spread(res);
    if (!(scale > 0)) return g;
    for (int step = 0; step < kRefineSteps; ++step) {
        double m[6][6] = {}, r[6] = {};
        const double c2 = kRefineOutlier * kRefineOutlier * scale * scale;
        for (int y = 1; y + 1 < height; y += kRefineStep)
            for (int x = 1; x + 1 < width; x += kRefineStep) {
                float v;
                if (!moved_sample(g, target, width, height, x, y, &v)) continue;
                const std::size_t i = static_cast<std::size_t>(y) * width + x;
                const double e = v - reference(i);
                if (e * e >= c2) continue;
                const double u = 1.0 - e * e / c2, w = u * u;
                const double gx = 0.5 * (reference(i + 1) - reference(i - 1));
                const double gy = 0.5 * (reference(i + width) - reference(i - width));
                const double j[6] = {gx, gx * x, gx * y, gy, gy * x, gy * y};
                for (int a = 0; a < 6; ++a) {
                    const double wj = w * j[a];
                    for (int b = a; b < 6; ++b) m[a][b] += wj * j[b];
                    r[a] -= wj * e;
                }
            }
        for (int a = 0; a < 6; ++a)
            for (int b = 0; b < a; ++b) m[a][b] = m[b][a];
        double d[6];
        if (!solve6(m, r, d)) break;
        Affine next = g;
        for (int k = 0; k < 3; ++k) {
            next.a[k] += d[k];
            next.b[k] += d[3 + k];
        }
        // Steps are fractions of a sample from a fit that already holds; a
        // long one is the gradient of noise or of a flat picture, not motion.
        double moved = 0;
        for (const double cx : {0.0, width - 1.0})
            for (const double cy : {0.0, height - 1.0})
                moved = std::max(
                    moved, std::hypot(d[0] + d[1] * cx + d[2] * cy, d[3] + d[4] * cx + d[5] * cy));
        if (!(moved <= kRefineLongest)) break;
        residuals(next, &res);
        const double next_scale = spread(res);
        if (!(next_scale > 0) || next_scale > scale) break;
        g = next;
        scale = next_scale;
    }
    return g;
}

// Where a row of points lands in the target for its bilinear sample: the
// sample above left (an index), the fractions past it, and the share of the
// target's noise variance the blend keeps (the sum of its squared weights): a
// blend of two noisy samples holds less noise than either. Points are kept to
// the image (one that is not a number to its first sample); the image is at
// least 2 x 2.
struct Landing {
    int at[kRowMax];
    float ax[kRowMax], ay[kRowMax], kept[kRowMax];
};

CG_VECTOR_CLONES void land(const float *xs, const float *ys, int n, int w, int h, Landing *l) {
    const float xmax = static_cast<float>(w - 1), ymax = static_cast<float>(h - 1);
    for (int i = 0; i < n; ++i) {
        const float x = std::max(0.0f, std::min(xs[i], xmax));
        const float y = std::max(0.0f, std::min(ys[i], ymax));
        const int x0 = std::min(static_cast<int>(x), w - 2);
        const int y0 = std::min(static_cast<int>(y), h - 2);
        const float ax = x - static_cast<float>(x0), ay = y - static_cast<float>(y0);
        l->at[i] = y0 * w + x0;
        l->ax[i] = ax;
        l->ay[i] = ay;
        l->kept[i] = ((1 - ax) * (1 - ax) + ax * ax) * ((1 - ay) * (1 - ay) + ay * ay);
    }
}

// Where pixels x0 .. x0 + n - 1 of row y land by their own flow, and by the
// fitted motion.
CG_VECTOR_CLONES void own_positions(const float *flow_x, const float *flow_y, int x0, int y, int n,
                                    float *xs, float *ys) {
    const float fy = static_cast<float>(y);
    for (int k = 0; k < n; ++k) {
        xs[k] = static_cast<float>(x0 + k) + flow_x[k];
        ys[k] = fy + flow_y[k];
    }
}

CG_VECTOR_CLONES void fitted_positions(const Affine &g, int x0, int y, int n, float *xs,
                                       float *ys) {
    const float fy = static_cast<float>(y);
    for (int k = 0; k < n; ++k) {
        const float fx = static_cast<float>(x0 + k);
        xs[k] = fx + g.fx(fx, fy);
        ys[k] = fy + g.fy(fx, fy);
    }
}

constexpr int kEight = 8;

// Whether eight landings are eight neighbouring samples: no lane of their
// distances from the first, less 0 .. 7, is other than zero.
inline bool side_by_side(const int *at) {
    const I8 v = lanes::load<I8>(at);
    const I8 off = v - at[0] - I8{0, 1, 2, 3, 4, 5, 6, 7};
    std::uint64_t words[kEight / 2];
    std::memcpy(words, &off, sizeof words);
    return (words[0] | words[1] | words[2] | words[3]) == 0;
}

// The target's bilinear samples where the points landed, less the reference
// row `r`, into d. Where eight neighbours land on eight neighbouring samples
// (a smooth flow nearly everywhere) their samples are read as rows; the sums
// are the same either way.
CG_VECTOR_CLONES void blend(const float *img, int w, const Landing &l, const float *r, int n,
                            float *d) {
    const auto one = [&](int i) {
        const float *r0 = img + l.at[i], *r1 = r0 + w;
        const float ax = l.ax[i], ay = l.ay[i];
        d[i] = (1 - ay) * ((1 - ax) * r0[0] + ax * r0[1]) + ay * ((1 - ax) * r1[0] + ax * r1[1]) -
               r[i];
    };
    int i = 0;
    for (; i + kEight <= n; i += kEight) {
        if (!side_by_side(l.at + i)) {
            for (int k = 0; k < kEight; ++k) one(i + k);
            continue;
        }
        const float *r0 = img + l.at[i], *r1 = r0 + w;
        const F8 ax = load8(l.ax + i), ay = load8(l.ay + i);
        const F8 v = (1 - ay) * ((1 - ax) * load8(r0) + ax * load8(r0 + 1)) +
                     ay * ((1 - ax) * load8(r1) + ax * load8(r1 + 1)) - load8(r + i);
        std::memcpy(d + i, &v, sizeof v);
    }
    for (; i < n; ++i) one(i);
}

// The mean length of the flow over block [x0, x1) x [y0, y1).
double mean_length(const float *flow_x, const float *flow_y, int width, int x0, int x1, int y0,
                   int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            sum += std::hypot(flow_x[i], flow_y[i]);
        }
    return sum / ((x1 - x0) * (y1 - y0));
}

// A block's squared differences: by its own flow, by the fitted motion and
// by no motion, with the share of the target's noise each blend keeps.
struct BlockSums {
    double own = 0, fitted = 0, still = 0, own_kept = 0, fitted_kept = 0;
};

}  // namespace

void select_global_motion(const std::uint16_t *reference_samples, const float *curve,
                          const float *target, int width, int height, float *flow_x,
                          float *flow_y) {
    const auto reference = [&](std::size_t i) { return curve[reference_samples[i]]; };
    if (width < 2 * kBlock || height < 2 * kBlock) return;
    // The fit's samples, each weighted by the detail around it (a vector on
    // a flat area is noise).
    Samples samples;
    samples.reserve(static_cast<std::size_t>((height - 3) / kStep + 1) * ((width - 3) / kStep + 1));
    for (int y = 1; y + 1 < height; y += kStep)
        for (int x = 1; x + 1 < width; x += kStep) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const float gx = 0.5f * (reference(i + 1) - reference(i - 1));
            const float gy = 0.5f * (reference(i + width) - reference(i - width));
            const float fx = flow_x[i], fy = flow_y[i];
            if (!std::isfinite(fx) || !std::isfinite(fy)) continue;
            samples.add(static_cast<float>(x), static_cast<float>(y), fx, fy,
                        gx * gx + gy * gy + 1e-3f);
        }
    if (samples.x.size() < 16) return;
    const Affine g = refine_affine(fit_affine(samples), reference, target, width, height);

    const int bw = (width + kBlock - 1) / kBlock, bh = (height + kBlock - 1) / kBlock;
    std::vector<BlockSums> sums(static_cast<std::size_t>(bw) * bh);
    tbb::parallel_for(0, bh, [&](int by) {
        // Each side's squared differences per block, over the noise they
        // would hold if the two images saw the same thing (the reference's and
        // what the target's blend keeps): a flow that lands between samples
        // blurs the target's noise and would match noise better by that
        // alone. The samples are worked out a row piece at a time, the sums
        // kept in each block's pixel order.
        BlockSums *row_sums = sums.data() + static_cast<std::size_t>(by) * bw;
        const int y0 = by * kBlock, y1 = std::min(y0 + kBlock, height);
        std::vector<float> buf(5 * kRowMax);
        float *ref = buf.data(), *xs = ref + kRowMax, *ys = xs + kRowMax, *own = ys + kRowMax,
              *fitted = own + kRowMax;
        auto landing = std::make_unique<Landing>();
        auto fit_landing = std::make_unique<Landing>();
        for (int y = y0; y < y1; ++y)
            for (int p0 = 0; p0 < width; p0 += kRowMax) {
                const int n = std::min(kRowMax, width - p0);
                const std::size_t i0 = static_cast<std::size_t>(y) * width + p0;
                for (int k = 0; k < n; ++k) ref[k] = reference(i0 + k);
                own_positions(flow_x + i0, flow_y + i0, p0, y, n, xs, ys);
                land(xs, ys, n, width, height, landing.get());
                blend(target, width, *landing, ref, n, own);
                fitted_positions(g, p0, y, n, xs, ys);
                land(xs, ys, n, width, height, fit_landing.get());
                blend(target, width, *fit_landing, ref, n, fitted);
                for (int k0 = 0; k0 < n; k0 += kBlock) {
                    BlockSums &s = row_sums[(p0 + k0) / kBlock];
                    for (int k = k0; k < std::min(k0 + kBlock, n); ++k) {
                        const double still = static_cast<double>(target[i0 + k]) - ref[k];
                        s.own += static_cast<double>(own[k]) * own[k];
                        s.fitted += static_cast<double>(fitted[k]) * fitted[k];
                        s.still += still * still;
                        s.own_kept += landing->kept[k];
                        s.fitted_kept += fit_landing->kept[k];
                    }
                }
            }
    });
    // The camera stood still unless the fitted motion matches the whole frame
    // clearly better than no motion: on a dark, noisy picture with little
    // detail (a night sky) the fit follows the noise, and a still camera
    // must not be taken for one that moves a few pixels.
    double still_norm = 0, fitted_norm = 0;
    for (std::size_t b = 0; b < sums.size(); ++b) {
        const int bx = static_cast<int>(b % bw), by = static_cast<int>(b / bw);
        const double n = static_cast<double>((std::min((bx + 1) * kBlock, width) - bx * kBlock) *
                                             (std::min((by + 1) * kBlock, height) - by * kBlock));
        still_norm += sums[b].still / (2.0 * n);
        fitted_norm += sums[b].fitted / (n + sums[b].fitted_kept);
    }
    const bool still = still_norm <= (1.0 + kPreferStill) * fitted_norm;
    const Affine motion = still ? Affine{} : g;
    // A still camera: the typical block's difference by no motion is the
    // noise, most of a frame being what the camera saw. A block whose own
    // flow moves it by more than a pixel yet whose difference is within what
    // noise gives elsewhere stays still: a thing moving that far would leave
    // more than noise, so its own flow found a better match in the noise.
    // (Under a moving camera the typical difference holds the fit's own
    // error, and blocks that move a little on their own, as in parallax or
    // ripples, keep their flow by the share alone.)
    const auto taken_of = [&](std::size_t b) {
        const int bx = static_cast<int>(b % bw), by = static_cast<int>(b / bw);
        const double n = static_cast<double>((std::min((bx + 1) * kBlock, width) - bx * kBlock) *
                                             (std::min((by + 1) * kBlock, height) - by * kBlock));
        return still ? sums[b].still / (2.0 * n) : sums[b].fitted / (n + sums[b].fitted_kept);
    };
    std::vector<double> taken(sums.size());
    for (std::size_t b = 0; b < sums.size(); ++b) taken[b] = taken_of(b);
    std::vector<double> order = taken;
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(order.size() / 2),
                     order.end());
    const double typical = order[order.size() / 2];
    tbb::parallel_for(0, bh, [&](int by) {
        const int y0 = by * kBlock, y1 = std::min(y0 + kBlock, height);
        for (int bx = 0; bx < bw; ++bx) {
            const int x0 = bx * kBlock, x1 = std::min(x0 + kBlock, width);
            const std::size_t b = static_cast<std::size_t>(by) * bw + bx;
            const BlockSums &s = sums[b];
            const double n = static_cast<double>((x1 - x0) * (y1 - y0));
            if (taken[b] > (1.0 + kPreferGlobal) * (s.own / (n + s.own_kept)) &&
                !(still && taken[b] <= kNoiseSpread * typical &&
                  mean_length(flow_x, flow_y, width, x0, x1, y0, y1) > kNoiseLength))
                continue;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * width + x;
                    flow_x[i] = motion.fx(static_cast<float>(x), static_cast<float>(y));
                    flow_y[i] = motion.fy(static_cast<float>(x), static_cast<float>(y));
                }
        }
    });
}

}  // namespace patch_flow
