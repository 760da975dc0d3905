#include "core/denoise/spatial_denoise.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "core/denoise/vector_clones.h"

namespace {

constexpr int kLevels = kSpatialLevels;
constexpr int kBins = 4096;

// A region of a plane, row-major with stride `stride`.
struct Block {
    float *data;
    int stride;
};

// One Haar step over the top-left cw x ch block: rows, then columns. A block
// halved to an odd size keeps its last row or column as it is (both ways), so
// the steps stay exactly invertible.
void forward_level(Block b, int cw, int ch, std::vector<float> &tmp, std::vector<float> &col) {
    const int hw = cw / 2, hh = ch / 2;
    tmp.resize(static_cast<std::size_t>(std::max(cw, ch)) * 2);
    for (int y = 0; y < ch; ++y) {
        float *row = b.data + static_cast<std::size_t>(y) * b.stride;
        float *t = tmp.data();
        for (int x = 0; x < hw; ++x) {
            const float a = row[2 * x], c = row[2 * x + 1];
            t[x] = (a + c) * 0.5f;
            t[hw + x] = (a - c) * 0.5f;
        }
        std::copy(t, t + 2 * hw, row);
    }
    col.resize(static_cast<std::size_t>(cw) * 2 * hh);
    for (int y = 0; y < hh; ++y) {
        const float *r0 = b.data + static_cast<std::size_t>(2 * y) * b.stride;
        const float *r1 = r0 + b.stride;
        float *lo = col.data() + static_cast<std::size_t>(y) * cw;
        float *hi = col.data() + static_cast<std::size_t>(hh + y) * cw;
        for (int x = 0; x < cw; ++x) {
            lo[x] = (r0[x] + r1[x]) * 0.5f;
            hi[x] = (r0[x] - r1[x]) * 0.5f;
        }
    }
    for (int y = 0; y < 2 * hh; ++y)
        std::copy(col.data() + static_cast<std::size_t>(y) * cw,
                  col.data() + static_cast<std::size_t>(y + 1) * cw,
                  b.data + static_cast<std::size_t>(y) * b.stride);
}

void inverse_level(Block b, int cw, int ch, std::vector<float> &tmp, std::vector<float> &col) {
    const int hw = cw / 2, hh = ch / 2;
    col.resize(static_cast<std::size_t>(cw) * ch);
    // Rows the pairs do not reach (an odd last row) stay as they are.
    for (int y = 2 * hh; y < ch; ++y)
        std::copy_n(b.data + static_cast<std::size_t>(y) * b.stride, cw,
                    col.data() + static_cast<std::size_t>(y) * cw);
    for (int y = 0; y < hh; ++y) {
        const float *lo = b.data + static_cast<std::size_t>(y) * b.stride;
        const float *hi = b.data + static_cast<std::size_t>(hh + y) * b.stride;
        float *r0 = col.data() + static_cast<std::size_t>(2 * y) * cw;
        float *r1 = r0 + cw;
        for (int x = 0; x < cw; ++x) {
            r0[x] = lo[x] + hi[x];
            r1[x] = lo[x] - hi[x];
        }
    }
    tmp.resize(static_cast<std::size_t>(std::max(cw, ch)) * 2);
    for (int y = 0; y < ch; ++y) {
        const float *src = col.data() + static_cast<std::size_t>(y) * cw;
        float *row = b.data + static_cast<std::size_t>(y) * b.stride;
        for (int x = 0; x < hw; ++x) {
            row[2 * x] = src[x] + src[hw + x];
            row[2 * x + 1] = src[x] - src[hw + x];
        }
        for (int x = 2 * hw; x < cw; ++x) row[x] = src[x];
    }
}

// Median absolute coefficient of a subband by a 4,096-bin histogram, over
// 0.6745: the noise level the subband shows.
float subband_noise(const float *data, int stride, int w, int h, std::vector<std::uint32_t> &hist) {
    float mx = 0.0f;
    for (int y = 0; y < h; ++y) {
        const float *r = data + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < w; ++x) mx = std::max(mx, std::fabs(r[x]));
    }
    if (!(mx > 0.0f)) return 0.0f;
    hist.assign(kBins, 0);
    for (int y = 0; y < h; ++y) {
        const float *r = data + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < w; ++x) {
            const int b = static_cast<int>(std::fabs(r[x]) * 4095.0f / mx);
            hist[std::min(b, kBins - 1)]++;
        }
    }
    const std::uint64_t total = static_cast<std::uint64_t>(w) * h;
    std::uint64_t acc = 0;
    int b = 0;
    for (; b < kBins - 1; ++b) {
        acc += hist[b];
        if (2 * acc > total) break;
    }
    const float median = (static_cast<float>(b) + 0.5f) * mx / 4095.0f;
    return median / 0.6745f;
}

float shrink(float c, float T) {
    return c > T ? c - T : (c < -T ? c + T : 0.0f);
}

void soft_threshold(float *data, int stride, int w, int h, float T) {
    for (int y = 0; y < h; ++y) {
        float *r = data + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < w; ++x) r[x] = shrink(r[x], T);
    }
}

// The noise variance of each coefficient where the samples' noise differs
// from place to place: a Haar step's difference, as its mean, holds a
// sixteenth of the summed variance of the 2x2 samples it comes from. `v` is
// cw x ch (stride cw); the result is (cw / 2) x (ch / 2), the variance of
// every detail coefficient of that step and of the means the next step takes.
void halve_variance(const std::vector<float> &v, int cw, int ch, std::vector<float> &out) {
    const int hw = cw / 2, hh = ch / 2;
    out.resize(static_cast<std::size_t>(hw) * hh);
    for (int y = 0; y < hh; ++y) {
        const float *r0 = v.data() + static_cast<std::size_t>(2 * y) * cw;
        const float *r1 = r0 + cw;
        for (int x = 0; x < hw; ++x)
            out[static_cast<std::size_t>(y) * hw + x] =
                (r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) * (1.0f / 16.0f);
    }
}

using Region = SpatialScratch::Region;

// The share of the model's noise the finest diagonal subband shows against
// what the local variances predict, never above 1: the model, like the
// temporal filter's account of what it averaged, may claim more than is left.
float held_share(const float *diag, int stride, int w, int h, const std::vector<float> &var,
                 std::vector<float> &z, std::vector<std::uint32_t> &hist) {
    z.resize(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            z[i] = var[i] > 0.0f
                       ? diag[static_cast<std::size_t>(y) * stride + x] / std::sqrt(var[i])
                       : 0.0f;
        }
    const float s = subband_noise(z.data(), w, w, h, hist);
    return std::min(s * s, 1.0f);
}

// The threshold that suits a Laplacian picture under Gaussian noise of
// variance n2: the noise's variance over the picture's deviation; a subband of
// little more than noise loses all of it up to three deviations. `mean_n2` is
// the subband's mean noise variance, against which its own variance `var`
// tells the picture's.
float bayes_threshold(float var, float mean_n2, float n2) {
    const float excess = var - mean_n2;
    return excess > mean_n2 / 9.0f ? n2 / std::sqrt(excess) : 3.0f * std::sqrt(n2);
}

// bayes_threshold and shrink over a row of n coefficients, with choices of
// values rather than branches so that several run at once.
CG_VECTOR_CLONES void shrink_row(float *c, int n, float strength, const float *around,
                                 const float *noise_around, const float *noise) {
    for (int i = 0; i < n; ++i) {
        const float excess = around[i] - noise_around[i];
        const float picture = noise[i] / std::sqrt(std::max(excess, 1e-30f));
        const float all = 3.0f * std::sqrt(noise[i]);
        const float t = strength * (excess > noise_around[i] / 9.0f ? picture : all);
        const float a = std::fabs(c[i]) - t;
        c[i] = a > 0.0f ? std::copysign(a, c[i]) : 0.0f;
    }
}

// The means along four rows of the 2r + 1 values around each (clipped at
// the rows' ends), from running sums: the rows' sums side by side in vector
// lanes, each lane the chain of additions a row alone would take.
CG_VECTOR_CLONES void four_row_means(const float *in, int stride, int w, int r, float *out) {
    using D4 = double __attribute__((vector_size(32)));
    const std::size_t s = static_cast<std::size_t>(stride);
    const float *r0 = in, *r1 = in + s, *r2 = in + 2 * s, *r3 = in + 3 * s;
    D4 acc = {};
    for (int x = 0; x < std::min(r, w); ++x) acc += D4{r0[x], r1[x], r2[x], r3[x]};
    for (int x = 0; x < w; ++x) {
        if (const int a = x + r; a < w) acc += D4{r0[a], r1[a], r2[a], r3[a]};
        if (const int d = x - r - 1; d >= 0) acc -= D4{r0[d], r1[d], r2[d], r3[d]};
        const double n = std::min(x + r + 1, w) - std::max(x - r, 0);
        const D4 mean = acc / n;
        for (int k = 0; k < 4; ++k)
            out[static_cast<std::size_t>(k) * w + x] = static_cast<float>(mean[k]);
    }
}

// The same along one row.
void row_means(const float *row, int w, int r, float *out) {
    double acc = 0.0;
    for (int x = 0; x < std::min(r, w); ++x) acc += row[x];
    for (int x = 0; x < w; ++x) {
        if (x + r < w) acc += row[x + r];
        if (x - r - 1 >= 0) acc -= row[x - r - 1];
        const int n = std::min(x + r + 1, w) - std::max(x - r, 0);
        out[x] = static_cast<float>(acc / n);
    }
}

// The mean over the (2r + 1) x (2r + 1) window around each value of a w x h
// block (stride `stride`), the window clipped at the block's edges: running
// sums along each row, then down the columns a row at a time. `held` is the
// caller's scratch.
CG_VECTOR_CLONES void box_mean(const float *in, int stride, int w, int h, int r,
                               std::vector<double> &sums, std::vector<float> &held,
                               std::vector<float> &out) {
    out.resize(static_cast<std::size_t>(w) * h);
    int y = 0;
    for (; y + 4 <= h; y += 4)
        four_row_means(in + static_cast<std::size_t>(y) * stride, stride, w, r,
                       out.data() + static_cast<std::size_t>(y) * w);
    for (; y < h; ++y)
        row_means(in + static_cast<std::size_t>(y) * stride, w, r,
                  out.data() + static_cast<std::size_t>(y) * w);
    // The row means, summed down each column over the window. A row is
    // overwritten with its result while the next r windows still need its
    // row means: those are kept in a ring of r + 1 rows (each written before
    // it is read).
    sums.assign(static_cast<std::size_t>(w), 0.0);
    std::vector<float> &rows = out;
    const auto row_at = [&](int y) { return rows.data() + static_cast<std::size_t>(y) * w; };
    held.resize(static_cast<std::size_t>(w) * (r + 1));
    for (int y = 0; y < std::min(r, h); ++y)
        for (int x = 0; x < w; ++x) sums[x] += row_at(y)[x];
    for (int y = 0; y < h; ++y) {
        float *keep = held.data() + static_cast<std::size_t>(y % (r + 1)) * w;
        if (y + r < h)
            for (int x = 0; x < w; ++x) sums[x] += row_at(y + r)[x];
        if (y - r - 1 >= 0) {
            const float *gone = held.data() + static_cast<std::size_t>((y - r - 1) % (r + 1)) * w;
            for (int x = 0; x < w; ++x) sums[x] -= gone[x];
        }
        std::copy_n(row_at(y), w, keep);
        const double n = std::min(y + r + 1, h) - std::max(y - r, 0);
        for (int x = 0; x < w; ++x) row_at(y)[x] = static_cast<float>(sums[x] / n);
    }
}

// How far around a coefficient its subband is taken to tell the picture's
// deviation from the noise's: where the noise differs from place to place,
// so does what a subband holds above it.
constexpr int kLocalReach = 3;

// Shrinks every detail subband of the region's `levels` levels against the
// noise each coefficient holds (s.var) and the picture around it.
void shrink_local(Block b, const int (*sizes)[2], int levels, float strength, Region &s) {
    const int fw = sizes[0][0] / 2, fh = sizes[0][1] / 2;
    const float held = held_share(b.data + static_cast<std::size_t>(fh) * b.stride + fw, b.stride,
                                  fw, fh, s.var[0], s.z, s.hist);
    for (int l = 0; l < levels; ++l) {
        const int bw = sizes[l][0] / 2, bh = sizes[l][1] / 2;
        std::vector<float> &var = s.var[l];
        for (float &v : var) v *= held;
        box_mean(var.data(), bw, bw, bh, kLocalReach, s.sums, s.held, s.noise_around);
        const int offs[3][2] = {{bw, 0}, {0, bh}, {bw, bh}};
        for (const auto &o : offs) {
            float *sub = b.data + static_cast<std::size_t>(o[1]) * b.stride + o[0];
            s.sq.resize(static_cast<std::size_t>(bw) * bh);
            for (int y = 0; y < bh; ++y)
                for (int x = 0; x < bw; ++x) {
                    const float c = sub[static_cast<std::size_t>(y) * b.stride + x];
                    s.sq[static_cast<std::size_t>(y) * bw + x] = c * c;
                }
            box_mean(s.sq.data(), bw, bw, bh, kLocalReach, s.sums, s.held, s.around);
            for (int y = 0; y < bh; ++y) {
                const std::size_t row = static_cast<std::size_t>(y) * bw;
                shrink_row(sub + static_cast<std::size_t>(y) * b.stride, bw, strength,
                           s.around.data() + row, s.noise_around.data() + row, var.data() + row);
            }
        }
    }
}

// Transform, shrink and invert the region in s.data (rw x rh) in place. With
// `local`, s.local holds each sample's noise variance as a share of the
// model's.
void denoise_region(int rw, int rh, float noise_sigma, float strength, bool local, Region &s) {
    const Block b{s.data.data(), rw};
    int sizes[kLevels][2];
    int levels = 0;
    int cw = rw, ch = rh;
    while (levels < kLevels && cw >= 4 && ch >= 4) {
        forward_level(b, cw, ch, s.tmp, s.col);
        if (local) halve_variance(levels ? s.var[levels - 1] : s.local, cw, ch, s.var[levels]);
        sizes[levels][0] = cw;
        sizes[levels][1] = ch;
        ++levels;
        cw /= 2;
        ch /= 2;
    }
    if (levels == 0) return;
    if (local) {
        shrink_local(b, sizes, levels, strength, s);
        for (int l = levels - 1; l >= 0; --l)
            inverse_level(b, sizes[l][0], sizes[l][1], s.tmp, s.col);
        return;
    }
    std::vector<std::uint32_t> &hist = s.hist;
    std::vector<float> &tmp = s.tmp;
    // What noise the frame still holds: the finest diagonal subband's, never
    // more than the model gives (a detail coefficient holds half a sample's
    // noise at the finest level, and half again per level up).
    const int fw = sizes[0][0] / 2, fh = sizes[0][1] / 2;
    const float held = std::min(subband_noise(b.data + static_cast<std::size_t>(fh) * b.stride + fw,
                                              b.stride, fw, fh, hist),
                                0.5f * noise_sigma);
    for (int l = 0; l < levels; ++l) {
        const int bw = sizes[l][0] / 2, bh = sizes[l][1] / 2;
        const float sn = held * std::pow(0.5f, static_cast<float>(l));
        const int offs[3][2] = {{bw, 0}, {0, bh}, {bw, bh}};
        for (const auto &o : offs) {
            float *sub = b.data + static_cast<std::size_t>(o[1]) * b.stride + o[0];
            double sq = 0.0;
            for (int y = 0; y < bh; ++y) {
                const float *r = sub + static_cast<std::size_t>(y) * b.stride;
                for (int x = 0; x < bw; ++x) sq += double{r[x]} * r[x];
            }
            const float var = static_cast<float>(sq / (static_cast<double>(bw) * bh));
            soft_threshold(sub, b.stride, bw, bh,
                           strength * bayes_threshold(var, sn * sn, sn * sn));
        }
    }
    for (int l = levels - 1; l >= 0; --l) inverse_level(b, sizes[l][0], sizes[l][1], tmp, s.col);
}

// A scale on which the model's noise has unit deviation at every level: the
// integral of 1 / sigma(v), measured from the level `a` where the model's
// variance leaves its floor (0 when it never sits there). Below `a` sigma is 1,
// so the scale is the sample less `a`; above it the integral of
// 1 / sqrt(offset + gain v), written so that a gain near 0 loses no precision.
class StableScale {
    static constexpr double kSampleRange = 65536.0;

  public:
    explicit StableScale(const NoiseModel &m) : g_(std::max(double{m.gain}, 0.0)) {
        const double off = m.offset;
        // Beyond the samples' range the floor's end does not matter, and a
        // far one (a gain near 0) would leave a float no precision for v - a.
        if (g_ > 0.0 && off < kNoiseVarianceFloor)
            a_ = std::min((kNoiseVarianceFloor - off) / g_, kSampleRange);
        sa_ = std::sqrt(std::max(off + g_ * a_, double{kNoiseVarianceFloor}));
        off_ = off;
    }
    float forward(double v) const {
        if (v <= a_) return static_cast<float>(v - a_);
        const double s = std::sqrt(std::max(off_ + g_ * v, double{kNoiseVarianceFloor}));
        return static_cast<float>(2.0 * (v - a_) / (s + sa_));
    }
    double inverse(double t) const {
        if (t <= 0.0) return a_ + t;
        return a_ + t * (sa_ + g_ * t * 0.25);
    }

  private:
    double g_, a_ = 0.0, sa_ = 1.0, off_ = 0.0;
};

}  // namespace

void spatial_wavelet_denoise(u16 *frame, std::int32_t width, std::int32_t height,
                             const NoiseModel &noise, float strength, const float *support,
                             SpatialScratch *scratch) {
    if (!frame || width < 2 || height < 2 || noise_model_empty(noise)) return;
    SpatialScratch own;
    SpatialScratch &sc = scratch ? *scratch : own;
    const StableScale scale(noise);
    const int pw = width / 2, ph = height / 2;
    const std::size_t pn = static_cast<std::size_t>(pw) * ph;
    const std::size_t fw = static_cast<std::size_t>(width);
    static constexpr int kShifts[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    const auto region_size = [&](int s) {
        return std::pair{(pw - kShifts[s][0]) & ~1, (ph - kShifts[s][1]) & ~1};
    };
    std::vector<float> &plane = sc.plane;
    try {
        plane.resize(pn);
        for (int s = 0; s < 4; ++s) {
            const auto [rw, rh] = region_size(s);
            if (rw <= 0 || rh <= 0) continue;
            Region &r = sc.region[s];
            r.data.resize(static_cast<std::size_t>(rw) * rh);
            if (!support) continue;
            // A cell averaged with n other samples keeps 1 / (1 + n) of its
            // noise variance.
            r.local.resize(r.data.size());
            for (int y = 0; y < rh; ++y)
                for (int x = 0; x < rw; ++x)
                    r.local[static_cast<std::size_t>(y) * rw + x] =
                        1.0f /
                        (1.0f + std::max(support[static_cast<std::size_t>(y + kShifts[s][1]) * pw +
                                                 x + kShifts[s][0]],
                                         0.0f));
        }
        for (int p = 0; p < 4; ++p) {
            const int py = p >> 1, px = p & 1;
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x)
                    plane[static_cast<std::size_t>(y) * pw + x] = scale.forward(
                        frame[(2 * static_cast<std::size_t>(y) + py) * fw + 2 * x + px]);
            // The four shifted transforms are independent: one task each.
            tbb::parallel_for(0, 4, [&](int s) {
                const auto [rw, rh] = region_size(s);
                if (rw <= 0 || rh <= 0) return;
                Region &r = sc.region[s];
                for (int y = 0; y < rh; ++y)
                    std::copy_n(plane.data() + static_cast<std::size_t>(y + kShifts[s][1]) * pw +
                                    kShifts[s][0],
                                rw, r.data.data() + static_cast<std::size_t>(y) * rw);
                denoise_region(rw, rh, 1.0f, strength, support != nullptr, r);
            });
            tbb::parallel_for(
                tbb::blocked_range<int>(0, ph, 16), [&](const tbb::blocked_range<int> &range) {
                    for (int y = range.begin(); y < range.end(); ++y) {
                        for (int x = 0; x < pw; ++x) {
                            float acc = 0.0f;
                            int covered = 0;
                            for (int s = 0; s < 4; ++s) {
                                const int dx = kShifts[s][0], dy = kShifts[s][1];
                                const auto [rw, rh] = region_size(s);
                                if (x < dx || x >= dx + rw || y < dy || y >= dy + rh) continue;
                                acc += sc.region[s]
                                           .data[static_cast<std::size_t>(y - dy) * rw + (x - dx)];
                                ++covered;
                            }
                            const float v = covered ? acc / static_cast<float>(covered)
                                                    : plane[static_cast<std::size_t>(y) * pw + x];
                            const double c = std::clamp(scale.inverse(v) + 0.5, 0.0, 65535.0);
                            frame[(2 * static_cast<std::size_t>(y) + py) * fw + 2 * x + px] =
                                static_cast<u16>(c);
                        }
                    }
                });
        }
    } catch (const std::exception &) {
        // Out of memory: the colour planes done so far stay filtered, the
        // rest as they were.
    }
}

void bayer_unsharp_mask(u16 *frame, std::int32_t width, std::int32_t height, float amount,
                        float noise_sigma) {
    if (!frame || !(amount > 0.0f) || height < 5 || width < 5) return;
    const float t = std::clamp(noise_sigma * 0.25f, 8.0f, 1000.0f);
    std::vector<u16> copy;
    try {
        copy.assign(frame, frame + static_cast<std::size_t>(width) * height);
    } catch (const std::exception &) {
        return;
    }
    const std::size_t w = static_cast<std::size_t>(width);
    tbb::parallel_for(
        tbb::blocked_range<int>(2, height - 2, 16), [&](const tbb::blocked_range<int> &r) {
            for (int y = r.begin(); y < r.end(); ++y) {
                const u16 *up = copy.data() + (y - 2) * w;
                const u16 *mid = copy.data() + y * w;
                const u16 *dn = copy.data() + (y + 2) * w;
                u16 *o = frame + y * w;
                for (int x = 2; x < width - 2; ++x) {
                    const std::int32_t s = up[x - 2] + up[x] + up[x + 2] + mid[x - 2] + mid[x + 2] +
                                           dn[x - 2] + dn[x] + dn[x + 2];
                    const std::int32_t c = mid[x];
                    const std::int32_t d = c - (s >> 3);
                    const float ad = static_cast<float>(std::abs(d));
                    const float gain = ad < t ? amount * ad / t : amount;
                    const std::int32_t v =
                        c + static_cast<std::int32_t>(gain * static_cast<float>(d));
                    o[x] = static_cast<u16>(std::clamp(v, 0, 65535));
                }
            }
        });
}
