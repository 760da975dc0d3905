#include "platform/flow/patch_flow.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/vector_clones.h"
#include "platform/vector_lanes.h"

namespace patch_flow {

namespace {

constexpr int kPatch = 8;        // patch side; one row is one 8-float vector
constexpr int kStride = 3;       // patch grid step
constexpr int kPasses = 2;       // forward, then backward propagation
constexpr int kIterations = 12;  // Gauss-Newton steps per pass at most
constexpr int kFinest = 1;       // the flow is searched down to half this image's size
constexpr int kPad = 16;         // replicated border around a target level
constexpr int kStripe = 8;       // patch rows a propagation sweep runs over
// Added to the diagonal of a patch's normal matrix (intensities 0..255, sums
// over the 64 pixels): on flat, noisy patches the Gauss-Newton step would
// otherwise chase the noise, and the flow of a still picture would jitter by
// a fraction of a pixel; textured patches, whose gradient energy is far
// larger, are not held back.
constexpr float kRidge = 200.0f;

struct Plane {
    int w = 0, h = 0;
    std::vector<float> v;
    void resize(int width, int height) {
        // Buffers are reused from flow to flow: no fresh pages to fault in,
        // and every caller writes all of a plane it resizes.
        w = width;
        h = height;
        v.resize(static_cast<std::size_t>(w) * h);
    }
    float *row(int y) { return v.data() + static_cast<std::size_t>(y) * w; }
    const float *row(int y) const { return v.data() + static_cast<std::size_t>(y) * w; }
};

// A target level with kPad replicated pixels on every side, so a patch may be
// read a little outside the image without a test per sample.
struct Padded {
    int w = 0, h = 0, stride = 0;
    std::vector<float> v;
    const float *at(int x, int y) const {
        return v.data() + static_cast<std::size_t>(y + kPad) * stride + (x + kPad);
    }
};

void downsample(const float *src, int w, int h, Plane &dst) {
    dst.resize(w / 2, h / 2);
    tbb::parallel_for(0, dst.h, [&](int y) {
        const float *a = src + static_cast<std::size_t>(2 * y) * w, *b = a + w;
        float *d = dst.row(y);
        for (int x = 0; x < dst.w; ++x)
            d[x] = 0.25f * (a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]);
    });
}

void pad(const Plane &src, Padded &dst) {
    dst.w = src.w;
    dst.h = src.h;
    dst.stride = src.w + 2 * kPad;
    dst.v.resize(static_cast<std::size_t>(dst.stride) * (src.h + 2 * kPad));
    for (int y = -kPad; y < src.h + kPad; ++y) {
        const float *s = src.row(std::clamp(y, 0, src.h - 1));
        float *d = dst.v.data() + static_cast<std::size_t>(y + kPad) * dst.stride;
        std::fill(d, d + kPad, s[0]);
        std::memcpy(d + kPad, s, sizeof(float) * static_cast<std::size_t>(src.w));
        std::fill(d + kPad + src.w, d + dst.stride, s[src.w - 1]);
    }
}

// Sobel derivatives scaled to intensity per pixel, replicated border.
void gradients(const Plane &img, Plane &gx, Plane &gy) {
    gx.resize(img.w, img.h);
    gy.resize(img.w, img.h);
    tbb::parallel_for(0, img.h, [&](int y) {
        const float *u = img.row(std::max(y - 1, 0)), *m = img.row(y),
                    *d = img.row(std::min(y + 1, img.h - 1));
        float *ox = gx.row(y), *oy = gy.row(y);
        for (int x = 0; x < img.w; ++x) {
            const int l = std::max(x - 1, 0), r = std::min(x + 1, img.w - 1);
            ox[x] = ((u[r] - u[l]) + 2 * (m[r] - m[l]) + (d[r] - d[l])) * 0.125f;
            oy[x] = ((d[l] - u[l]) + 2 * (d[x] - u[x]) + (d[r] - u[r])) * 0.125f;
        }
    });
}

// Where a bilinear resize reads along one axis: for each output position the
// two source positions and the weight of the second.
struct Taps {
    std::vector<int> lo, hi;
    std::vector<float> frac;
    void make(int from, int to) {
        const float scale = static_cast<float>(from) / to;
        lo.resize(static_cast<std::size_t>(to));
        hi.resize(lo.size());
        frac.resize(lo.size());
        for (int x = 0; x < to; ++x) {
            const float f =
                std::clamp((x + 0.5f) * scale - 0.5f, 0.0f, static_cast<float>(from - 1));
            lo[x] = std::min(static_cast<int>(f), from - 1);
            hi[x] = std::min(lo[x] + 1, from - 1);
            frac[x] = f - lo[x];
        }
    }
};

CG_VECTOR_CLONES void lerp_rows(const float *top, const float *bot, float a, float gain, float *out,
                                int w) {
    for (int x = 0; x < w; ++x) out[x] = gain * (top[x] + a * (bot[x] - top[x]));
}

// A row of sw samples resized across to w. Where eight outputs read within
// eight neighbouring samples (an enlargement) those are loaded as one row and
// shuffled into place; the sums are the same either way.
CG_VECTOR_CLONES void resize_across(const float *src, int sw, const Taps &cols, int w, float *out) {
    using lanes::F8;
    using lanes::I8;
    const int *lo = cols.lo.data(), *hi = cols.hi.data();
    const float *fr = cols.frac.data();
    int x = 0;
    for (; x + 8 <= w; x += 8) {
        const int base = lo[x];
        if (base + 8 > sw || hi[x + 7] - base > 7) {
            for (int k = x; k < x + 8; ++k) out[k] = src[lo[k]] + fr[k] * (src[hi[k]] - src[lo[k]]);
            continue;
        }
        F8 row, f;
        I8 il, ih;
        std::memcpy(&row, src + base, sizeof row);
        std::memcpy(&f, fr + x, sizeof f);
        std::memcpy(&il, lo + x, sizeof il);
        std::memcpy(&ih, hi + x, sizeof ih);
#if defined(__clang__)
        // (Clang's shuffles take constant lanes only; the values are the same.)
        F8 a, b;
        for (int k = 0; k < 8; ++k) {
            a[k] = row[il[k] - base];
            b[k] = row[ih[k] - base];
        }
#else
        const F8 a = __builtin_shuffle(row, il - base), b = __builtin_shuffle(row, ih - base);
#endif
        const F8 v = a + f * (b - a);
        std::memcpy(out + x, &v, sizeof v);
    }
    for (; x < w; ++x) out[x] = src[lo[x]] + fr[x] * (src[hi[x]] - src[lo[x]]);
}

// Bilinear resize of both flow components to w x h at `out_x`, `out_y`, times
// `gain` (the ratio of sizes). Source rows are resized across once per band
// of output rows, and every output row blends two of those: the same sums as
// blending the four source samples per pixel, in the same order.
void resize_flow(const Plane &src_x, const Plane &src_y, float *out_x, float *out_y, int w, int h,
                 float gain, Taps &cols, Taps &rows) {
    const int sw = src_x.w, sh = src_x.h;
    cols.make(sw, w);
    rows.make(sh, h);
    tbb::parallel_for(tbb::blocked_range<int>(0, h, 16), [&](const tbb::blocked_range<int> &band) {
        // Two source rows resized across, for each component: slot sy % 2
        // holds source row sy.
        std::vector<float> across(4 * static_cast<std::size_t>(w));
        int held[2] = {-1, -1};
        const auto row_across = [&](int sy, int comp) {
            return across.data() + (2 * static_cast<std::size_t>(sy % 2) + comp) * w;
        };
        const auto fetch = [&](int sy) {
            if (held[sy % 2] == sy) return;
            held[sy % 2] = sy;
            resize_across(src_x.row(sy), sw, cols, w, row_across(sy, 0));
            resize_across(src_y.row(sy), sw, cols, w, row_across(sy, 1));
        };
        for (int y = band.begin(); y < band.end(); ++y) {
            const int y0 = rows.lo[y], y1 = rows.hi[y];
            fetch(y0);
            fetch(y1);
            const float a = rows.frac[y];
            const std::size_t o = static_cast<std::size_t>(y) * w;
            lerp_rows(row_across(y0, 0), row_across(y1, 0), a, gain, out_x + o, w);
            lerp_rows(row_across(y0, 1), row_across(y1, 1), a, gain, out_y + o, w);
        }
    });
}

// One patch row: eight floats in one value.
using Row = lanes::F8;
static_assert(sizeof(Row) == kPatch * sizeof(float));
using lanes::F4;

inline Row load(const float *p) {
    return lanes::load<Row>(p);
}
using lanes::store;

// The sums of four rows' lanes, each always in the same order:
// ((r0 + r4) + (r2 + r6)) + ((r1 + r5) + (r3 + r7)). The four are summed side
// by side, a few shuffles instead of a lane at a time.
inline F4 across(Row a, Row b, Row c, Row d) {
    const auto fold = [](Row r) {
        return __builtin_shufflevector(r, r, 0, 1, 2, 3) +
               __builtin_shufflevector(r, r, 4, 5, 6, 7);
    };
    const F4 fa = fold(a), fb = fold(b), fc = fold(c), fd = fold(d);
    // Lanes 0 + 2 and 1 + 3 of each.
    const F4 ab =
        __builtin_shufflevector(fa, fb, 0, 1, 4, 5) + __builtin_shufflevector(fa, fb, 2, 3, 6, 7);
    const F4 cd =
        __builtin_shufflevector(fc, fd, 0, 1, 4, 5) + __builtin_shufflevector(fc, fd, 2, 3, 6, 7);
    return __builtin_shufflevector(ab, cd, 0, 2, 4, 6) +
           __builtin_shufflevector(ab, cd, 1, 3, 5, 7);
}

int patches_along(int side) {
    return 1 + (side - kPatch) / kStride;
}

}  // namespace

// One level of the reference: image, gradients, and for every patch of the
// grid the inverse of its mean-normalised normal matrix and its mean gradient.
struct RefLevel {
    Plane img, gx, gy;
    int ws = 0, hs = 0;
    std::vector<float> ih11, ih12, ih22, mgx, mgy;
};

class FlowReference {
  public:
    int width = 0, height = 0, finest = 0, coarsest = 0;
    std::vector<RefLevel> levels;  // by scale; those below `finest` hold nothing
};

namespace {

void prepare_patches(RefLevel &L) {
    L.ws = patches_along(L.img.w);
    L.hs = patches_along(L.img.h);
    const std::size_t n = static_cast<std::size_t>(L.ws) * L.hs;
    L.ih11.resize(n);
    L.ih12.resize(n);
    L.ih22.resize(n);
    L.mgx.resize(n);
    L.mgy.resize(n);
    tbb::parallel_for(0, L.hs, [&](int i) {
        for (int j = 0; j < L.ws; ++j) {
            double sxx = 0, syy = 0, sxy = 0, sx = 0, sy = 0;
            for (int r = 0; r < kPatch; ++r) {
                const float *gx = L.gx.row(i * kStride + r) + j * kStride;
                const float *gy = L.gy.row(i * kStride + r) + j * kStride;
                for (int c = 0; c < kPatch; ++c) {
                    sxx += gx[c] * gx[c];
                    syy += gy[c] * gy[c];
                    sxy += gx[c] * gy[c];
                    sx += gx[c];
                    sy += gy[c];
                }
            }
            constexpr double np = kPatch * kPatch;
            const double h11 = sxx - sx * sx / np + kRidge, h22 = syy - sy * sy / np + kRidge;
            const double h12 = sxy - sx * sy / np;
            const double det = std::max(h11 * h22 - h12 * h12, 1e-12);
            const std::size_t k = static_cast<std::size_t>(i) * L.ws + j;
            L.ih11[k] = static_cast<float>(h22 / det);
            L.ih22[k] = static_cast<float>(h11 / det);
            L.ih12[k] = static_cast<float>(-h12 / det);
            L.mgx[k] = static_cast<float>(sx / np);
            L.mgy[k] = static_cast<float>(sy / np);
        }
    });
}

// Levels from `finest` to `coarsest` exist (each at least one patch); the
// coarsest is chosen so that its larger side spans some four patches.
void choose_scales(int w, int h, int *finest, int *coarsest) {
    int c = static_cast<int>(std::log2(std::max(w, h) / (4.0 * kPatch)) + 0.5);
    c = std::max(c, 0);
    while (c > 0 && ((w >> c) < kPatch || (h >> c) < kPatch)) --c;
    *coarsest = c;
    *finest = std::min(kFinest, c);
}

struct PatchEval {
    float ssd, b1, b2;
};

// Mean-normalised residual of the reference patch at (x0, y0) against the
// target at (x0 + u, y0 + v): its sum of squares and the gradient products
// of the Gauss-Newton step.
inline PatchEval evaluate(const RefLevel &L, const Padded &T, int x0, int y0, float u, float v,
                          float mgx, float mgy) {
    const float px = x0 + u, py = y0 + v;
    const int ix = static_cast<int>(std::floor(px)), iy = static_cast<int>(std::floor(py));
    const float ax = px - ix, ay = py - iy;
    const float w00 = (1 - ax) * (1 - ay), w01 = ax * (1 - ay), w10 = (1 - ax) * ay, w11 = ax * ay;
    Row sum{}, sq{}, b1{}, b2{};
    for (int r = 0; r < kPatch; ++r) {
        const float *t0 = T.at(ix, iy + r), *t1 = T.at(ix, iy + r + 1);
        const Row d = w00 * load(t0) + w01 * load(t0 + 1) + w10 * load(t1) + w11 * load(t1 + 1) -
                      load(L.img.row(y0 + r) + x0);
        sum += d;
        sq += d * d;
        b1 += load(L.gx.row(y0 + r) + x0) * d;
        b2 += load(L.gy.row(y0 + r) + x0) * d;
    }
    constexpr float np = kPatch * kPatch;
    const F4 sums = across(sum, sq, b1, b2);
    const float total = sums[0], mean = total / np;
    return {sums[1] - total * mean, sums[2] - np * mgx * mean, sums[3] - np * mgy * mean};
}

// Keeps a patch's samples inside the padded target.
inline void clamp_shift(const Padded &T, int x0, int y0, float *u, float *v) {
    *u = std::clamp(*u, static_cast<float>(-kPad - x0),
                    static_cast<float>(T.w + kPad - kPatch - 1 - x0) - 0.001f);
    *v = std::clamp(*v, static_cast<float>(-kPad - y0),
                    static_cast<float>(T.h + kPad - kPatch - 1 - y0) - 0.001f);
}

struct Candidates {
    float u[3], v[3];
    int n = 0;
    void add(float a, float b) {
        u[n] = a;
        v[n] = b;
        ++n;
    }
};

// Searches patch (i, j) from the best of its candidates; `known`, when not
// null, is the evaluation at the first candidate, found before. A candidate
// that repeats an earlier one is not evaluated again: it would fit exactly as
// well, and only a better fit takes its place. `found` receives the
// evaluation at the flow the patch keeps.
inline void search_patch(const RefLevel &L, const Padded &T, int i, int j, const Candidates &cand,
                         const PatchEval *known, float *su, float *sv, PatchEval *found) {
    const std::size_t k = static_cast<std::size_t>(i) * L.ws + j;
    const int x0 = j * kStride, y0 = i * kStride;
    const float mgx = L.mgx[k], mgy = L.mgy[k];
    float u = 0, v = 0;
    PatchEval best{};
    float tried_u[3], tried_v[3];
    for (int c = 0; c < cand.n; ++c) {
        float cu = cand.u[c], cv = cand.v[c];
        clamp_shift(T, x0, y0, &cu, &cv);
        tried_u[c] = cu;
        tried_v[c] = cv;
        bool repeat = false;
        for (int d = 0; d < c; ++d) repeat |= tried_u[d] == cu && tried_v[d] == cv;
        if (repeat) continue;
        const PatchEval e = c == 0 && known ? *known : evaluate(L, T, x0, y0, cu, cv, mgx, mgy);
        if (c == 0 || e.ssd < best.ssd) {
            best = e;
            u = cu;
            v = cv;
        }
    }
    const float start_u = u, start_v = v;
    const PatchEval start = best;
    const float h11 = L.ih11[k], h12 = L.ih12[k], h22 = L.ih22[k];
    for (int it = 0; it < kIterations; ++it) {
        const float du = h11 * best.b1 + h12 * best.b2, dv = h12 * best.b1 + h22 * best.b2;
        float nu = u - du, nv = v - dv;
        clamp_shift(T, x0, y0, &nu, &nv);
        const PatchEval e = evaluate(L, T, x0, y0, nu, nv, mgx, mgy);
        if (!(e.ssd < best.ssd)) break;
        best = e;
        u = nu;
        v = nv;
        if (du * du + dv * dv < 1e-4f) break;
    }
    // A patch that wandered off further than its own size found another
    // structure, not its match.
    if ((u - start_u) * (u - start_u) + (v - start_v) * (v - start_v) > kPatch * kPatch) {
        u = start_u;
        v = start_v;
        best = start;
    }
    *su = u;
    *sv = v;
    *found = best;
}

// The patch rows i0..i1-1, swept forward and then backward: each patch
// starts from the best of its own flow and its last searched neighbours'.
// `evals` holds each patch's evaluation at its flow from one pass to the next.
CG_VECTOR_CLONES void search_stripe(const RefLevel &L, const Padded &T, int i0, int i1, float *sx,
                                    float *sy, PatchEval *evals) {
    const int ws = L.ws;
    auto at = [&](int i, int j) { return static_cast<std::size_t>(i) * ws + j; };
    for (int pass = 0; pass < kPasses; ++pass) {
        const bool forward = pass % 2 == 0;
        for (int ii = 0; ii < i1 - i0; ++ii) {
            const int i = forward ? i0 + ii : i1 - 1 - ii;
            for (int jj = 0; jj < ws; ++jj) {
                const int j = forward ? jj : ws - 1 - jj;
                Candidates c;
                c.add(sx[at(i, j)], sy[at(i, j)]);
                const int pj = forward ? j - 1 : j + 1, pi = forward ? i - 1 : i + 1;
                if (pj >= 0 && pj < ws) c.add(sx[at(i, pj)], sy[at(i, pj)]);
                if (pi >= i0 && pi < i1) c.add(sx[at(pi, j)], sy[at(pi, j)]);
                search_patch(L, T, i, j, c, pass > 0 ? &evals[at(i, j)] : nullptr, &sx[at(i, j)],
                             &sy[at(i, j)], &evals[at(i, j)]);
            }
        }
    }
}

void inverse_search(const RefLevel &L, const Padded &T, const Plane &ux, const Plane &uy,
                    std::vector<float> &sx, std::vector<float> &sy, std::vector<PatchEval> &evals) {
    const int ws = L.ws, hs = L.hs;
    sx.resize(static_cast<std::size_t>(ws) * hs);
    sy.resize(sx.size());
    evals.resize(sx.size());
    for (int i = 0; i < hs; ++i)
        for (int j = 0; j < ws; ++j) {
            const int y = i * kStride + kPatch / 2, x = j * kStride + kPatch / 2;
            sx[static_cast<std::size_t>(i) * ws + j] = ux.row(y)[x];
            sy[static_cast<std::size_t>(i) * ws + j] = uy.row(y)[x];
        }
    const int stripes = (hs + kStripe - 1) / kStripe;
    tbb::parallel_for(0, stripes, [&](int s) {
        search_stripe(L, T, s * kStripe, std::min(hs, (s + 1) * kStripe), sx.data(), sy.data(),
                      evals.data());
    });
}

// Where a patch's flow lands in the target: its bilinear sample's corner
// and weights.
struct Landing {
    int ix, iy;
    float w00, w01, w10, w11;
};

// One row of a patch's contribution to the per-pixel sums: the row's eight
// pixels, each weighted by how well the patch carries it.
inline void add_patch_row(const float *t0, const float *t1, const float *i0, const Landing &l,
                          float u, float v, float *au, float *av, float *aw) {
    const Row d = l.w00 * load(t0) + l.w01 * load(t0 + 1) + l.w10 * load(t1) +
                  l.w11 * load(t1 + 1) - load(i0);
    const Row ad = d < 0 ? -d : d;
    const Row wt = 1.0f / (1.0f < ad ? ad : 1.0f);
    store(au, load(au) + wt * u);
    store(av, load(av) + wt * v);
    store(aw, load(aw) + wt);
}

// Output row y of densify: `sums` holds three rows of cw floats to sum in;
// pixels past the last patch column take the last covered one.
CG_VECTOR_CLONES void densify_row(const RefLevel &L, const Padded &T, const float *sx,
                                  const float *sy, const Landing *landings, int y, int cw,
                                  float *sums, float *ou, float *ov) {
    const int w = L.img.w, ws = L.ws, hs = L.hs;
    float *au = sums, *av = au + cw, *aw = av + cw;
    std::fill(sums, sums + 3 * static_cast<std::size_t>(cw), 0.0f);
    // The patch rows covering y are consecutive, so at most one per phase.
    const int first = std::max(0, y / kStride - 2), last = std::min(y / kStride, hs - 1);
    for (int phase = 0; phase < 3; ++phase) {
        int i = first;
        while (i <= last && i % 3 != phase) ++i;
        if (i > last || i * kStride + kPatch <= y) continue;
        const int rr = y - i * kStride;
        const float *i0 = L.img.row(y);
        for (int j = 0; j < ws; ++j) {
            const std::size_t k = static_cast<std::size_t>(i) * ws + j;
            const Landing &l = landings[k];
            const int x0 = j * kStride;
            add_patch_row(T.at(l.ix, l.iy + rr), T.at(l.ix, l.iy + rr + 1), i0 + x0, l, sx[k],
                          sy[k], au + x0, av + x0, aw + x0);
        }
    }
    for (int x = 0; x < cw; ++x) {
        ou[x] = au[x] / aw[x];
        ov[x] = av[x] / aw[x];
    }
    std::fill(ou + cw, ou + w, ou[cw - 1]);
    std::fill(ov + cw, ov + w, ov[cw - 1]);
}

// Per-pixel flow as the average of the flows of the patches covering each
// pixel, each weighted by how well it carries that pixel (1 / |I1(x + u) -
// I0(x)|, at most 1). Each output row is summed on its own, in a fixed order
// (the covering patch rows by their row number modulo 3, then the patches
// left to right), so the result does not depend on how rows are shared out.
void densify(const RefLevel &L, const Padded &T, const std::vector<float> &sx,
             const std::vector<float> &sy, Plane &ux, Plane &uy, std::vector<Landing> &landings) {
    const int w = L.img.w, h = L.img.h, ws = L.ws, hs = L.hs;
    ux.resize(w, h);
    uy.resize(w, h);
    landings.resize(sx.size());
    tbb::parallel_for(0, hs, [&](int i) {
        for (int j = 0; j < ws; ++j) {
            const std::size_t k = static_cast<std::size_t>(i) * ws + j;
            const float px = j * kStride + sx[k], py = i * kStride + sy[k];
            const int ix = static_cast<int>(std::floor(px)), iy = static_cast<int>(std::floor(py));
            const float ax = px - ix, ay = py - iy;
            landings[k] = {ix, iy, (1 - ax) * (1 - ay), ax * (1 - ay), (1 - ax) * ay, ax * ay};
        }
    });
    static_assert(kPatch <= 3 * kStride);
    // Pixels past the last patch row or column take their nearest covered one.
    const int cw = (ws - 1) * kStride + kPatch, ch = (hs - 1) * kStride + kPatch;
    tbb::parallel_for(tbb::blocked_range<int>(0, ch, 8), [&](const tbb::blocked_range<int> &rows) {
        std::vector<float> sums(3 * static_cast<std::size_t>(cw));
        for (int y = rows.begin(); y < rows.end(); ++y)
            densify_row(L, T, sx.data(), sy.data(), landings.data(), y, cw, sums.data(), ux.row(y),
                        uy.row(y));
    });
    for (int y = ch; y < h; ++y) {
        std::memcpy(ux.row(y), ux.row(ch - 1), sizeof(float) * static_cast<std::size_t>(w));
        std::memcpy(uy.row(y), uy.row(ch - 1), sizeof(float) * static_cast<std::size_t>(w));
    }
}

}  // namespace

std::shared_ptr<const FlowReference> flow_reference(const float *image, int width, int height) {
    if (!image || width < kMinSide || height < kMinSide) return nullptr;
    auto ref = std::make_shared<FlowReference>();
    ref->width = width;
    ref->height = height;
    choose_scales(width, height, &ref->finest, &ref->coarsest);
    ref->levels.resize(static_cast<std::size_t>(ref->coarsest) + 1);
    Plane base;
    base.resize(width, height);
    std::memcpy(base.v.data(), image, sizeof(float) * base.v.size());
    ref->levels[0].img = std::move(base);
    for (int s = 1; s <= ref->coarsest; ++s) {
        const Plane &up = ref->levels[s - 1].img;
        downsample(up.v.data(), up.w, up.h, ref->levels[s].img);
    }
    for (int s = ref->finest; s <= ref->coarsest; ++s) {
        RefLevel &L = ref->levels[s];
        gradients(L.img, L.gx, L.gy);
        prepare_patches(L);
    }
    // The full-size image only fed the pyramid.
    if (ref->finest > 0) ref->levels[0] = RefLevel{};
    return ref;
}

namespace {

// What one flow works in, kept by each thread for its next flow.
struct Workspace {
    std::vector<Plane> pyramid;
    Plane ux, uy, nx, ny;
    std::vector<float> sx, sy;
    std::vector<PatchEval> evals;
    std::vector<Landing> landings;
    Padded padded;
    Taps cols, rows;
};

}  // namespace

void flow_to(const FlowReference &ref, const float *target, float *flow_x, float *flow_y) {
    const int w = ref.width, h = ref.height;
    thread_local Workspace ws;
    std::vector<Plane> &tp = ws.pyramid;
    tp.resize(static_cast<std::size_t>(ref.coarsest) + 1);
    for (int s = 1; s <= ref.coarsest; ++s) {
        if (s == 1)
            downsample(target, w, h, tp[1]);
        else
            downsample(tp[s - 1].v.data(), tp[s - 1].w, tp[s - 1].h, tp[s]);
    }
    Plane &ux = ws.ux, &uy = ws.uy, &nx = ws.nx, &ny = ws.ny;
    for (int s = ref.coarsest; s >= ref.finest; --s) {
        const RefLevel &L = ref.levels[s];
        if (s == ref.coarsest) {
            ux.resize(L.img.w, L.img.h);
            uy.resize(L.img.w, L.img.h);
            std::fill(ux.v.begin(), ux.v.end(), 0.0f);
            std::fill(uy.v.begin(), uy.v.end(), 0.0f);
        } else {
            nx.resize(L.img.w, L.img.h);
            ny.resize(L.img.w, L.img.h);
            resize_flow(ux, uy, nx.v.data(), ny.v.data(), L.img.w, L.img.h, 2.0f, ws.cols, ws.rows);
            std::swap(ux, nx);
            std::swap(uy, ny);
        }
        if (s == 0) {
            Plane base;
            base.resize(w, h);
            std::memcpy(base.v.data(), target, sizeof(float) * base.v.size());
            pad(base, ws.padded);
        } else {
            pad(tp[s], ws.padded);
        }
        inverse_search(L, ws.padded, ux, uy, ws.sx, ws.sy, ws.evals);
        densify(L, ws.padded, ws.sx, ws.sy, ux, uy, ws.landings);
    }
    const std::size_t n = static_cast<std::size_t>(w) * h;
    if (ref.finest == 0) {
        std::memcpy(flow_x, ux.v.data(), n * sizeof(float));
        std::memcpy(flow_y, uy.v.data(), n * sizeof(float));
        return;
    }
    const float gain = static_cast<float>(1 << ref.finest);
    resize_flow(ux, uy, flow_x, flow_y, w, h, gain, ws.cols, ws.rows);
}

}  // namespace patch_flow
