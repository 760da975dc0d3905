#include "core/denoise/temporal_vst.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/denoise/merge_band.h"
#include "core/denoise/vector_clones.h"
#include "core/denoise/weight_exp.h"

namespace tvst {

namespace {

using tmerge::band::Band;
namespace band = tmerge::band;

// The range kernel of the first pass: exp(-kRange * (B - 1) / s^2), where B
// is the mean squared difference over 3x3 cells in units of its own noise (1
// on average for a candidate that sees what the centre sees); a candidate
// whose B passes kMaxB does not count at all.
constexpr float kRange = 1.0f;
constexpr float kMaxB = 16.0f;
// The second pass's range width, in units of the noise of a sample's
// difference from the first estimate.
constexpr float kFuseWidth = 2.0f;
constexpr float kNominalStrength = 1.5f;

// A strength of 0 (or not a number) keeps only exact matches, never 0 * inf.
float strength_scale(float strength) {
    const float s = std::max(strength / kNominalStrength, 1e-3f);
    return s * s;
}

// The centre's stabilised samples per halo cell.
void stable_centre(const Curve &c, const u16 *centre, const Band &b, std::vector<float> *zc) {
    zc->resize(b.halo_cells() * 4);
    for (int y = b.h0; y < b.h1; ++y)
        for (int x = 0; x < b.hw; ++x)
            for (int ch = 0; ch < 4; ++ch)
                (*zc)[b.halo(x, y) * 4 + ch] =
                    to_stable(c, static_cast<float>(centre[band::pixel(b.width, x, y, ch)]));
}

// The first pass's distance of the candidate in s.cand (stabilised in place)
// for every cell of the rows the band reaches, into s.weight: its squared
// difference from the centre over the 3x3 cells around the cell, in units of
// the difference's noise.
CG_VECTOR_CLONES void first_distances(const Curve &c, const Band &b, VstScratch &s) {
    const std::size_t halo = b.halo_cells();
    s.diff.resize(halo);
    for (std::size_t o = 0; o < halo; ++o) {
        float sq = 0.0f;
        for (int ch = 0; ch < 4; ++ch) {
            float &a = s.cand[o * 4 + ch];
            a = to_stable(c, a);
            const float d = s.zc[o * 4 + ch] - a;
            sq += d * d;
        }
        s.diff[o] = sq * 0.25f / (1.0f + s.kept[o]);
    }
    s.weight.resize(b.reach_cells());
    band::box_mean(b, s.diff.data(), &s.across, s.weight.data());
}

// The first pass's weights from the distances in `dist` (replaced), judged
// against the local noise's share of the model's: the range kernel.
CG_VECTOR_CLONES void first_weights(float strength, std::size_t cells, const float *share,
                                    float *dist) {
    const float k = kRange / strength_scale(strength);
    // Beyond kMaxB the argument is minus infinity, whose exponential is 0.
    for (std::size_t i = 0; i < cells; ++i) {
        const float B = dist[i] / share[i];
        dist[i] = B > kMaxB ? -INFINITY : -k * std::max(B - 1.0f, 0.0f);
    }
    tfpix::weight_exp_in_place(dist, cells);
}

// The centre's stabilised sample of channel ch at band cell i shifted by
// (sx, sy) cells, kept to the frame's edge.
inline float shifted_sample(const Band &b, const VstScratch &s, int sx, int sy, std::size_t i,
                            int ch) {
    const int x = static_cast<int>(i % static_cast<std::size_t>(b.hw));
    const int y = b.r0 + static_cast<int>(i / static_cast<std::size_t>(b.hw));
    const int xx = std::clamp(x + sx, 0, b.hw - 1), yy = std::clamp(y + sy, 0, b.hh - 1);
    return s.zc[b.halo(xx, yy) * 4 + static_cast<std::size_t>(ch)];
}

// Runs fn(sx, sy) for the centre's eight shifts by one cell, in the order
// every pass takes them.
template <typename Fn>
void for_shifts(Fn &&fn) {
    for (int sy = -1; sy <= 1; ++sy)
        for (int sx = -1; sx <= 1; ++sx)
            if (sx != 0 || sy != 0) fn(sx, sy);
}

// Runs fn(i, px) for every sample of the band: i its cell among the band's,
// px its index in the frame.
template <typename Fn>
void for_samples(const Band &b, Fn &&fn) {
    for (int y = b.r0; y < b.r1; ++y)
        for (int x = 0; x < b.hw; ++x)
            for (int ch = 0; ch < 4; ++ch) fn(b.own(x, y), band::pixel(b.width, x, y, ch), ch);
}

}  // namespace

Curve curve_of(const NoiseModel &m) {
    Curve c;
    // An offset below the floor (a clean clip) would leave the curve flat
    // under (floor - offset) / gain, where no inverse could find the sample
    // again: the curve starts at the floor instead.
    c.a = std::max(m.offset, kNoiseVarianceFloor);
    c.b = m.gain;
    c.sa = std::sqrt(c.a);
    return c;
}

namespace {

// The first pass: every candidate's weighted samples summed into the planes,
// and kept for the second.
void collect_rows(const VstParams &p, const u16 *centre, const Neighbour *neighbours,
                  std::int32_t count, const VstPlanes &planes, const Band &b, VstScratch &s) {
    const Curve c = curve_of(p.noise);
    stable_centre(c, centre, b, &s.zc);
    // Each neighbour's band samples and kept shares, and every candidate's
    // weights, as the second pass reads them: it need not align the
    // neighbours again (a shift's samples are the centre's own). Every
    // candidate's distances come first: how each counts depends on how well
    // the others match.
    const std::size_t halo = b.halo_cells(), cells = b.band_cells(), first = b.halo(0, b.r0);
    s.kept_cand.clear();
    s.kept_weight.clear();
    s.kept_share.clear();
    s.cand.resize(halo * 4);
    s.kept.resize(halo);
    const auto from = [](const std::vector<float> &v, std::size_t i) {
        return v.begin() + static_cast<std::ptrdiff_t>(i);
    };
    const std::size_t own = b.reached(0, b.r0);
    s.whole.clear();
    const auto keep_distances = [&] {
        first_distances(c, b, s);
        s.whole.insert(s.whole.end(), s.weight.begin(), s.weight.end());
        s.kept_weight.insert(s.kept_weight.end(), from(s.weight, own), from(s.weight, own + cells));
    };
    std::size_t aligned = 0;
    for (int k = 0; k < count; ++k) {
        const Neighbour &nb = neighbours[k];
        if (!nb.frame || !nb.flow_x || !nb.flow_y) continue;
        band::warp_neighbour(nb, b, s.green, s.cand.data(), s.kept.data());
        keep_distances();
        s.kept_cand.insert(s.kept_cand.end(), from(s.cand, first * 4),
                           from(s.cand, (first + cells) * 4));
        s.kept_share.insert(s.kept_share.end(), from(s.kept, first), from(s.kept, first + cells));
        ++aligned;
    }
    for_shifts([&](int sx, int sy) {
        band::shift_centre(centre, b, sx, sy, s.cand.data(), s.kept.data());
        keep_distances();
    });
    s.quiet.resize(cells);
    band::local_noise_share(s.whole.data(), aligned + 8, b, &s.across, s.quiet.data());

    for_samples(b, [&](std::size_t, std::size_t px, int) {
        planes.sum_v[px] = 0.0f;
        planes.sum_w[px] = 0.0f;
    });
    s.support.assign(cells, 0.0f);
    for (std::size_t n = 0; n < aligned; ++n) {
        float *w = &s.kept_weight[n * cells];
        first_weights(p.strength, cells, s.quiet.data(), w);
        for (std::size_t i = 0; i < cells; ++i) s.support[i] += w[i];
        const float *cand = &s.kept_cand[n * cells * 4];
        for_samples(b, [&](std::size_t i, std::size_t px, int ch) {
            planes.sum_v[px] += w[i] * cand[i * 4 + static_cast<std::size_t>(ch)];
            planes.sum_w[px] += w[i];
        });
    }
    std::size_t n = aligned;
    for_shifts([&](int sx, int sy) {
        float *w = &s.kept_weight[n++ * cells];
        first_weights(p.strength, cells, s.quiet.data(), w);
        for (std::size_t i = 0; i < cells; ++i) w[i] /= std::sqrt(1.0f + s.support[i]);
        for_samples(b, [&](std::size_t i, std::size_t px, int ch) {
            planes.sum_v[px] += w[i] * shifted_sample(b, s, sx, sy, i, ch);
            planes.sum_w[px] += w[i];
        });
    });
}

void preestimate_rows(const VstParams &p, const u16 *centre, const VstPlanes &planes,
                      const Band &b) {
    const Curve c = curve_of(p.noise);
    for_samples(b, [&](std::size_t, std::size_t px, int) {
        const float zc = to_stable(c, static_cast<float>(centre[px]));
        const float w = 1.0f + planes.sum_w[px];
        planes.pre[px] = (zc + planes.sum_v[px]) / w;
        planes.precision[px] = 1.0f / w;
        planes.sum_v[px] = 0.0f;
        planes.sum_w[px] = 0.0f;
    });
}

// The second pass over the candidates collect_rows kept for these rows, in
// the same order.
void fuse_rows(const VstParams &p, const VstPlanes &planes, const Band &b, const VstScratch &s) {
    const float k = 0.5f / (kFuseWidth * kFuseWidth * strength_scale(p.strength));
    const std::size_t cells = b.band_cells();
    if (cells == 0) return;
    // sample(i, ch): the candidate's stabilised sample; kept[i]: its share.
    const auto fuse = [&](const float *weight, auto &&sample, auto &&kept) {
        for_samples(b, [&](std::size_t i, std::size_t px, int ch) {
            const float w1 = weight[i];
            const float z = sample(i, ch);
            const float e = z - planes.pre[px];
            const float w =
                !(w1 > 0.0f)
                    ? 0.0f
                    : w1 * tfpix::weight_exp(-k * e * e / (kept(i) + planes.precision[px]));
            planes.sum_v[px] += w * z;
            planes.sum_w[px] += w;
        });
    };
    const std::size_t neighbours = s.kept_share.size() / cells;
    for (std::size_t n = 0; n < neighbours; ++n) {
        const float *cand = &s.kept_cand[n * cells * 4], *kept = &s.kept_share[n * cells];
        fuse(
            &s.kept_weight[n * cells],
            [&](std::size_t i, int ch) { return cand[i * 4 + static_cast<std::size_t>(ch)]; },
            [&](std::size_t i) { return kept[i]; });
    }
    std::size_t n = neighbours;
    for_shifts([&](int sx, int sy) {
        if ((n + 1) * cells > s.kept_weight.size()) return;
        fuse(
            &s.kept_weight[n * cells],
            [&](std::size_t i, int ch) { return shifted_sample(b, s, sx, sy, i, ch); },
            [](std::size_t) { return 1.0f; });
        ++n;
    });
}

void finalize_rows(const VstParams &p, const u16 *centre, const VstPlanes &planes, u16 *out,
                   const Band &b) {
    const Curve c = curve_of(p.noise);
    for_samples(b, [&](std::size_t, std::size_t px, int) {
        const float zc = to_stable(c, static_cast<float>(centre[px]));
        const float w = 1.0f + planes.sum_w[px];
        const float v = from_stable(c, (zc + planes.sum_v[px]) / w, 1.0f / w) + 0.5f;
        out[px] = v >= 65535.0f ? u16{65535} : v > 0.0f ? static_cast<u16>(v) : u16{0};
    });
}

}  // namespace

void vst_rows(const VstParams &p, const u16 *centre, const Neighbour *neighbours,
              std::int32_t count, const VstPlanes &planes, u16 *out, std::int32_t row_begin,
              std::int32_t row_end, VstScratch &s) {
    // The kept candidates take some ninety floats per cell: pieces of at most
    // this many cells hold them to a few megabytes per thread.
    constexpr std::int32_t kKeptCells = 16384;
    const std::int32_t step = std::max(1, kKeptCells / std::max(p.width / 2, 1));
    for (std::int32_t r0 = row_begin; r0 < row_end; r0 += step) {
        const Band b =
            band::band_of(p.width, p.height, r0, std::min(r0 + step, row_end), band::kQuietReach);
        if (b.empty()) return;
        collect_rows(p, centre, neighbours, count, planes, b, s);
        preestimate_rows(p, centre, planes, b);
        fuse_rows(p, planes, b, s);
        finalize_rows(p, centre, planes, out, b);
    }
}

void vst_frame(const VstParams &p, const u16 *centre, const Neighbour *neighbours,
               std::int32_t count, u16 *out) {
    if (!centre || !out || p.width < 1 || p.height < 1) return;
    tmerge::copy_outside_cells(out, centre, p.width, p.height);
    const std::size_t n = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
    std::vector<float> sv(n), sw(n), pre(n), prec(n);
    const VstPlanes planes{sv.data(), sw.data(), pre.data(), prec.data()};
    band::for_bands(p.height / 2, [&](int r0, int r1) {
        thread_local VstScratch s;
        vst_rows(p, centre, neighbours, count, planes, out, r0, r1, s);
    });
}

}  // namespace tvst
