// The per-pixel arithmetic of the two temporal filters, shared by the CPU
// filters (temporal_filter.cpp) and the compute-device kernels
// (accel/kernels), so that both produce the same samples. Everything here is
// plain float arithmetic in a fixed order; the build keeps floating-point
// contraction off, so the CPU filter and a kernel compiled elsewhere round
// identically.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tfpix {

using u16 = std::uint16_t;

// Noise model shared by both filters and the device tables: black offset,
// gain and the share of sigma^2 that does not grow with the signal.
inline constexpr float kNoiseOffset = 6032.0f;
inline constexpr float kNoiseGain = 180.0f;
inline constexpr float kFlatShare = 0.55f;

inline constexpr int kLimitEntries = 256;
inline constexpr int kMotionEntries = 128;

// Limit table: the largest patch distance accepted, by brightness (index:
// sample >> 8).
void fill_limit_table(float *limit, float sigma);
// Motion table: the confidence of a neighbour by flow magnitude (index:
// magnitude * motion_index_scale(flow_sigma)).
void fill_motion_table(float *motion, float flow_sigma);
// 128 / (3 * flow_sigma): flow magnitude to motion-table index.
float motion_index_scale(float flow_sigma);
// A usable flow_sigma: non-positive or non-finite values fall back to the
// preview's 1.5, so the tables never divide by zero.
float sane_flow_sigma(float flow_sigma);

// Everything the NLM neighbour step needs besides the frames.
struct NlmParams {
    int width;
    int height;
    float h;             // range width at green sites
    float h_chroma;      // range width at red and blue sites
    float dist_scale;    // motion_index_scale(flow_sigma)
    float motion_scale;  // how fast the patch limit tightens with motion
    const float *limit;
    const float *motion;
};

// The same-colour bilinear warp of one pixel: the top-left source sample and
// the four weights, taken from the pixel's flow.
struct Warp {
    int x0, y0;
    float w00, w01, w10, w11;
};

inline Warp make_warp(int x, int y, float fx, float fy) {
    const float flx = std::floor(fx), fly = std::floor(fy);
    const float ax = fx - flx, ay = fy - fly;
    Warp w;
    w.x0 = x + 2 * static_cast<int>(flx);
    w.y0 = y + 2 * static_cast<int>(fly);
    w.w00 = (1.0f - ax) * (1.0f - ay);
    w.w01 = ax * (1.0f - ay);
    w.w10 = (1.0f - ax) * ay;
    w.w11 = ax * ay;
    return w;
}

inline bool warp_exists(int x0, int y0, int width, int height) {
    return x0 >= 0 && x0 + 2 < width && y0 >= 0 && y0 + 2 < height;
}

inline float warp_sample(const u16 *f, int width, const Warp &w, int x0, int y0) {
    const u16 *r0 = f + static_cast<std::ptrdiff_t>(y0) * width + x0;
    const u16 *r1 = r0 + 2 * static_cast<std::ptrdiff_t>(width);
    return w.w00 * static_cast<float>(r0[0]) + w.w01 * static_cast<float>(r0[2]) +
           w.w10 * static_cast<float>(r1[0]) + w.w11 * static_cast<float>(r1[2]);
}

// e^x for the NLM filter's weights, the same on every processor and in every
// build: the C library's method (a 32-entry table of 2^(i/32) and a cubic,
// carried in double precision with fused multiply-adds), which on processors
// with FMA is what the library itself returns; its error is below 0.502 ULP.
// Written without branches so that a loop over many arguments is vectorised.
namespace exp_detail {
inline constexpr std::uint64_t kTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
inline constexpr double kInvLn2N = 0x1.71547652b82fep+5;  // 32 / ln 2
inline constexpr double kShift = 0x1.8p+52;  // rounds to an integer in the low bits
inline constexpr double kC0 = 0x1.c6af84b912394p-20, kC1 = 0x1.ebfce50fac4f3p-13,
                        kC2 = 0x1.62e42ff0c52d6p-6;
}  // namespace exp_detail

inline float nlm_exp(float x) {
    using namespace exp_detail;
    const double xd = x;
    const double kds = std::fma(kInvLn2N, xd, kShift);
    const std::uint64_t ki = std::bit_cast<std::uint64_t>(kds);
    const double kd = kds - kShift;
    const double r = std::fma(kInvLn2N, xd, -kd);  // x * 32 / ln 2 - k, in [-1/2, 1/2]
    const double s = std::bit_cast<double>(kTable[ki & 31] + (ki << 47));  // 2^(k/32)
    const double z = std::fma(r, kC0, kC1);
    const double r2 = r * r;
    double y = std::fma(r, kC2, 1.0);
    y = std::fma(z, r2, y);
    const float e = static_cast<float>(y * s);
    // Beyond the table's range: 0 below half the smallest subnormal (and at
    // minus infinity), infinity above the largest float, not-a-number kept.
    const float low = x < -0x1.9fe368p6f ? 0.0f : e;
    const float high = x > 0x1.62e42ep6f ? HUGE_VALF : low;
    return x != x ? x + x : high;
}

// Gaussian range weight exp(-d2 / (2 s^2)). A range width of 0 (a perfectly
// clean frame, or strength 0) is the limit of the Gaussian: full weight for an
// exact match, none otherwise, never 0/0.
inline float range_weight(float d2, float s) {
    if (!(s > 0.0f)) return d2 == 0.0f ? 1.0f : 0.0f;
    return std::exp(-d2 / (2.0f * s * s));
}

// What a neighbour's flow gives the pixels of one 2x2 cell: their starting
// weight (0 where they skip the neighbour) and their same-colour warp. The
// motion confidence, the motion-edge factor and the warp depend on the cell's
// flow only, so they are worked out once per cell.
struct NlmCell {
    float w0;      // motion confidence times motion-edge factor; 0: skip
    float m;       // flow magnitude
    int dx2, dy2;  // 2 * floor(flow): the warp's offset in samples
    float w00, w01, w10, w11;
};

inline NlmCell nlm_cell(const NlmParams &p, const float *flow_x, const float *flow_y, int cx,
                        int cy) {
    NlmCell cl{};
    const int hw = p.width / 2, hh = p.height / 2;
    const std::ptrdiff_t cell = static_cast<std::ptrdiff_t>(cy) * hw + cx;
    const float fx = flow_x[cell], fy = flow_y[cell];
    const float m = std::sqrt(fx * fx + fy * fy);
    const float fi = m * p.dist_scale;
    if (!(fi < static_cast<float>(kMotionEntries))) return cl;  // also NaN
    float dw = p.motion[static_cast<int>(fi)];
    if (dw < 0.01f) return cl;

    float q = 1.0f;
    // For the pixels of this cell, x >= 2 and y >= 2 mean cx >= 1 and cy >= 1.
    if (cx >= 1 && cy >= 1 && cx + 1 < hw && cy + 1 < hh) {
        const std::ptrdiff_t l = cell - 1, r = cell + 1, u = cell - hw, d = cell + hw;
        const float dxh = flow_x[r] - flow_x[l], dyh = flow_y[r] - flow_y[l];
        const float dxv = flow_x[d] - flow_x[u], dyv = flow_y[d] - flow_y[u];
        const float g = 0.5f * std::sqrt(std::max(dxh * dxh + dyh * dyh, dxv * dxv + dyv * dyv));
        if (m > 0.3f && g > 0.15f) {
            const auto mag = [&](std::ptrdiff_t i) {
                return std::sqrt(flow_x[i] * flow_x[i] + flow_y[i] * flow_y[i]);
            };
            const float gx = mag(r) - mag(l), gy = mag(d) - mag(u);
            const float gm = std::sqrt(gx * gx + gy * gy);
            if (gm > 0.01f) {
                const float cs = (fx * gx + fy * gy) / (m * gm);
                const float ramp = std::clamp((g - 0.15f) / 0.6f, 0.0f, 1.0f);
                if (cs < 0.0f)
                    q = 1.0f + 0.95f * cs * ramp;
                else if (cs < 0.3f)
                    q = 1.0f - 0.5f * (1.0f - cs / 0.3f) * ramp;
            }
        }
        if (g > 0.5f) {
            dw = dw * (1.0f - std::clamp((g - 0.5f) / 1.5f, 0.0f, 1.0f));
            if (dw < 0.01f) return cl;
        }
    }
    const float w0 = q * dw;
    if (w0 < 0.01f) return cl;
    const Warp wp = make_warp(0, 0, fx, fy);
    cl.w0 = w0;
    cl.m = m;
    cl.dx2 = wp.x0;
    cl.dy2 = wp.y0;
    cl.w00 = wp.w00;
    cl.w01 = wp.w01;
    cl.w10 = wp.w10;
    cl.w11 = wp.w11;
    return cl;
}

// The rest of the NLM neighbour step once the patch distance msd and the
// warped value v0 of pixel (x, y), centre (or guide) sample c, are known.
inline bool nlm_decide(const NlmParams &p, const NlmCell &cl, u16 c, float msd, float v0, int x,
                       int y, float *w_out, float *v_out) {
    const float cf = static_cast<float>(c);
    const float t = p.limit[c >> 8];
    const float lim = std::max(t / (1.0f + cl.m * p.motion_scale), 0.471f * t);
    if (std::sqrt(msd) > lim) return false;

    // Red and blue sites of an RGGB mosaic have the same parity in x and y.
    const float hs = ((x ^ y) & 1) == 0 ? p.h_chroma : p.h;
    const float he = hs * (1.0f + 0.5f * std::clamp(1.0f - cf / 8000.0f, 0.0f, 1.0f));
    float w = cl.w0 * (he > 0.0f ? nlm_exp(-msd / (2.0f * he * he)) : range_weight(msd, he));
    if (c < 10000 && v0 > cf) {
        const float e = (v0 - cf) / std::max(t, 1.0f);
        w = w * nlm_exp(-2.0f * (e * e));
    }
    *w_out = w;
    *v_out = v0;
    return true;
}

// The NLM neighbour step for pixel (x, y) of a cell whose w0 is not 0: the
// weight w and warped value W0 of the neighbour frame `nb`, or false where
// the pixel skips it. `ref` is the frame whose patches and brightness judge
// the neighbour: the centre frame itself on the CPU, the guide image on the
// device.
inline bool nlm_pixel(const NlmParams &p, const NlmCell &cl, const u16 *ref, const u16 *nb, int x,
                      int y, float *w_out, float *v_out) {
    const int width = p.width, height = p.height;
    const Warp wp{x + cl.dx2, y + cl.dy2, cl.w00, cl.w01, cl.w10, cl.w11};
    if (!warp_exists(wp.x0, wp.y0, width, height)) return false;

    // Patch distance over the 3 x 3 same-colour positions, row by row.
    float sum = 0.0f;
    int n = 0;
    if (x >= 2 && x + 2 < width && y >= 2 && y + 2 < height && wp.x0 >= 2 && wp.x0 + 4 < width &&
        wp.y0 >= 2 && wp.y0 + 4 < height) {
        // Inside: every position counts; the same sums without the tests.
        const std::ptrdiff_t w = width;
        const u16 *f = nb + (wp.y0 - 2) * w + (wp.x0 - 2);
        const u16 *c = ref + (y - 2) * w + (x - 2);
        for (int dy = 0; dy < 3; ++dy) {
            const u16 *f0 = f + 2 * dy * w, *f1 = f0 + 2 * w;
            const u16 *cr = c + 2 * dy * w;
            for (int dx = 0; dx < 3; ++dx) {
                const float v = wp.w00 * static_cast<float>(f0[2 * dx]) +
                                wp.w01 * static_cast<float>(f0[2 * dx + 2]) +
                                wp.w10 * static_cast<float>(f1[2 * dx]) +
                                wp.w11 * static_cast<float>(f1[2 * dx + 2]);
                const float d = static_cast<float>(cr[2 * dx]) - v;
                sum += d * d;
            }
        }
        n = 9;
    } else {
        for (int dy = -1; dy <= 1; ++dy) {
            const int ry = y + 2 * dy, wy = wp.y0 + 2 * dy;
            if (ry < 0 || ry >= height) continue;
            for (int dx = -1; dx <= 1; ++dx) {
                const int rx = x + 2 * dx, wx = wp.x0 + 2 * dx;
                if (rx < 0 || rx >= width || !warp_exists(wx, wy, width, height)) continue;
                const float d =
                    static_cast<float>(ref[static_cast<std::ptrdiff_t>(ry) * width + rx]) -
                    warp_sample(nb, width, wp, wx, wy);
                sum += d * d;
                ++n;
            }
        }
    }
    // The pixel's own warp exists, so its own position always counts.
    return nlm_decide(p, cl, ref[static_cast<std::ptrdiff_t>(y) * width + x],
                      sum / static_cast<float>(n), warp_sample(nb, width, wp, wp.x0, wp.y0), x, y,
                      w_out, v_out);
}

// Per-row scratch of the NLM neighbour step.
struct NlmRowScratch {
    std::vector<NlmCell> cells;
    std::vector<float> a00, a01, a10, a11, sum, v0, w0, m, t, w, arg1, arg2;
    void fit(int width) {
        const std::size_t n = static_cast<std::size_t>(width) + 2;
        if (cells.size() < n) {
            cells.resize(n);
            for (auto *v : {&a00, &a01, &a10, &a11, &sum, &v0, &w0, &m, &t, &w, &arg1, &arg2})
                v->resize(n);
        }
    }
};

// The patch sums and warped values of the pixels [xa, xb) of row y, all
// inside the frame with one warp offset (dx2, dy2): the same sums as
// nlm_pixel, laid out so the compiler can work on several pixels at once.
void nlm_patch_run(const u16 *ref, const u16 *nb, int width, int y, int dx2, int dy2, int xa,
                   int xb, const float *a00, const float *a01, const float *a10, const float *a11,
                   float *sum_out, float *v0_out);

// nlm_decide for the pixels [xa, xb) of row y, all in one run of nlm_patch_run
// (sum, v0) with their cells' w0 and m and their limit-table entries t:
// everything but the exponentials, with the same float operations in the same
// order as nlm_decide, on several pixels at once. Leaves each pixel's starting
// weight in w (0 where the pixel skips the neighbour: a taking part w0 is at
// least 0.01) and the arguments of its range weight's and its dark-centre
// factor's exponentials in arg1 and arg2 (0 where there is no dark-centre
// factor). Range widths above 0 only.
void nlm_decide_run(const NlmParams &p, const u16 *crow, int y, int xa, int xb, const float *sum,
                    const float *v0, const float *w0, const float *m, const float *t, float *w,
                    float *arg1, float *arg2);

// The exponentials of nlm_decide_run's pixels, and their sums.
void nlm_weigh_run(int xa, int xb, const float *w, const float *arg1, const float *arg2,
                   const float *v0, float *V, float *W);

// One row of the NLM neighbour step: adds w * W0 to V and w to W where the
// neighbour takes part. With `cells_kept`, s already holds the cells of row
// y's cell row for this neighbour and flow (its other row came just before).
inline void nlm_accumulate_row(const NlmParams &p, const u16 *ref, const u16 *nb,
                               const float *flow_x, const float *flow_y, int y, float *V, float *W,
                               NlmRowScratch &s, bool cells_kept = false) {
    const int width = p.width, height = p.height;
    const int hw = width / 2, cy = y >> 1;
    // An odd last row or column has no flow cell: no neighbour there.
    if (cy >= height / 2) return;
    s.fit(width);
    NlmCell *cells = s.cells.data();
    if (!cells_kept)
        for (int cx = 0; cx < hw; ++cx) cells[cx] = nlm_cell(p, flow_x, flow_y, cx, cy);
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(y) * width;
    // A range width of 0 (or not a number) takes range_weight's limit case,
    // pixel by pixel.
    const bool vector_decide = p.h > 0.0f && p.h_chroma > 0.0f;
    const auto add = [&](const NlmCell &cl, int x, float msd, float v0) {
        float w, v;
        if (nlm_decide(p, cl, ref[row + x], msd, v0, x, y, &w, &v)) {
            V[x] += w * v;
            W[x] += w;
        }
    };
    const auto slow = [&](int x) {
        float w, v;
        if (nlm_pixel(p, cells[x >> 1], ref, nb, x, y, &w, &v)) {
            V[x] += w * v;
            W[x] += w;
        }
    };
    for (int cx = 0; cx < hw;) {
        const NlmCell &cl = cells[cx];
        if (cl.w0 == 0.0f) {
            ++cx;
            continue;
        }
        // A run of cells that take part with the same warp offset.
        int ce = cx + 1;
        while (ce < hw && cells[ce].w0 != 0.0f && cells[ce].dx2 == cl.dx2 &&
               cells[ce].dy2 == cl.dy2)
            ++ce;
        const int xa = 2 * cx, xe = 2 * ce;
        // Pixels whose patch and warped patch lie wholly inside the frame.
        const int y0 = y + cl.dy2;
        int fa = xe, fb = xe;
        if (y >= 2 && y + 2 < height && y0 >= 2 && y0 + 4 < height) {
            fa = std::max({xa, 2, 2 - cl.dx2});
            fb = std::min({xe, width - 2, width - 4 - cl.dx2});
            if (fa >= fb) fa = fb = xe;
        }
        for (int x = xa; x < fa; ++x) slow(x);
        if (fa < fb) {
            for (int x = fa; x < fb; ++x) {
                const NlmCell &c = cells[x >> 1];
                s.a00[x] = c.w00;
                s.a01[x] = c.w01;
                s.a10[x] = c.w10;
                s.a11[x] = c.w11;
            }
            nlm_patch_run(ref, nb, width, y, cl.dx2, cl.dy2, fa, fb, s.a00.data(), s.a01.data(),
                          s.a10.data(), s.a11.data(), s.sum.data(), s.v0.data());
            if (vector_decide) {
                for (int x = fa; x < fb; ++x) {
                    const NlmCell &c = cells[x >> 1];
                    s.w0[x] = c.w0;
                    s.m[x] = c.m;
                    s.t[x] = p.limit[ref[row + x] >> 8];
                }
                nlm_decide_run(p, ref + row, y, fa, fb, s.sum.data(), s.v0.data(), s.w0.data(),
                               s.m.data(), s.t.data(), s.w.data(), s.arg1.data(), s.arg2.data());
                nlm_weigh_run(fa, fb, s.w.data(), s.arg1.data(), s.arg2.data(), s.v0.data(), V,
                              W);
            } else {
                for (int x = fa; x < fb; ++x) add(cells[x >> 1], x, s.sum[x] / 9.0f, s.v0[x]);
            }
        }
        for (int x = fb; x < xe; ++x) slow(x);
        cx = ce;
    }
}

// The normalisation of the sums: V / W rounded to a sample. Where no weight
// was gathered at all (a centre weight of 0 and no neighbour) the centre
// sample stands.
inline u16 nlm_normalize(float V, float W, u16 centre) {
    if (!(W > 0.0f)) return centre;
    const float r = V / W + 0.5f;
    if (!(r > 0.0f)) return 0;
    if (r >= 65535.0f) return 65535;
    return static_cast<u16>(r);
}

// Variance-stabilised bilateral filter.
struct VstParams {
    int width;
    int height;
    float r;             // 0.55 sigma^2 / 180^2: the flat noise in the stabilised domain
    float h;             // range width in the stabilised domain
    float max_diff;      // largest stabilised difference accepted
    float flow_falloff;  // flow weight exp(-|flow|^2 / flow_falloff)
    float min_z;         // floor of the estimate before the inverse
};

inline float vst_r(float sigma) {
    return kFlatShare * sigma * sigma / (kNoiseGain * kNoiseGain);
}

inline float vst_z(float v, float r) {
    const float a = v > kNoiseOffset ? (v - kNoiseOffset) / kNoiseGain + 0.375f : 0.375f;
    return 2.0f * std::sqrt(std::max(a + r, 0.0f));
}

// The accepted neighbours' largest flow magnitude is kept with its sign bit
// set, so that a buffer cleared to +0 tells "no neighbour" apart from "a
// neighbour that did not move" (-0).
inline float vst_raise_flow(float stored, float m) {
    return -std::max(std::fabs(stored), m);
}

// What a neighbour's flow gives the pixels of one 2x2 cell in the VST
// filter: the warp, the flow weight and the flow magnitude.
struct VstCell {
    bool ok;  // false: the displacement leaves the frame (or is not a number)
    int dx2, dy2;
    float w00, w01, w10, w11;
    float flow_weight;
    float m;
};

inline VstCell vst_cell(const VstParams &p, const float *flow_x, const float *flow_y, int cx,
                        int cy) {
    VstCell c{};
    const std::ptrdiff_t cell = static_cast<std::ptrdiff_t>(cy) * (p.width / 2) + cx;
    const float fx = flow_x[cell], fy = flow_y[cell];
    // A displacement beyond the frame cannot warp (and would not fit an int).
    if (!(std::fabs(fx) < static_cast<float>(p.width)) ||
        !(std::fabs(fy) < static_cast<float>(p.height)))
        return c;
    const Warp wp = make_warp(0, 0, fx, fy);
    const float f2 = fx * fx + fy * fy;
    c.ok = true;
    c.dx2 = wp.x0;
    c.dy2 = wp.y0;
    c.w00 = wp.w00;
    c.w01 = wp.w01;
    c.w10 = wp.w10;
    c.w11 = wp.w11;
    c.flow_weight = std::exp(-f2 / p.flow_falloff);
    c.m = std::sqrt(f2);
    return c;
}

struct VstRowScratch {
    std::vector<VstCell> cells;
    std::vector<float> zc;
    void fit(int width) {
        const std::size_t n = static_cast<std::size_t>(width) + 2;
        if (cells.size() < n) {
            cells.resize(n);
            zc.resize(n);
        }
    }
};

// The stabilised centre samples of row y into s.zc.
inline void vst_centre_row(const VstParams &p, const u16 *centre, int y, VstRowScratch &s) {
    s.fit(p.width);
    const u16 *c = centre + static_cast<std::ptrdiff_t>(y) * p.width;
    for (int x = 0; x < p.width; ++x) s.zc[x] = vst_z(static_cast<float>(c[x]), p.r);
}

// One neighbour over row y (after vst_centre_row): accumulates each accepted
// stabilised neighbour sample into S and W and raises the flagged largest
// flow in MF.
inline void vst_collect_row(const VstParams &p, const u16 *nb, const float *flow_x,
                            const float *flow_y, int y, float *S, float *W, float *MF,
                            VstRowScratch &s) {
    const int width = p.width, height = p.height;
    const int hw = width / 2, cy = y >> 1;
    // An odd last row or column has no flow cell: no neighbour there.
    if (cy >= height / 2) return;
    s.fit(width);
    VstCell *cells = s.cells.data();
    for (int cx = 0; cx < hw; ++cx) cells[cx] = vst_cell(p, flow_x, flow_y, cx, cy);
    for (int x = 0; x < 2 * hw; ++x) {
        const VstCell &cl = cells[x >> 1];
        if (!cl.ok) continue;
        const Warp wp{x + cl.dx2, y + cl.dy2, cl.w00, cl.w01, cl.w10, cl.w11};
        if (!warp_exists(wp.x0, wp.y0, width, height)) continue;
        const float zk = vst_z(warp_sample(nb, width, wp, wp.x0, wp.y0), p.r);
        const float e = zk - s.zc[x];
        if (std::fabs(e) > p.max_diff) continue;
        const float w = range_weight(e * e, p.h) * cl.flow_weight;
        W[x] += w;
        S[x] += w * zk;
        MF[x] = vst_raise_flow(MF[x], cl.m);
    }
}

// The stabilised estimate of a pixel from its sums: the centre's share of the
// weight is raised to the motion-dependent centre weight, then the floor.
// Returns a negative value where no neighbour was accepted.
inline float vst_estimate(const VstParams &p, float zc, float S, float W, float max_flow) {
    if (!std::signbit(max_flow)) return -1.0f;
    const float mf = -max_flow;
    const float cw = 0.3f + 0.3f * std::min(mf / 3.0f, 1.0f);
    if (1.0f / (W + 1.0f) < cw && W > 0.0f) {
        const float s = (1.0f - cw) / (cw * W);
        S *= s;
        W *= s;
    }
    return std::max((zc + S) / (W + 1.0f), p.min_z);
}

// The inverse transform of an estimate to a sample.
inline u16 vst_inverse(float zh, float r) {
    float v = kNoiseGain * (zh * zh / 4.0f - 0.375f - r) + kNoiseOffset;
    if (zh > 1.0f) v += kNoiseGain / (4.0f * zh * zh);
    const float c = std::clamp(v, 0.0f, 65535.0f) + 0.5f;
    return c >= 65535.0f ? u16{65535} : static_cast<u16>(c);
}

// The transform is flat at and below the noise offset, so a stabilised
// estimate there has no inverse (it would come back as the offset itself, far
// above a dark or dark-subtracted sample): such centre samples pass unchanged.
inline u16 vst_finish(const VstParams &p, u16 c, float S, float W, float max_flow) {
    if (static_cast<float>(c) <= kNoiseOffset) return c;
    const float zh = vst_estimate(p, vst_z(static_cast<float>(c), p.r), S, W, max_flow);
    if (zh < 0.0f) return c;
    return vst_inverse(zh, p.r);
}

}  // namespace tfpix
