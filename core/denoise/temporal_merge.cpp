#include "core/denoise/temporal_merge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "core/denoise/merge_band.h"
#include "core/denoise/residual_guard.h"
#include "core/denoise/vector_clones.h"
#include "core/denoise/weight_exp.h"
#include "platform/vector_lanes.h"

namespace tmerge {

namespace {

using band::Band;

// How steeply a candidate's weight falls as its difference grows past the
// noise: exp(-kFalloff * (d - 1) / s^2). Tuned on real photographs moved
// along handheld paths, at three noise levels.
constexpr float kFalloff = 2.0f;
// The strength at which s = 1.
constexpr float kNominalStrength = 1.5f;

// A candidate counts for green and for red and blue by the better of its
// whole match and that group's own: where fine detail or a colour's edge
// makes one group miss (a neighbour's green is warped from a grid twice as
// dense as red's and blue's), the other group's samples still count. A
// group's own match, from half the samples, is the noisier, so its weight
// falls this many times as steeply.
// Tuned on the clips kFalloff was tuned on (1, 1.5, 2 and 3 tried).
constexpr float kGroupFalloff = 1.5f;

// The two groups' normalised squared differences from the centre per halo
// cell (1 on average for two independent noisy samples that see the same
// thing), red and blue's into s.err and green's into s.err_green, then their
// means over the 3x3 cells around each band cell into dist_rb and
// dist_green; the mean of the two is the whole match. s.centre holds the
// centre's samples.
CG_VECTOR_CLONES void group_distances(const Band &b, MergeScratch &s, const float *kept,
                                      float *dist_rb, float *dist_green) {
    const std::size_t halo = b.halo_cells();
    s.err.resize(halo);
    s.err_green.resize(halo);
    const float *c = s.centre.data(), *a = s.cand.data(), *iv = s.inv_var.data();
    float *err_rb = s.err.data(), *err_green = s.err_green.data();
    for (std::size_t o = 0; o < halo; ++o) {
        float e[4];
        for (int ch = 0; ch < 4; ++ch) {
            const float d = c[o * 4 + ch] - a[o * 4 + ch];
            e[ch] = d * d * iv[o * 4 + ch];
        }
        const float scale = 0.5f / (1.0f + kept[o]);
        err_rb[o] = (e[0] + e[3]) * scale;
        err_green[o] = (e[1] + e[2]) * scale;
    }
    band::box_mean(b, err_rb, &s.across, dist_rb);
    band::box_mean(b, err_green, &s.across, dist_green);
}

// A strength of 0 (or not a number) keeps only exact matches, never 0 * inf.
float falloff(float strength) {
    const float s = std::max(strength / kNominalStrength, 1e-3f);
    return kFalloff / (s * s);
}

// The weights' exponents from the groups' distances (in w_rb and w_green,
// replaced): each group's is the lesser of the whole match's and its own.
// Eight cells at a time in vector lanes (selections by value, which the
// compiler would not make of std::min and std::max here), the rest one by one
// with the same operations.
template <typename V>
inline void group_exponent(float k, V rb, V green, V *own_rb, V *own_green) {
    rb -= 1.0f;
    green -= 1.0f;
    const V mean = 0.5f * (rb + green), zero{};
    const V whole = mean > zero ? mean : zero;
    const V o_rb = kGroupFalloff * (rb > zero ? rb : zero);
    const V o_green = kGroupFalloff * (green > zero ? green : zero);
    *own_rb = -k * (o_rb < whole ? o_rb : whole);
    *own_green = -k * (o_green < whole ? o_green : whole);
}

CG_VECTOR_CLONES void group_exponents(float k, std::size_t n, float *w_rb, float *w_green) {
    using lanes::F8;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        F8 rb, green;
        group_exponent(k, lanes::load8(w_rb + i), lanes::load8(w_green + i), &rb, &green);
        lanes::store(w_rb + i, rb);
        lanes::store(w_green + i, green);
    }
    for (; i < n; ++i) group_exponent(k, w_rb[i], w_green[i], &w_rb[i], &w_green[i]);
}

// A candidate's weights per band cell for red and blue and for green, each the
// better of its whole match's and the group's own, from its groups' distances
// judged against the local noise's share of the model's, into s.weight_rb and
// s.weight_green.
CG_VECTOR_CLONES void weigh_groups(float strength, std::size_t n, const float *dist_rb,
                                   const float *dist_green, const float *share, MergeScratch &s) {
    s.weight_rb.resize(n);
    s.weight_green.resize(n);
    float *w_rb = s.weight_rb.data(), *w_green = s.weight_green.data();
    for (std::size_t i = 0; i < n; ++i) {
        const float inv = 1.0f / share[i];
        w_rb[i] = dist_rb[i] * inv;
        w_green[i] = dist_green[i] * inv;
    }
    group_exponents(falloff(strength), n, w_rb, w_green);
    tfpix::weight_exp_in_place(w_rb, n);
    tfpix::weight_exp_in_place(w_green, n);
}

// Keeps the candidate in s.cand as the `index`th: its whole match over the
// rows the band reaches, its groups' distances over its own, and for a
// neighbour (which would take aligning again) its band cells' samples.
void hold(const Band &b, MergeScratch &s, std::size_t index, bool samples) {
    const std::size_t n = b.band_cells(), reach = b.reach_cells(), first = b.halo(0, b.r0);
    const std::size_t own = b.reached(0, b.r0);
    s.dist_rb.resize(reach);
    s.dist_green.resize(reach);
    const float *rb = s.dist_rb.data(), *green = s.dist_green.data();
    group_distances(b, s, s.kept.data(), s.dist_rb.data(), s.dist_green.data());
    float *whole = &s.held_whole[index * reach];
    for (std::size_t i = 0; i < reach; ++i) whole[i] = 0.5f * (rb[i] + green[i]);
    std::copy(rb + own, rb + own + n, &s.held_rb[index * n]);
    std::copy(green + own, green + own + n, &s.held_green[index * n]);
    if (!samples) return;
    std::copy(s.cand.begin() + static_cast<std::ptrdiff_t>(first * 4),
              s.cand.begin() + static_cast<std::ptrdiff_t>((first + n) * 4),
              s.held_cand.begin() + static_cast<std::ptrdiff_t>(index * n * 4));
}

// Adds a candidate's samples: red and blue (channels 0 and 3) by w_rb, the
// two greens by w_green; sum_w holds red and blue's weight, then green's, per
// cell.
void accumulate(std::size_t n, const float *cand, const float *w_rb, const float *w_green,
                float *sum_v, float *sum_w) {
    for (std::size_t i = 0; i < n; ++i) {
        const float rb = w_rb[i], green = w_green[i];
        const float *a = cand + i * 4;
        float *v = sum_v + i * 4;
        v[0] += rb * a[0];
        v[1] += green * a[1];
        v[2] += green * a[2];
        v[3] += rb * a[3];
        sum_w[i * 2] += rb;
        sum_w[i * 2 + 1] += green;
    }
}

}  // namespace

float merge_weight(float d, float strength) {
    return tfpix::weight_exp(-falloff(strength) * std::max(d - 1.0f, 0.0f));
}

namespace {

// Merges band b's own rows into s.sum_v (each cell's four samples, the
// weighted means) and s.sum_w (its two weight sums), leaving the centre's
// cells and their inverse variances in s.centre and s.inv_var for the
// residual check.
void merge_band(const MergeParams &p, const u16 *centre, const Neighbour *neighbours,
                std::int32_t count, const Band &b, MergeScratch &s) {
    const std::size_t halo = b.halo_cells(), cells = b.band_cells();

    band::inverse_variances(p.noise, centre, b, &s.inv_var);
    band::centre_cells(centre, b, &s.centre);
    s.cand.resize(halo * 4);
    s.kept.resize(halo);
    s.sum_v.resize(cells * 4);
    s.sum_w.assign(cells * 2, 1.0f);
    s.support.assign(cells, 0.0f);
    // The centre counts as one matching candidate (the sums start there).
    for (int y = b.r0; y < b.r1; ++y)
        for (int x = 0; x < b.hw; ++x) {
            const std::size_t i = b.own(x, y);
            for (int ch = 0; ch < 4; ++ch)
                s.sum_v[i * 4 + ch] = static_cast<float>(centre[band::pixel(b.width, x, y, ch)]);
        }
    // Every candidate is held first: how each counts depends on how well the
    // others match. The rows are sized once (growing them candidate by
    // candidate would clear them again for every band).
    std::size_t aligning = 0;
    for (int k = 0; k < count; ++k)
        if (neighbours[k].frame && neighbours[k].flow_x && neighbours[k].flow_y) ++aligning;
    const std::size_t candidates = aligning + 8;
    s.held_whole.resize(candidates * b.reach_cells());
    s.held_rb.resize(candidates * cells);
    s.held_green.resize(candidates * cells);
    s.held_cand.resize(aligning * cells * 4);
    std::size_t held = 0;
    for (int k = 0; k < count; ++k) {
        const Neighbour &nb = neighbours[k];
        if (!nb.frame || !nb.flow_x || !nb.flow_y) continue;
        band::warp_neighbour(nb, b, s.green, s.cand.data(), s.kept.data());
        hold(b, s, held++, true);
    }
    const std::size_t aligned = held;
    for (int sy = -1; sy <= 1; ++sy)
        for (int sx = -1; sx <= 1; ++sx) {
            if (sx == 0 && sy == 0) continue;
            band::shift_centre(centre, b, sx, sy, s.cand.data(), s.kept.data());
            hold(b, s, held++, false);
        }
    s.quiet.resize(cells);
    band::local_noise_share(s.held_whole.data(), held, b, &s.across, s.quiet.data());
    const auto add = [&](std::size_t k, const float *samples, bool shifted) {
        weigh_groups(p.strength, cells, &s.held_rb[k * cells], &s.held_green[k * cells],
                     s.quiet.data(), s);
        if (shifted) {
            for (std::size_t i = 0; i < cells; ++i) {
                s.weight_rb[i] /= s.support[i];
                s.weight_green[i] /= s.support[i];
            }
        } else {
            for (std::size_t i = 0; i < cells; ++i)
                s.support[i] += 0.5f * (s.weight_rb[i] + s.weight_green[i]);
        }
        accumulate(cells, samples, s.weight_rb.data(), s.weight_green.data(), s.sum_v.data(),
                   s.sum_w.data());
    };
    for (std::size_t k = 0; k < aligned; ++k) add(k, &s.held_cand[k * cells * 4], false);
    // The spatial floor: the centre's eight same-colour shifts by one cell,
    // counting less where neighbours already matched (by the square root of
    // their weight: flat areas, where the shifts match as well as the
    // neighbours, still gain from them).
    for (std::size_t i = 0; i < cells; ++i) s.support[i] = std::sqrt(1.0f + s.support[i]);
    std::size_t k = aligned;
    for (int sy = -1; sy <= 1; ++sy)
        for (int sx = -1; sx <= 1; ++sx) {
            if (sx == 0 && sy == 0) continue;
            band::shift_centre(centre, b, sx, sy, s.cand.data(), s.kept.data(),
                               band::ShiftRows::Own);
            add(k++, &s.cand[b.halo(0, b.r0) * 4], true);
        }
    for (std::size_t i = 0; i < cells; ++i) {
        const float inv_rb = 1.0f / s.sum_w[i * 2], inv_green = 1.0f / s.sum_w[i * 2 + 1];
        for (int ch = 0; ch < 4; ++ch)
            s.sum_v[i * 4 + ch] *= ch == 0 || ch == 3 ? inv_rb : inv_green;
    }
}

// How many samples beside the centre's own a cell's average was worth, from
// its two weight sums.
float support_of(const float *weights) {
    return 0.5f * (weights[0] + weights[1]) - 1.0f;
}

// The residual energy of band b's cells, merged into s.sum_v and s.sum_w.
void band_energy(const Band &b, MergeScratch &s, std::int64_t *energy) {
    const std::size_t first = b.halo(0, b.r0) * 4;
    guard::residual_energy(&s.centre[first], &s.inv_var[first], s.sum_w.data(), s.sum_v.data(),
                           b.band_cells(), energy);
}

// Runs the residual check over rows [w0, w1) of band b (merged into s.sum_v,
// with `energy` per cell, both reaching kReachDown rows beyond them where the
// frame has them) and writes those rows' samples to out.
void check_and_write(const Band &b, MergeScratch &s, const std::int64_t *energy, int w0, int w1,
                     u16 *out) {
    guard::restore_picture(&s.centre[b.halo(0, b.r0) * 4], energy, s.sum_v.data(), b.hw,
                           b.r1 - b.r0, w0 - b.r0, w1 - b.r0, &s.guard);
    for (int y = w0; y < w1; ++y)
        for (int x = 0; x < b.hw; ++x) {
            const std::size_t i = b.own(x, y);
            for (int ch = 0; ch < 4; ++ch) {
                const float v = s.sum_v[i * 4 + ch] + 0.5f;
                out[band::pixel(b.width, x, y, ch)] = v >= 65535.0f ? u16{65535}
                                                      : v > 0.0f    ? static_cast<u16>(v)
                                                                    : u16{0};
            }
        }
}

}  // namespace

void merge_rows(const MergeParams &p, const u16 *centre, const Neighbour *neighbours,
                std::int32_t count, u16 *out, std::int32_t row_begin, std::int32_t row_end,
                MergeScratch &s, float *support) {
    // The rows around the band are merged too, for the residual check to see
    // the same cells whichever band a row falls in.
    const Band b = band::band_of(p.width, p.height, row_begin - guard::kReachDown,
                                 row_end + guard::kReachDown, band::kQuietReach);
    const int w0 = std::max(row_begin, b.r0), w1 = std::min(row_end, b.r1);
    if (b.empty() || w0 >= w1) return;
    merge_band(p, centre, neighbours, count, b, s);
    if (support)
        for (int y = w0; y < w1; ++y)
            for (int x = 0; x < b.hw; ++x)
                support[static_cast<std::size_t>(y) * b.hw + x] =
                    support_of(&s.sum_w[b.own(x, y) * 2]);
    s.energy.resize(b.band_cells());
    band_energy(b, s, s.energy.data());
    check_and_write(b, s, s.energy.data(), w0, w1, out);
}

void merge_rows_unchecked(const MergeParams &p, const u16 *centre, const Neighbour *neighbours,
                          std::int32_t count, const MergePlanes &planes, std::int32_t row_begin,
                          std::int32_t row_end, MergeScratch &s, float *support) {
    const Band b = band::band_of(p.width, p.height, row_begin, row_end, band::kQuietReach);
    if (b.empty() || !planes.samples || !planes.energy) return;
    merge_band(p, centre, neighbours, count, b, s);
    const std::size_t first = static_cast<std::size_t>(b.r0) * b.hw, cells = b.band_cells();
    std::copy_n(s.sum_v.data(), cells * 4, planes.samples + first * 4);
    band_energy(b, s, planes.energy + first);
    if (support)
        for (std::size_t i = 0; i < cells; ++i) support[first + i] = support_of(&s.sum_w[i * 2]);
}

void check_rows(const MergeParams &p, const u16 *centre, const MergePlanes &planes, u16 *out,
                std::int32_t row_begin, std::int32_t row_end, MergeScratch &s) {
    const Band b = band::band_of(p.width, p.height, row_begin - guard::kReachDown,
                                 row_end + guard::kReachDown);
    const int w0 = std::max(row_begin, b.r0), w1 = std::min(row_end, b.r1);
    if (b.empty() || w0 >= w1 || !planes.samples || !planes.energy) return;
    band::centre_cells(centre, b, &s.centre);
    // A copy: the check changes its own rows, which the bands on either side
    // read as they were merged.
    const std::size_t first = static_cast<std::size_t>(b.r0) * b.hw, cells = b.band_cells();
    s.sum_v.assign(planes.samples + first * 4, planes.samples + (first + cells) * 4);
    check_and_write(b, s, planes.energy + first, w0, w1, out);
}

void copy_outside_cells(u16 *out, const u16 *centre, std::int32_t width, std::int32_t height) {
    const std::size_t w = static_cast<std::size_t>(width);
    if (height % 2)
        std::memcpy(out + (static_cast<std::size_t>(height) - 1) * w,
                    centre + (static_cast<std::size_t>(height) - 1) * w, w * sizeof(u16));
    if (width % 2)
        for (std::int32_t y = 0; y < height; ++y)
            out[static_cast<std::size_t>(y) * w + w - 1] =
                centre[static_cast<std::size_t>(y) * w + w - 1];
}

void merge_frame(const MergeParams &p, const u16 *centre, const Neighbour *neighbours,
                 std::int32_t count, u16 *out, float *support) {
    if (!centre || !out || p.width < 1 || p.height < 1) return;
    copy_outside_cells(out, centre, p.width, p.height);
    // Every band's rows are merged once, then checked: the check around a
    // band's edge reads the next band's merged rows instead of merging them
    // again.
    const std::size_t cells = static_cast<std::size_t>(p.width / 2) * (p.height / 2);
    std::vector<float> samples(cells * 4);
    std::vector<std::int64_t> energy(cells);
    const MergePlanes planes{samples.data(), energy.data()};
    // Each thread's working rows serve both passes.
    const auto scratch = []() -> MergeScratch & {
        thread_local MergeScratch s;
        return s;
    };
    band::for_bands(p.height / 2, [&](int r0, int r1) {
        merge_rows_unchecked(p, centre, neighbours, count, planes, r0, r1, scratch(), support);
    });
    band::for_bands(p.height / 2,
                    [&](int r0, int r1) { check_rows(p, centre, planes, out, r0, r1, scratch()); });
}

}  // namespace tmerge

namespace tmerge {

namespace {

// Cells per block side of the temporal noise measure, and the least samples
// of one colour a block needs.
constexpr int kNoiseBlock = 8;
constexpr int kNoiseBlockSamples = 48;
// Only cells the warp keeps nearly whole (shifts near whole samples) measure
// noise: a blend of sharp detail is a blurred copy of it, not the detail.
constexpr float kWholeShift = 0.8f;
// Blocks are measured again on the cells kept nearer whole still: they miss
// fine texture by less, but are fewer (none at all where the camera never
// lands near a whole sample).
constexpr float kNearerWholeShift = 0.9f;
// The 5 % quantile of the mean of 48 to 64 squared unit normals, as a share of
// their variance.
constexpr double kTemporalQuantileShare = 0.70;
// Blocks of a quarter the cells, measured beside the larger ones: on a
// picture of fine texture everywhere (fur, leaves) and at little noise, only
// a few small places hold nothing the flow misses, and a larger block always
// takes in some of it; elsewhere the larger blocks' steadier measure is the
// lower. A small block counts where every one of its cells does.
constexpr int kSmallBlock = kNoiseBlock / 2;
constexpr int kSmallBlockSamples = kSmallBlock * kSmallBlock;
// Their quantile's share reads as a whole larger block does: the share above,
// a block of 48 samples', reads one of 64 (chi-square with 64 degrees: 0.728)
// 4 % high in variance, and the filters were tuned with that reading; the
// 5 % quantile of the mean of 16 squared unit normals is 0.4976.
constexpr double kSmallQuantileShare = 0.4976 * kTemporalQuantileShare / 0.728;
constexpr float kClipLevel = 65000.0f;

// The centre less an aligned neighbour in patches of one colour, where the
// warp keeps every cell of the patch nearly whole (an interpolated
// neighbour's noise is no longer independent from sample to sample), each
// difference scaled to the centre's variance. Every patch of the centre is
// measured once, against the nearest neighbour in time that qualifies:
// differences from one centre patch share its noise, and counted as many
// would measure less than there is.
struct DifferencePatches {
    std::vector<NoisePatch> patch;
    std::vector<int> distance;  // in frames; 0: none yet
};

void difference_patches(const band::Band &b, const u16 *centre, const MergeScratch &s, int distance,
                        DifferencePatches *out) {
    const int across = b.hw / kNoisePatch;
    const std::size_t slots = static_cast<std::size_t>((b.r1 - b.r0) / kNoisePatch) *
                              static_cast<std::size_t>(across) * 4;
    out->patch.resize(slots);
    out->distance.resize(slots, 0);
    for (int py = b.r0; py + kNoisePatch <= b.r1; py += kNoisePatch)
        for (int px = 0; px + kNoisePatch <= b.hw; px += kNoisePatch)
            for (int ch = 0; ch < 4; ++ch) {
                const std::size_t slot =
                    ((static_cast<std::size_t>((py - b.r0) / kNoisePatch) * across) +
                     static_cast<std::size_t>(px / kNoisePatch)) *
                        4 +
                    static_cast<std::size_t>(ch);
                if (out->distance[slot] != 0 && out->distance[slot] <= distance) continue;
                NoisePatch patch{};
                double sum = 0;
                bool usable = true;
                for (int i = 0; i < kNoisePatch && usable; ++i)
                    for (int j = 0; j < kNoisePatch; ++j) {
                        const std::size_t o = b.halo(px + j, py + i);
                        const float c = centre[band::pixel(b.width, px + j, py + i, ch)];
                        const float a = s.cand[o * 4 + ch];
                        if (s.kept[o] < kWholeShift || c >= kClipLevel || a >= kClipLevel) {
                            usable = false;
                            break;
                        }
                        patch.v[static_cast<std::size_t>(i * kNoisePatch + j)] =
                            (c - a) / std::sqrt(1.0f + s.kept[o]);
                        sum += c;
                    }
                if (!usable) continue;
                patch.level = static_cast<float>(sum / (kNoisePatch * kNoisePatch));
                patch.channel = ch;
                finish_noise_patch(&patch);
                out->patch[slot] = patch;
                out->distance[slot] = distance;
            }
}

// The least squared residual of d fitted by three terms, from the fit's
// normal equations (xx, xd) and d's squared sum, and the terms' coefficients
// into beta; only the first term fitted where the terms are too nearly
// dependent to solve (a flat block's slopes).
double fitted_residual(const std::array<double, 9> &xx, const std::array<double, 3> &xd, double dd,
                       std::array<double, 3> *beta) {
    const auto m = [&](int i, int j) { return xx[static_cast<std::size_t>(3 * i + j)]; };
    const double c00 = m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1);
    const double c01 = m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2);
    const double c02 = m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0);
    const double det = m(0, 0) * c00 + m(0, 1) * c01 + m(0, 2) * c02;
    if (!(std::fabs(det) > 1e-9 * m(0, 0) * m(1, 1) * m(2, 2)) || m(1, 1) <= 0 || m(2, 2) <= 0) {
        *beta = {xd[0] / std::max(m(0, 0), 1e-12), 0.0, 0.0};
        return dd - xd[0] * xd[0] / std::max(m(0, 0), 1e-12);
    }
    // beta = xx^-1 xd through the adjugate; the fitted part is beta . xd.
    const double c11 = m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0);
    const double c12 = m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1);
    const double c22 = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
    const double b0 = (c00 * xd[0] + c01 * xd[1] + c02 * xd[2]) / det;
    const double b1 = (c01 * xd[0] + c11 * xd[1] + c12 * xd[2]) / det;
    const double b2 = (c02 * xd[0] + c12 * xd[1] + c22 * xd[2]) / det;
    *beta = {b0, b1, b2};
    return std::max(dd - (b0 * xd[0] + b1 * xd[1] + b2 * xd[2]), 0.0);
}

// A block's fit is taken only where the slopes explain more of its
// differences than three terms explain of pure noise in all but one block in
// a thousand (the 99.9 % point of chi-square with three degrees, in units of
// the noise's variance): elsewhere the block holds noise alone, and a fit
// would only shave it.
constexpr double kSlopesExplain = 16.27;

// Per block of each colour, over the cells the warp keeps at least `whole`
// of (and off the frame's edge): the centre's mean level and the mean squared
// difference from the aligned neighbour in s.cand, in units of the centre's
// variance, into `plain` (when given); into `fitted` (when given) the same
// blocks, one pass for both, with the difference's part along the picture's
// slopes at each sample (and a change of brightness) fitted per block and
// left out: on cells kept nearly whole, what the warp misses is mostly the
// texture's slope times the flow's error, which barely changes across a
// block (the further off whole, the more of the miss is the interpolation's
// blur, which no slope fits). The slopes are differences of centre plus neighbour
// between the samples either side, whose noise is independent of the
// difference they are fitted to, so pure noise loses only the three fitted
// terms' share of its variance. Into `small` (when given and fitting), the
// whole small blocks each block holds, with its fit.
void block_differences(const band::Band &b, const u16 *centre, const MergeScratch &s, float whole,
                       std::vector<NoiseBlock> *plain, std::vector<NoiseBlock> *fitted,
                       std::vector<NoiseBlock> *small = nullptr) {
    const bool fit_slopes = fitted != nullptr;
    // Centre plus neighbour at pixel (px, py).
    const auto both = [&](int px, int py) {
        const int ch = 2 * (py & 1) + (px & 1);
        return centre[static_cast<std::size_t>(py) * static_cast<std::size_t>(b.width) +
                      static_cast<std::size_t>(px)] +
               s.cand[b.halo(px / 2, py / 2) * 4 + static_cast<std::size_t>(ch)];
    };
    // Cell (x, y)'s scaled difference d, the fit's terms r (1, slope across,
    // slope down) and the centre's sample c; false where it does not count.
    const auto cell = [&](int x, int y, int ch, double *d, std::array<double, 3> *r, float *c) {
        const std::size_t o = b.halo(x, y);
        if (s.kept[o] < whole) return false;
        *c = centre[band::pixel(b.width, x, y, ch)];
        const float a = s.cand[o * 4 + ch];
        if (*c >= kClipLevel || a >= kClipLevel || *c <= 0.0f || a <= 0.0f) return false;
        const double scale = 1.0 / std::sqrt(1.0 + s.kept[o]);
        *d = (*c - a) * scale;
        if (!fit_slopes) return true;
        // The slopes at the sample itself, from green (the finest grid):
        // across and down around red and blue, along the two diagonals
        // around green.
        const int px = 2 * x + (ch & 1), py = 2 * y + (ch >> 1);
        const bool green = ch == 1 || ch == 2;
        const double g1 = green ? both(px + 1, py + 1) - both(px - 1, py - 1)
                                : both(px + 1, py) - both(px - 1, py);
        const double g2 = green ? both(px + 1, py - 1) - both(px - 1, py + 1)
                                : both(px, py + 1) - both(px, py - 1);
        *r = {scale, g1 * scale, g2 * scale};
        return true;
    };
    const int y0 = std::max(b.r0, 1), y1 = std::min(b.r1, b.hh - 1);
    for (int bx = 0; bx < b.hw; bx += kNoiseBlock)
        for (int ch = 0; ch < 4; ++ch) {
            const int x0 = std::max(bx, 1), x1 = std::min(bx + kNoiseBlock, b.hw - 1);
            // Sums of the fit's normal equations over the terms and the
            // difference.
            std::array<double, 9> xx{};
            std::array<double, 3> xd{};
            double sum = 0, dd = 0;
            int n = 0;
            // Each cell as found, kept for the small blocks (the band's rows
            // are no more than a block's).
            struct Seen {
                bool counts = false;
                double d = 0;
                std::array<double, 3> r{};
                float c = 0;
            };
            std::array<Seen, kNoiseBlock * kNoiseBlock> seen{};
            const auto at = [&](int x, int y) -> Seen & {
                return seen[static_cast<std::size_t>((y - b.r0) * kNoiseBlock + (x - bx))];
            };
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    Seen &e = at(x, y);
                    e.counts = cell(x, y, ch, &e.d, &e.r, &e.c);
                    if (!e.counts) continue;
                    const double d = e.d, c = e.c;
                    const std::array<double, 3> &r = e.r;
                    dd += d * d;
                    sum += c;
                    ++n;
                    if (!fit_slopes) continue;
                    for (int i = 0; i < 3; ++i) {
                        for (int j = 0; j < 3; ++j)
                            xx[static_cast<std::size_t>(3 * i + j)] +=
                                r[static_cast<std::size_t>(i)] * r[static_cast<std::size_t>(j)];
                        xd[static_cast<std::size_t>(i)] += r[static_cast<std::size_t>(i)] * d;
                    }
                }
            std::array<double, 3> beta{};
            bool take_fit = false;
            if (n >= kNoiseBlockSamples) {
                const float level = static_cast<float>(sum / n);
                if (plain) plain->push_back({level, static_cast<float>(dd / n), ch});
                if (!fit_slopes) continue;
                double residual = dd / n;
                const double left = fitted_residual(xx, xd, dd, &beta);
                take_fit = dd - left > kSlopesExplain * dd / n;
                if (take_fit) residual = left / (n - 3);
                fitted->push_back({level, static_cast<float>(residual), ch});
            }
            // The small blocks, where the larger one has too few cells too:
            // each keeps the larger block's share of its noise that the fit
            // leaves, where it takes one.
            if (!small || !fit_slopes) continue;
            const double share = take_fit ? 1.0 - 3.0 / n : 1.0;
            if (!take_fit) beta = {};
            for (int sy = b.r0; sy < b.r1; sy += kSmallBlock)
                for (int sx = bx; sx < std::min(bx + kNoiseBlock, b.hw); sx += kSmallBlock) {
                    double ssum = 0, sleft = 0;
                    int sn = 0;
                    for (int y = std::max(sy, y0); y < std::min(sy + kSmallBlock, y1); ++y)
                        for (int x = std::max(sx, x0); x < std::min(sx + kSmallBlock, x1); ++x) {
                            const Seen &e = at(x, y);
                            if (!e.counts) continue;
                            const double left =
                                e.d - beta[0] * e.r[0] - beta[1] * e.r[1] - beta[2] * e.r[2];
                            sleft += left * left;
                            ssum += e.c;
                            ++sn;
                        }
                    if (sn < kSmallBlockSamples) continue;
                    small->push_back({static_cast<float>(ssum / sn),
                                      static_cast<float>(sleft / (share * sn)), ch});
                }
        }
}

// Whether measure a reads less noise than b at `level`, by more than
// `share` of b's variance; a measure beside none reads less.
bool reads_less(const NoiseModel &a, const NoiseModel &b, float level, float share = 1.0f) {
    return !noise_model_empty(a) &&
           (noise_model_empty(b) || noise_variance(a, level) < share * noise_variance(b, level));
}

// The blocks' model, or none when too few blocks.
NoiseModel temporal_blocks_model(const std::vector<std::vector<NoiseBlock>> &found,
                                 double quantile_share = kTemporalQuantileShare) {
    std::vector<NoiseBlock> blocks;
    for (const auto &f : found) blocks.insert(blocks.end(), f.begin(), f.end());
    if (blocks.size() < kNoiseBlocksPerGroup) return {};
    return noise_model_from_blocks(std::move(blocks), quantile_share);
}

}  // namespace

NoiseModel merge_noise_model(const MergeParams &p, const u16 *centre, const Neighbour *neighbours,
                             std::int32_t count, bool *partial) {
    if (partial) *partial = false;
    const int rows = p.height / 2;
    if (!centre || p.width < 2 || rows < 1 || count < 1) return {};
    const int block_rows = (rows + kNoiseBlock - 1) / kNoiseBlock;
    std::vector<std::vector<NoiseBlock>> found(static_cast<std::size_t>(block_rows));
    std::vector<std::vector<NoiseBlock>> found_nearer(static_cast<std::size_t>(block_rows));
    std::vector<std::vector<NoiseBlock>> found_fitted(static_cast<std::size_t>(block_rows));
    std::vector<std::vector<NoisePatch>> found_patches(static_cast<std::size_t>(block_rows));
    std::vector<std::vector<NoiseBlock>> found_small(static_cast<std::size_t>(block_rows));
    std::vector<std::vector<NoiseBlock>> found_small_nearer(static_cast<std::size_t>(block_rows));
    tbb::parallel_for(0, block_rows, [&](int br) {
        const band::Band b = band::band_of(p.width, p.height, br * kNoiseBlock,
                                           std::min((br + 1) * kNoiseBlock, rows));
        MergeScratch s;
        s.cand.resize(b.halo_cells() * 4);
        s.kept.resize(b.halo_cells());
        DifferencePatches differences;
        // The neighbours come in window order, the centre left out: taken
        // nearest first, so that a patch measured once is not measured again.
        for (int i = 0; i < 2 * count; ++i) {
            const int k = i % 2 ? count / 2 + i / 2 : count / 2 - 1 - i / 2;
            const int distance = i / 2 + 1;
            if (k < 0 || k >= count) continue;
            const Neighbour &nb = neighbours[k];
            if (!nb.frame || !nb.flow_x || !nb.flow_y) continue;
            band::warp_neighbour(nb, b, s.green, s.cand.data(), s.kept.data());
            difference_patches(b, centre, s, distance, &differences);
            block_differences(b, centre, s, kWholeShift, &found[static_cast<std::size_t>(br)],
                              &found_fitted[static_cast<std::size_t>(br)],
                              &found_small[static_cast<std::size_t>(br)]);
            block_differences(b, centre, s, kNearerWholeShift, nullptr,
                              &found_nearer[static_cast<std::size_t>(br)],
                              &found_small_nearer[static_cast<std::size_t>(br)]);
        }
        for (std::size_t i = 0; i < differences.patch.size(); ++i)
            if (differences.distance[i] != 0)
                found_patches[static_cast<std::size_t>(br)].push_back(differences.patch[i]);
    });
    std::vector<NoiseBlock> blocks;
    for (const auto &f : found) blocks.insert(blocks.end(), f.begin(), f.end());
    // Aligned frames that agree to the last bit in most blocks hold no noise:
    // say so with the least model rather than none, which would leave the one
    // frame's measure (its detail taken for noise) in charge.
    const std::size_t exact = static_cast<std::size_t>(std::count_if(
        blocks.begin(), blocks.end(), [](const NoiseBlock &b) { return b.residual < 0.5f; }));
    if (!blocks.empty() && 2 * exact > blocks.size()) return {kNoiseVarianceFloor, 0.0f};
    // At least one group of the model's fit: where a camera moves by
    // fractions of a sample, few cells land whole, and those that do are
    // mostly where a block's own flow matched best, which its noise helps; so
    // few of them measure less noise than there is, and the one frame's
    // measure is left in charge.
    std::vector<NoisePatch> patches;
    for (const auto &f : found_patches) patches.insert(patches.end(), f.begin(), f.end());
    const std::size_t slots = static_cast<std::size_t>(rows / kNoisePatch) *
                              static_cast<std::size_t>(p.width / 2 / kNoisePatch) * 4;
    const bool covers_half = 2 * patches.size() >= slots;
    const NoiseModel by_patches = noise_model_from_patches(std::move(patches));
    // Both take what alignment misses for noise, each in its own way: the
    // lower at the centre's median brightness is the nearer.
    const float level = bayer_median_level(centre, p.width, p.height);
    // Cells kept nearer whole miss fine texture by less, but are fewer and
    // favour blocks whose flow matched best, which their noise helps: only
    // where they measure far less (a quarter less in sigma) is what the warp
    // misses, not the noise, taken to fill the blocks of all cells. That
    // lead is judged against the blocks unfitted: the fit takes some of the
    // blur of cells further off whole too, and would hide it.
    const NoiseModel by_all = temporal_blocks_model(found);
    NoiseModel by_blocks = temporal_blocks_model(found_fitted);
    if (noise_model_empty(by_blocks)) by_blocks = by_all;
    const NoiseModel by_nearer = temporal_blocks_model(found_nearer);
    constexpr float kNearerBelow = 0.75f * 0.75f;
    if (reads_less(by_nearer, by_all, level, kNearerBelow)) by_blocks = by_nearer;
    // The blocks' envelope is kept unless the patches measure clearly less
    // (a tenth in sigma): alike, the patches' line, drawn through fewer
    // groups, is the less sure of the two.
    const bool patches_nearer = reads_less(by_patches, by_blocks, level, 0.81f);
    const NoiseModel chosen = patches_nearer ? by_patches : by_blocks;
    // Then the small blocks where they measure less still: what the flow
    // misses only lifts a measure, so the lower is the nearer. Those of the
    // cells kept nearer whole too: each colour plane holds fine texture
    // aliased, and what even an exact warp misses of it grows with the
    // shift's fraction; where enough small places land nearly whole, they
    // read the least of it.
    NoiseModel by_small = temporal_blocks_model(found_small, kSmallQuantileShare);
    std::size_t nearer_count = 0;
    for (const auto &f : found_small_nearer) nearer_count += f.size();
    const NoiseModel by_small_nearer =
        temporal_blocks_model(found_small_nearer, kSmallQuantileShare);
    // Few of them, one brightness group's worth (a short clip's), draw a
    // line of no sure slope: then only their level is taken, on the shape of
    // the small blocks of all cells.
    if (reads_less(by_small_nearer, by_small, level))
        by_small = nearer_count < 2 * kNoiseBlocksPerGroup && !noise_model_empty(by_small)
                       ? noise_model_at_level(by_small, level,
                                              std::sqrt(noise_variance(by_small_nearer, level)))
                       : by_small_nearer;
    if (reads_less(by_small, chosen, level)) return by_small;
    if (partial) *partial = patches_nearer && !covers_half;
    return chosen;
}

}  // namespace tmerge
