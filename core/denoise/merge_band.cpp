#include "core/denoise/merge_band.h"

#include <algorithm>
#include <cmath>

#include "core/denoise/vector_clones.h"

namespace tmerge::band {

Band band_of(std::int32_t width, std::int32_t height, std::int32_t row_begin,
             std::int32_t row_end) {
    Band b;
    b.hw = width / 2;
    b.hh = height / 2;
    b.width = width;
    b.r0 = std::max(row_begin, 0);
    b.r1 = std::min(row_end, b.hh);
    b.h0 = std::max(b.r0 - kHalo, 0);
    b.h1 = std::min(b.r1 + kHalo, b.hh);
    return b;
}

void inverse_variances(const NoiseModel &noise, const std::uint16_t *centre, const Band &b,
                       std::vector<float> *inv_var) {
    inv_var->resize(b.halo_cells() * 4);
    // The sums of nine 16-bit samples are whole numbers a float holds
    // exactly, so summing down the three rows first, then across, gives the
    // sum any order would.
    std::vector<float> down(static_cast<std::size_t>(b.hw) * 4);
    for (int y = b.h0; y < b.h1; ++y) {
        const int ya = std::max(y - 1, 0), yb = std::min(y + 1, b.hh - 1);
        const float rows = static_cast<float>(yb - ya + 1);
        std::fill(down.begin(), down.end(), 0.0f);
        for (int yy = ya; yy <= yb; ++yy)
            for (int x = 0; x < b.hw; ++x)
                for (int ch = 0; ch < 4; ++ch)
                    down[static_cast<std::size_t>(x) * 4 + ch] +=
                        static_cast<float>(centre[pixel(b.width, x, yy, ch)]);
        for (int x = 0; x < b.hw; ++x) {
            const int xa = std::max(x - 1, 0), xb = std::min(x + 1, b.hw - 1);
            float *iv = &(*inv_var)[b.halo(x, y) * 4];
            const float n = rows * static_cast<float>(xb - xa + 1);
            for (int ch = 0; ch < 4; ++ch) {
                float sum = 0.0f;
                for (int xx = xa; xx <= xb; ++xx)
                    sum += down[static_cast<std::size_t>(xx) * 4 + ch];
                iv[ch] = 1.0f / noise_variance(noise, sum / n);
            }
        }
    }
}

void centre_cells(const std::uint16_t *centre, const Band &b, std::vector<float> *cells) {
    cells->resize(b.halo_cells() * 4);
    for (int y = b.h0; y < b.h1; ++y)
        for (int x = 0; x < b.hw; ++x)
            for (int ch = 0; ch < 4; ++ch)
                (*cells)[b.halo(x, y) * 4 + ch] =
                    static_cast<float>(centre[pixel(b.width, x, y, ch)]);
}

namespace {

// Catmull-Rom weights of the four samples around a position t (0 <= t < 1)
// past the second: sharp detail keeps more of itself through this warp than
// through a bilinear blend, which is a blur at half-sample shifts.
inline void cubic_weights(float t, float *k) {
    const float t2 = t * t, t3 = t2 * t;
    k[0] = 0.5f * (-t3 + 2.0f * t2 - t);
    k[1] = 0.5f * (3.0f * t3 - 5.0f * t2 + 2.0f);
    k[2] = 0.5f * (-3.0f * t3 + 4.0f * t2 + t);
    k[3] = 0.5f * (t3 - t2);
}

}  // namespace

// The green rows one warp keeps at most: a band's own rows and what a smooth
// flow reaches around them, with room to spare.
constexpr std::size_t kGreenRows = 256;

CG_VECTOR_CLONES void warp_neighbour(const Neighbour &nb, const Band &b, GreenRows &green,
                                     float *cand, float *kept) {
    green.start(nb.frame, b.width, b.hw, b.hh);
    const float fw = static_cast<float>(b.hw), fh = static_cast<float>(b.hh);
    // Green's grid position of each cell's top-left sample stays where all
    // four samples' taps are inside the frame or its mirrored margin.
    const float last_x = static_cast<float>(2 * b.hw - 2),
                last_y = static_cast<float>(2 * b.hh - 2);
    for (int y = b.h0; y < b.h1; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * b.hw;
        for (int x = 0; x < b.hw; ++x) {
            float fx = nb.flow_x[row + x], fy = nb.flow_y[row + x];
            // A flow that is not a number, or leaves the frame altogether,
            // aligns nothing: the neighbour's own cell stands in, and its
            // difference decides whether it counts.
            if (!(std::fabs(fx) < fw) || !(std::fabs(fy) < fh)) fx = fy = 0.0f;
            const float gx = static_cast<float>(x) + fx, gy = static_cast<float>(y) + fy;
            const std::size_t o = b.halo(x, y);
            float *a = cand + o * 4;
            green.keep_within(kGreenRows);
            if (gx == std::floor(gx) && gy == std::floor(gy) && gx >= 0.0f && gy >= 0.0f &&
                gx < fw && gy < fh) {
                // A whole-cell shift (a still camera): the samples as they are.
                const int ix = static_cast<int>(gx), iy = static_cast<int>(gy);
                for (int ch = 0; ch < 4; ++ch)
                    a[ch] = static_cast<float>(nb.frame[pixel(b.width, ix, iy, ch)]);
                kept[o] = 1.0f;
                continue;
            }

            // Green at each sample's own position: the four samples sit one
            // step apart on green's grid, so they share their weights and
            // read one 5x5 window.
            const float px = std::clamp(2.0f * gx, 0.0f, last_x);
            const float py = std::clamp(2.0f * gy, 0.0f, last_y);
            const float flx = std::floor(px), fly = std::floor(py);
            const int x0 = static_cast<int>(flx) - 1, y0 = static_cast<int>(fly) - 1;
            float kx[4], ky[4];
            cubic_weights(px - flx, kx);
            cubic_weights(py - fly, ky);
            float across0[5], across1[5];
            for (int j = 0; j < 5; ++j) {
                const float *g = green.green(y0 + j) + x0;
                across0[j] = kx[0] * g[0] + kx[1] * g[1] + kx[2] * g[2] + kx[3] * g[3];
                across1[j] = kx[0] * g[1] + kx[1] * g[2] + kx[2] * g[3] + kx[3] * g[4];
            }
            float gv[4];
            gv[0] =
                ky[0] * across0[0] + ky[1] * across0[1] + ky[2] * across0[2] + ky[3] * across0[3];
            gv[1] =
                ky[0] * across1[0] + ky[1] * across1[1] + ky[2] * across1[2] + ky[3] * across1[3];
            gv[2] =
                ky[0] * across0[1] + ky[1] * across0[2] + ky[2] * across0[3] + ky[3] * across0[4];
            gv[3] =
                ky[0] * across1[1] + ky[1] * across1[2] + ky[2] * across1[3] + ky[3] * across1[4];

            // Red and blue: their difference from green, smooth where the
            // colour is, on their own grid (the cells around).
            const float cflx = std::floor(gx), cfly = std::floor(gy);
            const int ix = static_cast<int>(cflx), iy = static_cast<int>(cfly);
            float cx[4], cy[4];
            cubic_weights(gx - cflx, cx);
            cubic_weights(gy - cfly, cy);
            int tx[4];
            for (int i = 0; i < 4; ++i) tx[i] = 2 * std::clamp(ix - 1 + i, 0, b.hw - 1);
            float red = 0.0f, blue = 0.0f;
            for (int j = 0; j < 4; ++j) {
                const int ty = 2 * std::clamp(iy - 1 + j, 0, b.hh - 1);
                const float *dr = green.difference(ty);
                const float *db = green.difference(ty + 1) + 1;
                red += cy[j] * (cx[0] * dr[tx[0]] + cx[1] * dr[tx[1]] + cx[2] * dr[tx[2]] +
                                cx[3] * dr[tx[3]]);
                blue += cy[j] * (cx[0] * db[tx[0]] + cx[1] * db[tx[1]] + cx[2] * db[tx[2]] +
                                 cx[3] * db[tx[3]]);
            }
            a[0] = gv[0] + red;
            a[1] = gv[1];
            a[2] = gv[2];
            a[3] = gv[3] + blue;
            float gsx = 0.0f, gsy = 0.0f, csx = 0.0f, csy = 0.0f;
            for (int j = 0; j < 4; ++j) {
                gsx += kx[j] * kx[j];
                gsy += ky[j] * ky[j];
                csx += cx[j] * cx[j];
                csy += cy[j] * cy[j];
            }
            kept[o] = 0.5f * (gsx * gsy + csx * csy);
        }
    }
}

void shift_centre(const std::uint16_t *centre, const Band &b, int sx, int sy, float *cand,
                  float *kept) {
    for (int y = b.h0; y < b.h1; ++y) {
        const int yy = std::clamp(y + sy, 0, b.hh - 1);
        for (int x = 0; x < b.hw; ++x) {
            const int xx = std::clamp(x + sx, 0, b.hw - 1);
            const std::size_t o = b.halo(x, y);
            for (int ch = 0; ch < 4; ++ch)
                cand[o * 4 + ch] = static_cast<float>(centre[pixel(b.width, xx, yy, ch)]);
            kept[o] = 1.0f;
        }
    }
}

CG_VECTOR_CLONES void box_mean(const Band &b, const float *halo_values, std::vector<float> *across,
                               float *out) {
    across->resize(b.halo_cells());
    for (int y = b.h0; y < b.h1; ++y) {
        const float *e = halo_values + b.halo(0, y);
        float *a = across->data() + b.halo(0, y);
        for (int x = 0; x < b.hw; ++x)
            a[x] = e[std::max(x - 1, 0)] + e[x] + e[std::min(x + 1, b.hw - 1)];
    }
    for (int y = b.r0; y < b.r1; ++y) {
        const float *up = across->data() + b.halo(0, std::max(y - 1, 0));
        const float *mid = across->data() + b.halo(0, y);
        const float *down = across->data() + b.halo(0, std::min(y + 1, b.hh - 1));
        float *d = out + b.own(0, y);
        for (int x = 0; x < b.hw; ++x) d[x] = (up[x] + mid[x] + down[x]) * (1.0f / 9.0f);
    }
}

}  // namespace tmerge::band
