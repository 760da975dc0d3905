#include "core/denoise/temporal_merge.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "core/denoise/temporal_pixel.h"
#include "core/denoise/vector_clones.h"

namespace tmerge {

namespace {

// How steeply a candidate's weight falls as its difference grows past the
// noise: exp(-kFalloff * (d - 1) / s^2). Tuned on real photographs moved
// along handheld paths, at three noise levels.
constexpr float kFalloff = 2.0f;
// The strength at which s = 1.
constexpr float kNominalStrength = 1.5f;

// The cells a band reads around its own rows: one above and one below.
constexpr int kHalo = 1;

struct Band {
    int hw, hh;   // cells across and down
    int h0, h1;   // halo cell rows [h0, h1)
    int r0, r1;   // the band's own cell rows
    int width;    // pixels per row
    std::size_t halo_cells() const { return static_cast<std::size_t>(h1 - h0) * hw; }
    std::size_t band_cells() const { return static_cast<std::size_t>(r1 - r0) * hw; }
};

inline std::size_t pixel(int width, int cx, int cy, int ch) {
    return static_cast<std::size_t>(2 * cy + (ch >> 1)) * static_cast<std::size_t>(width) +
           static_cast<std::size_t>(2 * cx + (ch & 1));
}

// 1 / variance of each channel of each halo cell, at the brightness of the
// centre's 3x3 cells around it (a single sample's brightness would carry its
// own noise into the variance it is judged by).
void inverse_variances(const MergeParams &p, const u16 *centre, const Band &b, MergeScratch &s) {
    s.inv_var.resize(b.halo_cells() * 4);
    for (int y = b.h0; y < b.h1; ++y) {
        const int ya = std::max(y - 1, 0), yb = std::min(y + 1, b.hh - 1);
        for (int x = 0; x < b.hw; ++x) {
            const int xa = std::max(x - 1, 0), xb = std::min(x + 1, b.hw - 1);
            float *iv = &s.inv_var[(static_cast<std::size_t>(y - b.h0) * b.hw + x) * 4];
            for (int ch = 0; ch < 4; ++ch) {
                float sum = 0.0f;
                int n = 0;
                for (int yy = ya; yy <= yb; ++yy)
                    for (int xx = xa; xx <= xb; ++xx, ++n)
                        sum += static_cast<float>(centre[pixel(b.width, xx, yy, ch)]);
                iv[ch] = 1.0f / noise_variance(p.noise, sum / static_cast<float>(n));
            }
        }
    }
}

// A neighbour's four samples at every halo cell, aligned by its flow with a
// same-colour bilinear warp that keeps to the frame's edge, and how much of a
// sample's noise the warp keeps (the sum of its squared weights).
CG_VECTOR_CLONES void warp_neighbour(const Neighbour &nb, const Band &b,
                                     float *cand, float *kept) {
    const float fw = static_cast<float>(b.hw), fh = static_cast<float>(b.hh);
    for (int y = b.h0; y < b.h1; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * b.hw;
        for (int x = 0; x < b.hw; ++x) {
            float fx = nb.flow_x[row + x], fy = nb.flow_y[row + x];
            // A flow that is not a number, or leaves the frame altogether,
            // aligns nothing: the cell is judged against itself shifted by
            // nothing, and the neighbour's own sample there stands in.
            if (!(std::fabs(fx) < fw) || !(std::fabs(fy) < fh)) fx = fy = 0.0f;
            const float gx = static_cast<float>(x) + fx, gy = static_cast<float>(y) + fy;
            const float flx = std::floor(gx), fly = std::floor(gy);
            const float ax = gx - flx, ay = gy - fly;
            const int ix = static_cast<int>(flx), iy = static_cast<int>(fly);
            const int x0 = std::clamp(ix, 0, b.hw - 1), x1 = std::clamp(ix + 1, 0, b.hw - 1);
            const int y0 = std::clamp(iy, 0, b.hh - 1), y1 = std::clamp(iy + 1, 0, b.hh - 1);
            const float w00 = (1.0f - ax) * (1.0f - ay), w01 = ax * (1.0f - ay);
            const float w10 = (1.0f - ax) * ay, w11 = ax * ay;
            const std::size_t o = (static_cast<std::size_t>(y - b.h0) * b.hw + x);
            float *a = cand + o * 4;
            for (int ch = 0; ch < 4; ++ch) {
                const u16 *f = nb.frame;
                a[ch] = w00 * static_cast<float>(f[pixel(b.width, x0, y0, ch)]) +
                        w01 * static_cast<float>(f[pixel(b.width, x1, y0, ch)]) +
                        w10 * static_cast<float>(f[pixel(b.width, x0, y1, ch)]) +
                        w11 * static_cast<float>(f[pixel(b.width, x1, y1, ch)]);
            }
            kept[o] = w00 * w00 + w01 * w01 + w10 * w10 + w11 * w11;
        }
    }
}

// The centre shifted by (sx, sy) cells, kept to the frame's edge.
void shift_centre(const u16 *centre, const Band &b, int sx, int sy, float *cand, float *kept) {
    for (int y = b.h0; y < b.h1; ++y) {
        const int yy = std::clamp(y + sy, 0, b.hh - 1);
        for (int x = 0; x < b.hw; ++x) {
            const int xx = std::clamp(x + sx, 0, b.hw - 1);
            const std::size_t o = static_cast<std::size_t>(y - b.h0) * b.hw + x;
            for (int ch = 0; ch < 4; ++ch)
                cand[o * 4 + ch] = static_cast<float>(centre[pixel(b.width, xx, yy, ch)]);
            kept[o] = 1.0f;
        }
    }
}

// The candidate's normalised squared difference from the centre per halo
// cell (1 on average for two independent noisy samples that see the same
// thing), then its mean over the 3x3 cells around each band cell, and the
// weight that follows. `kept` holds, per cell, the share of a sample's noise
// variance the candidate's samples keep.
CG_VECTOR_CLONES void weigh(const MergeParams &p, const u16 *centre, const Band &b,
                            MergeScratch &s, const float *kept, float *weight) {
    const std::size_t n = b.halo_cells();
    s.err.resize(n);
    s.across.resize(n);
    for (int y = b.h0; y < b.h1; ++y)
        for (int x = 0; x < b.hw; ++x) {
            const std::size_t o = static_cast<std::size_t>(y - b.h0) * b.hw + x;
            const float *a = &s.cand[o * 4];
            const float *iv = &s.inv_var[o * 4];
            float e = 0.0f;
            for (int ch = 0; ch < 4; ++ch) {
                const float d = static_cast<float>(centre[pixel(b.width, x, y, ch)]) - a[ch];
                e += d * d * iv[ch];
            }
            s.err[o] = e * 0.25f / (1.0f + kept[o]);
        }
    for (int y = 0; y < b.h1 - b.h0; ++y) {
        const float *e = &s.err[static_cast<std::size_t>(y) * b.hw];
        float *a = &s.across[static_cast<std::size_t>(y) * b.hw];
        for (int x = 0; x < b.hw; ++x)
            a[x] = e[std::max(x - 1, 0)] + e[x] + e[std::min(x + 1, b.hw - 1)];
    }
    const float s2 = (p.strength / kNominalStrength) * (p.strength / kNominalStrength);
    const float k = kFalloff / s2;
    for (int y = b.r0; y < b.r1; ++y) {
        const int ya = std::max(y - 1, 0) - b.h0, yb = std::min(y + 1, b.hh - 1) - b.h0;
        const float *up = &s.across[static_cast<std::size_t>(ya) * b.hw];
        const float *mid = &s.across[static_cast<std::size_t>(y - b.h0) * b.hw];
        const float *down = &s.across[static_cast<std::size_t>(yb) * b.hw];
        float *w = weight + static_cast<std::size_t>(y - b.r0) * b.hw;
        for (int x = 0; x < b.hw; ++x) {
            const float d = (up[x] + mid[x] + down[x]) * (1.0f / 9.0f);
            w[x] = tfpix::nlm_exp(-k * std::max(d - 1.0f, 0.0f));
        }
    }
}

void accumulate(const Band &b, const MergeScratch &s, const float *weight, float *sum_v,
                float *sum_w) {
    const std::size_t first = static_cast<std::size_t>(b.r0 - b.h0) * b.hw;
    const std::size_t n = b.band_cells();
    for (std::size_t i = 0; i < n; ++i) {
        const float w = weight[i];
        const float *a = &s.cand[(first + i) * 4];
        for (int ch = 0; ch < 4; ++ch) sum_v[i * 4 + ch] += w * a[ch];
        sum_w[i] += w;
    }
}

}  // namespace

float merge_weight(float d, float strength) {
    const float s = strength / kNominalStrength;
    return tfpix::nlm_exp(-kFalloff / (s * s) * std::max(d - 1.0f, 0.0f));
}

void merge_rows(const MergeParams &p, const u16 *centre, const Neighbour *neighbours,
                std::int32_t count, u16 *out, std::int32_t row_begin, std::int32_t row_end,
                MergeScratch &s) {
    Band b;
    b.hw = p.width / 2;
    b.hh = p.height / 2;
    b.width = p.width;
    b.r0 = std::max(row_begin, 0);
    b.r1 = std::min(row_end, b.hh);
    if (b.hw < 1 || b.r0 >= b.r1) return;
    b.h0 = std::max(b.r0 - kHalo, 0);
    b.h1 = std::min(b.r1 + kHalo, b.hh);
    const std::size_t halo = b.halo_cells(), cells = b.band_cells();

    inverse_variances(p, centre, b, s);
    s.cand.resize(halo * 4);
    std::vector<float> kept(halo), weight(cells);
    s.sum_v.assign(cells * 4, 0.0f);
    s.sum_w.assign(cells, 0.0f);
    s.support.assign(cells, 0.0f);
    // The centre counts as one matching candidate.
    for (int y = b.r0; y < b.r1; ++y)
        for (int x = 0; x < b.hw; ++x) {
            const std::size_t i = static_cast<std::size_t>(y - b.r0) * b.hw + x;
            for (int ch = 0; ch < 4; ++ch)
                s.sum_v[i * 4 + ch] = static_cast<float>(centre[pixel(b.width, x, y, ch)]);
            s.sum_w[i] = 1.0f;
        }
    for (int k = 0; k < count; ++k) {
        const Neighbour &nb = neighbours[k];
        if (!nb.frame || !nb.flow_x || !nb.flow_y) continue;
        warp_neighbour(nb, b, s.cand.data(), kept.data());
        weigh(p, centre, b, s, kept.data(), weight.data());
        for (std::size_t i = 0; i < cells; ++i) s.support[i] += weight[i];
        accumulate(b, s, weight.data(), s.sum_v.data(), s.sum_w.data());
    }
    // The spatial floor: the centre's eight same-colour shifts by one cell,
    // counting less where neighbours already matched.
    for (int sy = -1; sy <= 1; ++sy)
        for (int sx = -1; sx <= 1; ++sx) {
            if (sx == 0 && sy == 0) continue;
            shift_centre(centre, b, sx, sy, s.cand.data(), kept.data());
            weigh(p, centre, b, s, kept.data(), weight.data());
            for (std::size_t i = 0; i < cells; ++i) weight[i] /= 1.0f + s.support[i];
            accumulate(b, s, weight.data(), s.sum_v.data(), s.sum_w.data());
        }
    for (int y = b.r0; y < b.r1; ++y)
        for (int x = 0; x < b.hw; ++x) {
            const std::size_t i = static_cast<std::size_t>(y - b.r0) * b.hw + x;
            const float inv = 1.0f / s.sum_w[i];
            for (int ch = 0; ch < 4; ++ch) {
                const float v = s.sum_v[i * 4 + ch] * inv + 0.5f;
                out[pixel(b.width, x, y, ch)] =
                    v >= 65535.0f ? u16{65535} : v > 0.0f ? static_cast<u16>(v) : u16{0};
            }
        }
}

void merge_frame(const MergeParams &p, const u16 *centre, const Neighbour *neighbours,
                 std::int32_t count, u16 *out) {
    if (!centre || !out || p.width < 1 || p.height < 1) return;
    // The odd last row and column belong to no cell.
    const std::size_t w = static_cast<std::size_t>(p.width);
    if (p.height % 2)
        std::memcpy(out + (static_cast<std::size_t>(p.height) - 1) * w,
                    centre + (static_cast<std::size_t>(p.height) - 1) * w, w * sizeof(u16));
    if (p.width % 2)
        for (std::int32_t y = 0; y < p.height; ++y)
            out[static_cast<std::size_t>(y) * w + w - 1] = centre[static_cast<std::size_t>(y) * w + w - 1];
    // Bands of cell rows on every core: each band works out its own edge
    // rows, so the result is that of one band over the frame.
    constexpr int kRows = 16;
    const int rows = p.height / 2;
    tbb::parallel_for(0, (rows + kRows - 1) / kRows, [&](int band) {
        thread_local MergeScratch s;
        merge_rows(p, centre, neighbours, count, out, band * kRows,
                   std::min((band + 1) * kRows, rows), s);
    });
}

}  // namespace tmerge
