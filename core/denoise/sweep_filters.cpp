/*
 * Filters the centre frame of a short run of raw frames by combining each sample with same-colour
 * samples fetched from the other frames along per-cell flow fields. Most of the filters collect
 * those samples into a short list, drop or replace the ones too far from the centre against a
 * level-dependent noise estimate, and write one output sample; the patch-matching and
 * sigma-clipping filters fetch their own. Several work on a square-root scale where the noise
 * spread is about one, entered with z and left with inverse. Rows run in parallel and read the
 * input frames while others write, so the output must not be one of the neighbour frames.
 */
#include "core/denoise/sweep_filters.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/denoise/temporal_filter.h"

namespace {

using i32 = std::int32_t;

// Clamps before adding the half, so the largest input becomes 65535.5 and truncates to 65535
// instead of wrapping in the 16-bit cast. Halves round up: 2.5 gives 3.
u16 round_sample(float v) {
    return static_cast<u16>(std::trunc(std::min(std::max(v, 0.0f), 65535.0f) + 0.5f));
}

// The largest integer not above s whose parity equals that of p.
int same_parity_floor(float s, int p) {
    // For s = 10.6 and p = 3 the halved distance 3.8 floors to 3, giving 9, an odd position like
    // p. Floor rather than a plain cast matters below p, where a cast would round towards zero and
    // land above s.
    return p + 2 * static_cast<int>(std::floor((s - static_cast<float>(p)) / 2.0f));
}

// Bilinear value of frame f at (x + ux, y + uy) between same-colour samples;
// false when the position is not usable.
bool warp(const u16 *f, int w, int h, int x, int y, float ux, float uy, float *out) {
    // The arithmetic is in full-mosaic samples, so the flow must already be doubled by the caller.
    // On a false return *out is left unwritten.
    const float sx = static_cast<float>(x) + ux;
    const float sy = static_cast<float>(y) + uy;
    if (!std::isfinite(sx) || !std::isfinite(sy)) return false;
    // Far targets cannot be usable; keep the integer conversion in range.
    if (std::fabs(ux) > 4.0f * static_cast<float>(w) ||
        std::fabs(uy) > 4.0f * static_cast<float>(h))
        return false;
    // Stepping by two from x and y keeps the four corners on the colour of (x, y). With x = 10 and
    // ux = 3 the target is 13, the corners sit at columns 12 and 14, and tx is 0.5.
    const int bx = same_parity_floor(sx, x);
    const int by = same_parity_floor(sy, y);
    // The far corners must exist even when their weight is zero, so with zero motion the last two
    // rows and columns still yield no sample.
    if (bx < 0 || bx + 2 >= w || by < 0 || by + 2 >= h) return false;
    const float tx = std::clamp((sx - static_cast<float>(bx)) / 2.0f, 0.0f, 1.0f);
    const float ty = std::clamp((sy - static_cast<float>(by)) / 2.0f, 0.0f, 1.0f);
    const std::size_t W = static_cast<std::size_t>(w);
    const float a = f[std::size_t(by) * W + std::size_t(bx)];
    const float b = f[std::size_t(by) * W + std::size_t(bx) + 2];
    const float c = f[std::size_t(by + 2) * W + std::size_t(bx)];
    const float d = f[std::size_t(by + 2) * W + std::size_t(bx) + 2];
    const float v = (1 - tx) * (1 - ty) * a + tx * (1 - ty) * b + (1 - tx) * ty * c + tx * ty * d;
    if (!(v >= 0.0f)) return false;  // negative or not a number
    *out = v;
    return true;
}

// Maps a sample to its 2x2 cell in a flow field of w / 2 by h / 2. The clamp folds an odd last row
// or column into the last cell: with w = 5 there are two cells across, and x = 4 uses cell 1
// instead of running past the row.
std::size_t cell_of(int x, int y, int w, int h) {
    const int hw = std::max(w / 2, 1), hh = std::max(h / 2, 1);
    const int cx = std::min(x >> 1, hw - 1), cy = std::min(y >> 1, hh - 1);
    return std::size_t(cy) * std::size_t(hw) + std::size_t(cx);
}

// Bounds the frame loop by the size of the per-row stack arrays, so gathering cannot overflow
// them. A negative count becomes 0, and frames beyond the limit are ignored.
int window_count(i32 count) {
    return std::clamp(count, 0, kSweepMaxSamples);
}

// Calls fn once per row from several threads and returns when all rows are done. fn must keep its
// scratch arrays local and write only to its own row.
template <typename RowFn>
void for_rows(int h, RowFn fn) {
    tbb::parallel_for(0, h, [&](int y) { fn(y); });
}

// Wiener shrinkage of the centre's stabilised value towards the mean of the
// agreeing samples; e is written when it applies.
bool wiener(const SweepVst &vst, const float *values, int n, float zc, float *e) {
    // A list of one has nothing to average with, so the caller keeps its own value and e stays
    // unwritten.
    if (n <= 1) return false;
    double sum = 0, sum2 = 0;
    int m = 0;
    for (int i = 0; i < n; ++i) {
        const float zs = vst.z(values[i]);
        // The noise has a spread of about one on this scale, so this accepts samples within
        // roughly three standard deviations of the centre. The centre passes its own test, which
        // is why at least two agreeing samples are asked for below.
        if (std::fabs(zs - zc) <= 3.0f) {
            sum += zs;
            sum2 += double(zs) * zs;
            ++m;
        }
    }
    if (m < 2) return false;
    const double mean = sum / m;
    const double var = sum2 / m - mean * mean;
    // Variance beyond the expected noise variance of 1 counts as real signal. With var = 4 the
    // gain is 0.75, so a mean of 10 and a centre of 12 give 11.5; with var at or below 1 the
    // result is the plain mean. The 0.01 test avoids 0 / 0 when the samples are identical.
    const double gain = var > 0.01 ? std::max(var - 1.0, 0.0) / var : 0.0;
    *e = static_cast<float>(mean + gain * (zc - mean));
    return true;
}

}  // namespace

// A square-root transform in the Anscombe style: noise whose variance grows by 180 per unit above
// 6032 gets a nearly constant spread. Levels at or below 6032 share one value, so differences
// among them are lost here.
float SweepVst::z(float v) const {
    const float a = v > 6032.0f ? (v - 6032.0f) / 180.0f + 0.375f : 0.375f;
    return 2.0f * std::sqrt(std::max(a + r, 0.0f));
}

// Squares back what z rooted, then adds a small correction that fades as e grows: 0.45 at e = 10.
// That term is left out at e of 1 or less, where it would climb to 180 at the floor of 0.5.
// Because of it, a trip through z and back does not return exactly the input.
u16 SweepVst::inverse(float e) const {
    const float ep = std::max(e, 0.5f);
    float v = 180.0f * (ep * ep / 4.0f - 0.375f - r) + 6032.0f;
    if (ep > 1.0f) v += 180.0f / (4.0f * ep * ep);
    return round_sample(v);
}

// Standard deviation on the raw scale, from a part growing with the level and a constant part set
// by sigma. With sigma = 0, a level of 6532 gives sqrt(180 * 500) = 300; at or below 6032 only the
// sigma part is left.
float sweep_noise_sd(float v, float sigma) {
    return std::sqrt(180.0f * std::max(v - 6032.0f, 0.0f) + 0.55f * sigma * sigma);
}

// Packs the usable samples at the front of values in frame order and returns how many there are. A
// position in the list is therefore not a frame index once a frame has been skipped; is_centre,
// when given, marks where the centre landed. Both arrays need room for the clamped count.
i32 gather_warped_samples(i32 x, i32 y, u16 **frames, float **flow_x, float **flow_y, i32 count,
                          i32 centre, i32 w, i32 h, float *values, std::uint32_t *is_centre) {
    const int n_pos = window_count(count);
    const std::size_t cell = cell_of(x, y, w, h);
    int n = 0;
    for (int k = 0; k < n_pos; ++k) {
        if (k == centre) {
            // The centre is read directly, without flow or interpolation, so it is present even at
            // borders where warp refuses.
            values[n] = frames[centre][std::size_t(y) * std::size_t(w) + std::size_t(x)];
            if (is_centre) is_centre[n] = 1;
            ++n;
            continue;
        }
        if (!flow_x || !flow_y || !flow_x[k] || !flow_y[k]) continue;
        float v;
        // Flow is counted in cells, two samples wide, hence the doubling: a flow of 1.5 moves the
        // fetch by 3 samples.
        if (warp(frames[k], w, h, x, y, 2.0f * flow_x[k][cell], 2.0f * flow_y[k][cell], &v)) {
            values[n] = v;
            if (is_centre) is_centre[n] = 0;
            ++n;
        }
    }
    return n;
}

// Shrinks the centre towards the mean of its agreeing samples on the stabilised scale, pixel by
// pixel.
void temporal_filter_vst_wiener(u16 *out, u16 **frames, float **fx, float **fy, i32 count,
                                i32 centre, i32 w, i32 h, float sigma) {
    const SweepVst vst(sigma);
    for_rows(h, [&](int y) {
        float values[kSweepMaxSamples];
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
            const u16 v = frames[centre][i];
            const int n =
                gather_warped_samples(x, y, frames, fx, fy, count, centre, w, h, values, nullptr);
            float e;
            // When there is too little agreement the raw sample is copied. Sending it through z
            // and inverse instead would alter it, above all below 6032, where z is flat.
            out[i] = wiener(vst, values, n, vst.z(v), &e) ? vst.inverse(e) : v;
        }
    });
}

// Averages on the raw scale, weighting a sample by the inverse of the noise variance expected at
// its own level.
void temporal_filter_inv_variance(u16 *out, u16 **frames, float **fx, float **fy, i32 count,
                                  i32 centre, i32 w, i32 h, float sigma) {
    for_rows(h, [&](int y) {
        float values[kSweepMaxSamples];
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
            const u16 v = frames[centre][i];
            const int n =
                gather_warped_samples(x, y, frames, fx, fy, count, centre, w, h, values, nullptr);
            if (n < 2) {
                out[i] = v;
                continue;
            }
            // The acceptance limit comes from the centre's level alone, so all samples of a pixel
            // face the same test.
            const float limit = 3.0f * sweep_noise_sd(v, sigma);
            double acc = 0, wsum = 0;
            for (int k = 0; k < n; ++k) {
                if (std::fabs(values[k] - v) > limit) continue;
                const double sd = sweep_noise_sd(values[k], sigma);
                // The added 1 keeps the weight finite where the modelled noise is zero. Brighter
                // samples weigh less: with sigma = 0, level 6532 gets 1 / 90001.
                const double wt = 1.0 / (sd * sd + 1.0);
                acc += wt * values[k];
                wsum += wt;
            }
            out[i] = wsum > 0 ? round_sample(static_cast<float>(acc / wsum)) : v;
        }
    });
}

// Weights each neighbour frame by how well a whole patch around the pixel matches, instead of
// judging single samples. This survives noise better than a one-sample test but costs up to 25
// warps per frame and pixel.
void temporal_filter_vst_nlm(u16 *out, u16 **frames, float **fx, float **fy, i32 count, i32 centre,
                             i32 w, i32 h, float sigma) {
    const SweepVst vst(sigma);
    const std::size_t n = std::size_t(w) * std::size_t(h);
    const int n_pos = window_count(count);
    std::vector<float> zc;
    try {
        zc.resize(n);
    } catch (const std::bad_alloc &) {
        // Without memory for the stabilised plane the centre frame is passed through unfiltered,
        // so out is filled either way.
        std::memcpy(out, frames[centre], n * sizeof(u16));
        return;
    }
    // Filled completely before the rows start, because a patch reads rows that belong to other
    // threads.
    for (std::size_t i = 0; i < n; ++i) zc[i] = vst.z(frames[centre][i]);
    for_rows(h, [&](int y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
            if (x < 2 || y < 2 || x >= w - 2 || y >= h - 2) {
                out[i] = frames[centre][i];
                continue;
            }
            // The centre's fixed weight also keeps wsum above zero when no frame matches. One
            // neighbour with a perfect match weighs 1, so the centre then has 0.4 / 1.4 of the
            // result.
            double acc = 0.4 * zc[i], wsum = 0.4;
            const std::size_t cell = cell_of(x, y, w, h);
            for (int k = 0; k < n_pos; ++k) {
                if (k == centre || !fx || !fy || !fx[k] || !fy[k]) continue;
                const float ux = 2.0f * fx[k][cell], uy = 2.0f * fy[k][cell];
                double d2 = 0;
                int m = 0;
                // A 5 x 5 patch of same-colour samples, spanning 9 x 9 on the mosaic. All of it
                // moves by the flow of the pixel's own cell, so the patch stays rigid. It reaches
                // four samples out while the border skipped above is two wide, hence the bounds
                // test inside.
                for (int j = -2; j <= 2; ++j)
                    for (int q = -2; q <= 2; ++q) {
                        const int px = x + 2 * q, py = y + 2 * j;
                        if (px < 0 || py < 0 || px >= w || py >= h) continue;
                        float wv;
                        if (!warp(frames[k], w, h, px, py, ux, uy, &wv)) continue;
                        const double d =
                            zc[std::size_t(py) * std::size_t(w) + std::size_t(px)] - vst.z(wv);
                        d2 += d * d;
                        ++m;
                    }
                // A distance averaged over fewer than 5 of the 25 positions is too weak to judge a
                // match.
                if (m < 5) continue;
                d2 /= m;
                float own;
                // Two noisy copies of the same content differ by a mean square of up to about 2,
                // which gives a weight near 0.37; at the cut-off of 9 it is about 0.011. The
                // centre position is warped again because it may have failed even though enough of
                // its patch succeeded.
                if (d2 > 9.0 || !warp(frames[k], w, h, x, y, ux, uy, &own)) continue;
                const double wt = std::exp(-d2 / 2.0);
                acc += wt * vst.z(own);
                wsum += wt;
            }
            out[i] = vst.inverse(static_cast<float>(acc / wsum));
        }
    });
}

// Treats the samples along the motion path as a short signal, zeroes its small DCT coefficients
// and rebuilds the value at the centre.
void temporal_filter_dct_shrinkage(u16 *out, u16 **frames, float **fx, float **fy, i32 count,
                                   i32 centre, i32 w, i32 h, float sigma) {
    // Orthonormal DCT-II bases for every sample count up to the list's size.
    std::vector<std::vector<double>> basis(kSweepMaxSamples + 1);
    // Built once before the parallel loop and only read there. The list length varies per pixel,
    // so each length needs its own basis; rows are frequencies and columns are sample positions.
    for (int n = 1; n <= kSweepMaxSamples; ++n) {
        basis[n].resize(std::size_t(n) * n);
        for (int k = 0; k < n; ++k)
            for (int i = 0; i < n; ++i)
                basis[n][std::size_t(k) * n + i] =
                    (k == 0 ? std::sqrt(1.0 / n) : std::sqrt(2.0 / n)) *
                    std::cos(M_PI * k * (2 * i + 1) / (2.0 * n));
    }
    for_rows(h, [&](int y) {
        float values[kSweepMaxSamples];
        std::uint32_t flags[kSweepMaxSamples];
        double coef[kSweepMaxSamples];
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
            const u16 v = frames[centre][i];
            const int n =
                gather_warped_samples(x, y, frames, fx, fy, count, centre, w, h, values, flags);
            if (n < 3) {
                out[i] = v;
                continue;
            }
            const float sd = sweep_noise_sd(v, sigma);
            // Position of the centre in the packed list, which shifts when earlier frames were
            // skipped.
            int at = 0;
            bool found = false;
            for (int k = 0; k < n; ++k) {
                if (flags[k]) {
                    if (!found) at = k, found = true;
                } else if (std::fabs(values[k] - v) > 3.0f * sd) {
                    // An outlier is replaced by the centre value rather than removed, so the list
                    // keeps its length and order and still fits the chosen basis.
                    values[k] = v;
                }
            }
            const double *B = basis[n].data();
            const double thresh = 3.0 * sd / std::sqrt(double(n));
            for (int k = 0; k < n; ++k) {
                double c = 0;
                for (int s = 0; s < n; ++s) c += B[std::size_t(k) * n + s] * values[s];
                // Coefficient 0 carries the mean and is kept whatever its size. The others must
                // reach the threshold: with sd = 30 and n = 9 that is 30. If all of them fall
                // below it, the output is the plain mean.
                coef[k] = (k >= 1 && std::fabs(c) < thresh) ? 0.0 : c;
            }
            double value = 0;
            // The basis is orthonormal, so its transpose inverts it; only the centre's position is
            // rebuilt.
            for (int k = 0; k < n; ++k) value += B[std::size_t(k) * n + at] * coef[k];
            out[i] = round_sample(static_cast<float>(value));
        }
    });
}

// Collects its samples itself because it also needs the length of each motion vector for the final
// weights.
void temporal_filter_sigma_clip(u16 *out, u16 **frames, float **fx, float **fy, i32 count,
                                i32 centre, i32 w, i32 h, float sigma) {
    const int n_pos = window_count(count);
    for_rows(h, [&](int y) {
        float values[kSweepMaxSamples], motion[kSweepMaxSamples];
        bool keep[kSweepMaxSamples];
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
            const u16 v = frames[centre][i];
            const std::size_t cell = cell_of(x, y, w, h);
            int n = 0;
            for (int k = 0; k < n_pos; ++k) {
                if (k == centre) {
                    values[n] = v;
                    // Zero motion gives the centre a weight of 1, the largest possible, if it
                    // survives the clipping.
                    motion[n++] = 0;
                    continue;
                }
                if (!fx || !fy || !fx[k] || !fy[k]) continue;
                const float mx = fx[k][cell], my = fy[k][cell];
                float wv;
                if (warp(frames[k], w, h, x, y, 2.0f * mx, 2.0f * my, &wv)) {
                    values[n] = wv;
                    motion[n++] = std::sqrt(mx * mx + my * my);
                }
            }
            if (n < 2) {
                out[i] = v;
                continue;
            }
            const float t = 2.5f * sweep_noise_sd(v, sigma);
            std::fill_n(keep, n, true);
            // The second pass uses a mean freed of the first pass's outliers. With t = 50, the
            // values 100, 110 and 200 average 136.7, so 200 is dropped and the next mean is 105.
            // The centre can be dropped too, and a dropped sample does not return.
            for (int pass = 0; pass < 2; ++pass) {
                double sum = 0;
                int m = 0;
                for (int k = 0; k < n; ++k)
                    if (keep[k]) sum += values[k], ++m;
                if (m == 0) break;
                const double mean = sum / m;
                for (int k = 0; k < n; ++k)
                    if (keep[k] && std::fabs(values[k] - mean) > t) keep[k] = false;
            }
            double acc = 0, wsum = 0;
            for (int k = 0; k < n; ++k) {
                if (!keep[k]) continue;
                // Motion is in cells here: 2 cells weigh about 0.61 and 4 cells about 0.14, so
                // long motion vectors count for less.
                const double wt = std::exp(-double(motion[k]) * motion[k] / 8.0);
                acc += wt * values[k];
                wsum += wt;
            }
            // If every sample was clipped or the weights vanish, the centre value stands.
            out[i] = wsum > 0 ? round_sample(static_cast<float>(acc / wsum)) : v;
        }
    });
}

// A guided filter on the stabilised scale: G, the centre frame, guides the smoothing of P, the
// temporal estimate, and Q receives the result. P must be complete before the box means start,
// since they read across rows.
void temporal_filter_guided(u16 *out, u16 **frames, float **fx, float **fy, i32 count, i32 centre,
                            i32 w, i32 h, float sigma, float eps) {
    const SweepVst vst(sigma);
    const std::size_t n = std::size_t(w) * std::size_t(h);
    std::vector<float> G, P, Q;
    try {
        G.resize(n);
        P.resize(n);
        Q.resize(n);
    } catch (const std::bad_alloc &) {
        std::memcpy(out, frames[centre], n * sizeof(u16));
        return;
    }
    for_rows(h, [&](int y) {
        float values[kSweepMaxSamples];
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
            const float g = vst.z(frames[centre][i]);
            G[i] = g;
            const int cnt =
                gather_warped_samples(x, y, frames, fx, fy, count, centre, w, h, values, nullptr);
            float e;
            P[i] = wiener(vst, values, cnt, g, &e) ? e : g;
        }
    });
    // Per CFA plane: box means over a 9 x 9 window of plane positions, from
    // summed-area tables (the window is clipped at the plane's borders).
    const int pw = w / 2, ph = h / 2;
    // The high bit of p picks the row offset and the low bit the column offset, so p = 2 covers
    // odd rows and even columns. The planes are filtered apart so that colours do not mix.
    for (int p = 0; p < 4; ++p) {
        const int oy = p >> 1, ox = p & 1;
        if (pw < 1 || ph < 1) break;
        auto at = [&](int px, int py) {
            return std::size_t(2 * py + oy) * std::size_t(w) + std::size_t(2 * px + ox);
        };
        // The table has an extra row and column of zeros, so windows touching the top or left edge
        // need no special case.
        const std::size_t stride = std::size_t(pw) + 1;
        auto box_means = [&](auto value_of, std::vector<double> &mean) {
            std::vector<double> sat(stride * (std::size_t(ph) + 1), 0.0);
            for (int py = 0; py < ph; ++py) {
                double row = 0;
                for (int px = 0; px < pw; ++px) {
                    row += value_of(px, py);
                    sat[std::size_t(py + 1) * stride + px + 1] =
                        sat[std::size_t(py) * stride + px + 1] + row;
                }
            }
            mean.resize(std::size_t(pw) * ph);
            for (int py = 0; py < ph; ++py) {
                const int y0 = std::max(py - 4, 0), y1 = std::min(py + 4, ph - 1);
                for (int px = 0; px < pw; ++px) {
                    const int x0 = std::max(px - 4, 0), x1 = std::min(px + 4, pw - 1);
                    const double s = sat[std::size_t(y1 + 1) * stride + x1 + 1] -
                                     sat[std::size_t(y0) * stride + x1 + 1] -
                                     sat[std::size_t(y1 + 1) * stride + x0] +
                                     sat[std::size_t(y0) * stride + x0];
                    // Divides by the clipped window's real size: 81 positions inside the plane, 25
                    // at a corner.
                    mean[std::size_t(py) * pw + px] = s / double((y1 - y0 + 1) * (x1 - x0 + 1));
                }
            }
        };
        std::vector<double> mg, mp, mgg, mgp, a, b, ma, mb;
        box_means([&](int x, int y) { return double(G[at(x, y)]); }, mg);
        box_means([&](int x, int y) { return double(P[at(x, y)]); }, mp);
        box_means([&](int x, int y) { return double(G[at(x, y)]) * G[at(x, y)]; }, mgg);
        box_means([&](int x, int y) { return double(G[at(x, y)]) * P[at(x, y)]; }, mgp);
        a.resize(mg.size());
        b.resize(mg.size());
        for (std::size_t k = 0; k < mg.size(); ++k) {
            // eps damps the slope where the guide varies little and must be positive, or a flat
            // window could divide by zero. If P equals G and the window's variance is 3, eps = 1
            // gives a slope of 0.75; in flat areas the slope nears 0 and the result nears the
            // local mean of P.
            const double var = mgg[k] - mg[k] * mg[k] + eps;
            const double cov = mgp[k] - mg[k] * mp[k];
            a[k] = cov / var;
            b[k] = mp[k] - a[k] * mg[k];
        }
        // A position lies in many windows, each with its own line fit. Averaging the slopes and
        // offsets blends those fits before they are applied to the guide.
        box_means([&](int x, int y) { return a[std::size_t(y) * pw + x]; }, ma);
        box_means([&](int x, int y) { return b[std::size_t(y) * pw + x]; }, mb);
        for (int py = 0; py < ph; ++py)
            for (int px = 0; px < pw; ++px) {
                const std::size_t k = std::size_t(py) * pw + px;
                Q[at(px, py)] = static_cast<float>(ma[k] * G[at(px, py)] + mb[k]);
            }
    }
    // Samples outside the planes (an odd last row or column) keep their guide.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (x >= 2 * pw || y >= 2 * ph) Q[std::size_t(y) * w + x] = G[std::size_t(y) * w + x];
    for (std::size_t i = 0; i < n; ++i) out[i] = vst.inverse(Q[i]);
}

// Fixes eps so the filter has the same parameter list as the others. This is the strongest
// smoothing of the three: where P equals G with variance 1, the slope is 0.5.
void temporal_filter_guided_eps_1_0(u16 *out, u16 **frames, float **fx, float **fy, i32 count,
                                    i32 centre, i32 w, i32 h, float sigma) {
    temporal_filter_guided(out, frames, fx, fy, count, centre, w, h, sigma, 1.0f);
}
// The weakest smoothing of the three: the same variance of 1 gives a slope of about 0.91, so more
// of the guide's detail stays.
void temporal_filter_guided_eps_0_1(u16 *out, u16 **frames, float **fx, float **fy, i32 count,
                                    i32 centre, i32 w, i32 h, float sigma) {
    temporal_filter_guided(out, frames, fx, fy, count, centre, w, h, sigma, 0.1f);
}
// Lies between the other two, with a slope of about 0.77 at variance 1.
void temporal_filter_guided_eps_0_3(u16 *out, u16 **frames, float **fx, float **fy, i32 count,
                                    i32 centre, i32 w, i32 h, float sigma) {
    temporal_filter_guided(out, frames, fx, fy, count, centre, w, h, sigma, 0.3f);
}
// Differs from the wide variant only in the last argument, 0.8 against 1.2; both hand all the work
// to the same bilateral filter.
void temporal_filter_bilateral_narrow(u16 *out, u16 **frames, float **fx, float **fy, i32 count,
                                      i32 centre, i32 w, i32 h, float sigma) {
    temporal_filter_vst_bilateral(out, frames, fx, fy, count, centre, w, h, sigma, 0.8f);
}
void temporal_filter_bilateral_wide(u16 *out, u16 **frames, float **fx, float **fy, i32 count,
                                    i32 centre, i32 w, i32 h, float sigma) {
    temporal_filter_vst_bilateral(out, frames, fx, fy, count, centre, w, h, sigma, 1.2f);
}
