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

CG_VECTOR_CLONES void warp_neighbour(const Neighbour &nb, const Band &b, float *cand, float *kept) {
    const float fw = static_cast<float>(b.hw), fh = static_cast<float>(b.hh);
    for (int y = b.h0; y < b.h1; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * b.hw;
        for (int x = 0; x < b.hw; ++x) {
            float fx = nb.flow_x[row + x], fy = nb.flow_y[row + x];
            // A flow that is not a number, or leaves the frame altogether,
            // aligns nothing: the neighbour's own cell stands in, and its
            // difference decides whether it counts.
            if (!(std::fabs(fx) < fw) || !(std::fabs(fy) < fh)) fx = fy = 0.0f;
            const float gx = static_cast<float>(x) + fx, gy = static_cast<float>(y) + fy;
            const float flx = std::floor(gx), fly = std::floor(gy);
            const int ix = static_cast<int>(flx), iy = static_cast<int>(fly);
            float kx[4], ky[4];
            cubic_weights(gx - flx, kx);
            cubic_weights(gy - fly, ky);
            const std::size_t o = b.halo(x, y);
            float *a = cand + o * 4;
            const std::uint16_t *f = nb.frame;
            if (ix >= 1 && ix + 2 < b.hw && iy >= 1 && iy + 2 < b.hh) {
                // Inside the frame: the 4x4 cells' samples straight from their
                // two Bayer rows, summed in the same order as at the edges.
                const std::size_t width = static_cast<std::size_t>(b.width);
                const std::uint16_t *base = f + pixel(b.width, ix - 1, iy - 1, 0);
                float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                for (int j = 0; j < 4; ++j) {
                    const std::uint16_t *r0 = base + 2 * static_cast<std::size_t>(j) * width;
                    const std::uint16_t *r1 = r0 + width;
                    float r[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                    for (int i = 0; i < 4; ++i) {
                        r[0] += kx[i] * static_cast<float>(r0[2 * i]);
                        r[1] += kx[i] * static_cast<float>(r0[2 * i + 1]);
                        r[2] += kx[i] * static_cast<float>(r1[2 * i]);
                        r[3] += kx[i] * static_cast<float>(r1[2 * i + 1]);
                    }
                    for (int ch = 0; ch < 4; ++ch) v[ch] += ky[j] * r[ch];
                }
                for (int ch = 0; ch < 4; ++ch) a[ch] = v[ch];
            } else {
                // Cells outside the frame repeat its edge.
                int cx[4], cy[4];
                for (int j = 0; j < 4; ++j) {
                    cx[j] = std::clamp(ix - 1 + j, 0, b.hw - 1);
                    cy[j] = std::clamp(iy - 1 + j, 0, b.hh - 1);
                }
                for (int ch = 0; ch < 4; ++ch) {
                    float v = 0.0f;
                    for (int j = 0; j < 4; ++j) {
                        float r = 0.0f;
                        for (int i = 0; i < 4; ++i)
                            r += kx[i] * static_cast<float>(f[pixel(b.width, cx[i], cy[j], ch)]);
                        v += ky[j] * r;
                    }
                    a[ch] = v;
                }
            }
            float sx = 0.0f, sy = 0.0f;
            for (int j = 0; j < 4; ++j) {
                sx += kx[j] * kx[j];
                sy += ky[j] * ky[j];
            }
            kept[o] = sx * sy;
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
