#include "core/denoise/merge_band.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/denoise/catmull_rom.h"
#include "core/denoise/vector_clones.h"
#include "platform/vector_lanes.h"

namespace tmerge::band {

Band band_of(std::int32_t width, std::int32_t height, std::int32_t row_begin, std::int32_t row_end,
             int reach) {
    Band b;
    b.hw = width / 2;
    b.hh = height / 2;
    b.width = width;
    b.r0 = std::max(row_begin, 0);
    b.r1 = std::min(row_end, b.hh);
    b.e0 = std::max(b.r0 - reach, 0);
    b.e1 = std::min(b.r1 + reach, b.hh);
    b.h0 = std::max(b.e0 - kHalo, 0);
    b.h1 = std::min(b.e1 + kHalo, b.hh);
    return b;
}

CG_VECTOR_CLONES void inverse_variances(const NoiseModel &noise, const std::uint16_t *centre,
                                        const Band &b, std::vector<float> *inv_var) {
    inv_var->resize(b.halo_cells() * 4);
    // The sums of nine 16-bit samples are whole numbers a float holds
    // exactly, so summing down the three rows first, then across, gives the
    // sum any order would.
    std::vector<float> down(static_cast<std::size_t>(b.hw) * 4);
    const std::size_t w = static_cast<std::size_t>(b.width);
    for (int y = b.h0; y < b.h1; ++y) {
        const int ya = std::max(y - 1, 0), yb = std::min(y + 1, b.hh - 1);
        const float rows = static_cast<float>(yb - ya + 1);
        std::fill(down.begin(), down.end(), 0.0f);
        for (int yy = ya; yy <= yb; ++yy) {
            const std::uint16_t *top = centre + static_cast<std::size_t>(2 * yy) * w;
            const std::uint16_t *bottom = top + w;
            float *d = down.data();
            for (int x = 0; x < b.hw; ++x) {
                d[x * 4 + 0] += static_cast<float>(top[2 * x]);
                d[x * 4 + 1] += static_cast<float>(top[2 * x + 1]);
                d[x * 4 + 2] += static_cast<float>(bottom[2 * x]);
                d[x * 4 + 3] += static_cast<float>(bottom[2 * x + 1]);
            }
        }
        float *iv = &(*inv_var)[b.halo(0, y) * 4];
        // The cells with both neighbours across, then the two at the ends.
        const float n = rows * 3.0f;
        const float *d = down.data();
        for (std::size_t i = 4; i + 4 < static_cast<std::size_t>(b.hw) * 4; ++i)
            iv[i] = 1.0f / noise_variance(noise, (d[i - 4] + d[i] + d[i + 4]) / n);
        for (int x : {0, b.hw - 1}) {
            const int xa = std::max(x - 1, 0), xb = std::min(x + 1, b.hw - 1);
            const float cells = rows * static_cast<float>(xb - xa + 1);
            for (int ch = 0; ch < 4; ++ch) {
                float sum = 0.0f;
                for (int xx = xa; xx <= xb; ++xx) sum += d[static_cast<std::size_t>(xx) * 4 + ch];
                iv[static_cast<std::size_t>(x) * 4 + ch] =
                    1.0f / noise_variance(noise, sum / cells);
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

using lanes::F4;
using lanes::F8;
using lanes::load4;

inline F8 join(F4 lo, F4 hi) {
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}

// Four consecutive cells of a difference row from cell `first` on, each kept
// to the row (for reads beyond the row's margin).
inline F4 clamped4(const float *row, int first, int cells) {
    F4 v;
    for (int i = 0; i < 4; ++i) v[i] = row[std::clamp(first + i, 0, cells - 1)];
    return v;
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
    // Neighbouring cells mostly read the same rows (flows are smooth), so the
    // last rows found are kept until a cell asks for others.
    constexpr int kNone = std::numeric_limits<int>::min();
    int green_first = kNone, colour_first = kNone;
    const float *green_rows[5] = {}, *colour_rows[8] = {};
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
            if (green.keep_within(kGreenRows)) green_first = colour_first = kNone;
            if (gx == std::floor(gx) && gy == std::floor(gy) && gx >= 0.0f && gy >= 0.0f &&
                gx < fw && gy < fh) {
                // A whole-cell shift (a still camera): the samples as they are.
                const int ix = static_cast<int>(gx), iy = static_cast<int>(gy);
                for (int ch = 0; ch < 4; ++ch)
                    a[ch] = static_cast<float>(nb.frame[pixel(b.width, ix, iy, ch)]);
                kept[o] = 1.0f;
                continue;
            }

            // Lanes: green's position across and down (green's grid), then
            // the cell's (red's and blue's grid).
            const float px = std::clamp(2.0f * gx, 0.0f, last_x);
            const float py = std::clamp(2.0f * gy, 0.0f, last_y);
            const F4 at = {px, py, gx, gy};
            const F4 whole = {std::floor(px), std::floor(py), std::floor(gx), std::floor(gy)};
            F4 k[4];
            // Four positions at once: weight i of position j in lane j of k[i].
            catmull_rom::weights(at - whole, k);

            // Green at each sample's own position: the four samples sit one
            // step apart on green's grid, so they share their weights and
            // read one 5x5 window, down first: top-left and top-right from
            // its first four rows, the bottom two from its last four.
            const int x0 = static_cast<int>(whole[0]) - 1, y0 = static_cast<int>(whole[1]) - 1;
            if (y0 != green_first) {
                for (int j = 0; j < 5; ++j) green_rows[j] = green.green(y0 + j);
                green_first = y0;
            }
            F8 window[5];
            for (int j = 0; j < 5; ++j) {
                const float *g = green_rows[j] + x0;
                window[j] = join(load4(g), load4(g + 1));
            }
            const F8 top = k[0][1] * window[0] + k[1][1] * window[1] + k[2][1] * window[2] +
                           k[3][1] * window[3];
            const F8 bottom = k[0][1] * window[1] + k[1][1] * window[2] + k[2][1] * window[3] +
                              k[3][1] * window[4];
            const F4 kx = {k[0][0], k[1][0], k[2][0], k[3][0]};
            const F8 across = join(kx, kx);
            const F8 gt = top * across, gb = bottom * across;

            // Red and blue: their difference from green, smooth where the
            // colour is, on their own grid (the cells around).
            const int ix = static_cast<int>(whole[2]), iy = static_cast<int>(whole[3]);
            if (iy != colour_first) {
                for (int j = 0; j < 4; ++j) {
                    const int ty = 2 * std::clamp(iy - 1 + j, 0, b.hh - 1);
                    colour_rows[2 * j] = green.difference(ty);
                    colour_rows[2 * j + 1] = green.difference(ty + 1);
                }
                colour_first = iy;
            }
            F8 colour = {};
            if (ix - 1 >= -GreenRows::kPad && ix + 2 < b.hw + GreenRows::kPad) {
                for (int j = 0; j < 4; ++j)
                    colour += k[j][3] * join(load4(colour_rows[2 * j] + ix - 1),
                                             load4(colour_rows[2 * j + 1] + ix - 1));
            } else {
                for (int j = 0; j < 4; ++j)
                    colour += k[j][3] * join(clamped4(colour_rows[2 * j], ix - 1, b.hw),
                                             clamped4(colour_rows[2 * j + 1], ix - 1, b.hw));
            }
            const F4 cx = {k[0][2], k[1][2], k[2][2], k[3][2]};
            colour *= join(cx, cx);

            // Top-left and bottom-right take red's and blue's terms; then
            // the four samples' sums side by side: pairs of terms first,
            // then the pairs.
            const F8 zero = {};
            const F8 upper = gt + __builtin_shufflevector(colour, zero, 0, 1, 2, 3, 8, 9, 10, 11);
            const F8 lower = gb + __builtin_shufflevector(zero, colour, 0, 1, 2, 3, 12, 13, 14, 15);
            const F8 halves = __builtin_shufflevector(upper, lower, 0, 1, 8, 9, 4, 5, 12, 13) +
                              __builtin_shufflevector(upper, lower, 2, 3, 10, 11, 6, 7, 14, 15);
            const F8 sums =
                halves + __builtin_shufflevector(halves, halves, 1, 0, 3, 2, 5, 4, 7, 6);
            const F4 samples = __builtin_shufflevector(sums, sums, 0, 4, 2, 6);
            std::memcpy(a, &samples, sizeof samples);
            const F4 squares = ((k[0] * k[0] + k[1] * k[1]) + k[2] * k[2]) + k[3] * k[3];
            kept[o] = 0.5f * (squares[0] * squares[1] + squares[2] * squares[3]);
        }
    }
}

void shift_centre(const std::uint16_t *centre, const Band &b, int sx, int sy, float *cand,
                  float *kept, ShiftRows rows) {
    const bool own = rows == ShiftRows::Own;
    for (int y = own ? b.r0 : b.h0; y < (own ? b.r1 : b.h1); ++y) {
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
        // The end cells, kept to the row, apart: the cells between need no
        // clamp and go through vector lanes.
        const int last = b.hw - 1;
        a[0] = e[0] + e[0] + e[std::min(1, last)];
        for (int x = 1; x < last; ++x) a[x] = e[x - 1] + e[x] + e[x + 1];
        if (last > 0) a[last] = e[last - 1] + e[last] + e[last];
    }
    for (int y = b.e0; y < b.e1; ++y) {
        const float *up = across->data() + b.halo(0, std::max(y - 1, 0));
        const float *mid = across->data() + b.halo(0, y);
        const float *down = across->data() + b.halo(0, std::min(y + 1, b.hh - 1));
        float *d = out + b.reached(0, y);
        for (int x = 0; x < b.hw; ++x) d[x] = (up[x] + mid[x] + down[x]) * (1.0f / 9.0f);
    }
}

namespace {

// The second best whole distance of 20 or so candidates over pure noise under
// the right model lies near 0.6 and rarely below this; tried at 0.3 to 0.7
// with reaches of 2 to 8 rows and 4 to 32 cells on photographs moved along
// handheld paths, zooms and rolls, at the harness's lowest noise and at a
// quarter of it.
constexpr float kQuiet = 0.4f;
// The least share: a model a thousand times the variance is beyond any
// estimate's error.
constexpr float kLeastShare = 1.0f / 1024.0f;
// The cells on either side whose candidates tell the local noise (rows are
// kQuietReach): across is cheap, down takes aligning more rows.
constexpr int kQuietAcross = 32;

// The model's error differs from one brightness to another, and the least
// share around would carry one place's overstated noise to its neighbours,
// where the model may be right: a share above kModelHolds leaves the model as
// it is, one below kModelOverstated counts in full, and those between blend
// the two (tried at 0.25 to 0.5 on the clips kQuiet was tried on, at every
// noise level).
constexpr float kModelHolds = 0.5f;
constexpr float kModelOverstated = 0.35f;

float plain_share(float share) {
    if (share <= kModelOverstated) return share;
    if (share >= kModelHolds) return 1.0f;
    return kModelOverstated + (1.0f - kModelOverstated) * (share - kModelOverstated) /
                                  (kModelHolds - kModelOverstated);
}

// The length least_across pads a row of n to: whole windows of 2 r + 1.
std::size_t padded_length(int n, int r) {
    const int width = 2 * r + 1;
    return static_cast<std::size_t>((n + 2 * r + width - 1) / width * width);
}

// The least of each window of 2 r + 1 values of `row` (n of them, kept to the
// row), in place: the least of each block of 2 r + 1 from its start and from
// its end, every window then spanning one block's end and the next one's
// start. `pad` is scratch of three padded lengths.
void least_across(float *row, int n, int r, float *pad) {
    const int width = 2 * r + 1;
    const std::size_t len = padded_length(n, r);
    float *v = pad, *from_start = v + len, *from_end = v + 2 * len;
    std::fill(v, v + len, 1.0f);  // beyond the row: 1, which no least exceeds
    std::copy(row, row + n, v + r);
    for (std::size_t i = 0; i < len; ++i)
        from_start[i] =
            i % static_cast<std::size_t>(width) ? std::min(from_start[i - 1], v[i]) : v[i];
    for (std::size_t i = len; i-- > 0;)
        from_end[i] = (i + 1) % static_cast<std::size_t>(width) && i + 1 < len
                          ? std::min(from_end[i + 1], v[i])
                          : v[i];
    for (int x = 0; x < n; ++x)
        row[x] = std::min(from_end[static_cast<std::size_t>(x)],
                          from_start[static_cast<std::size_t>(x + 2 * r)]);
}

}  // namespace

CG_VECTOR_CLONES void local_noise_share(const float *whole, std::size_t count, const Band &b,
                                        std::vector<float> *quiet, float *share) {
    const std::size_t n = b.reach_cells();
    // Fewer candidates would each be judged mostly against themselves.
    if (count < 3) {
        std::fill(share, share + b.band_cells(), 1.0f);
        return;
    }
    const std::size_t pad = 3 * padded_length(b.hw, kQuietAcross);
    quiet->resize(n + pad);
    float *q = quiet->data();
    for (std::size_t i = 0; i < n; ++i) {
        float best = std::min(whole[i], whole[n + i]);
        float second = std::max(whole[i], whole[n + i]);
        for (std::size_t k = 2; k < count; ++k) {
            const float d = whole[k * n + i];
            second = std::min(second, std::max(best, d));
            best = std::min(best, d);
        }
        // Not a number (no candidate measured) leaves the model as it is.
        const float r = second * (1.0f / kQuiet);
        q[i] = r < 1.0f ? std::max(r, kLeastShare) : 1.0f;
    }
    // The least over the cells around, kept to the frame: down the rows the
    // band reaches, then across; then only where it is plainly below the
    // model.
    for (int y = b.r0; y < b.r1; ++y) {
        float *out = share + b.own(0, y);
        const int ya = std::max(y - kQuietReach, b.e0), yb = std::min(y + kQuietReach, b.e1 - 1);
        std::copy(q + b.reached(0, ya), q + b.reached(0, ya) + b.hw, out);
        for (int yy = ya + 1; yy <= yb; ++yy) {
            const float *row = q + b.reached(0, yy);
            for (int x = 0; x < b.hw; ++x) out[x] = std::min(out[x], row[x]);
        }
        least_across(out, b.hw, kQuietAcross, q + n);
        for (int x = 0; x < b.hw; ++x) out[x] = plain_share(out[x]);
    }
}

}  // namespace tmerge::band
