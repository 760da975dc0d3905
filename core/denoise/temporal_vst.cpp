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

// The first pass's weight of the candidate in s.cand (stabilised in place)
// for every band cell, into s.weight: the range kernel of its squared
// difference from the centre over the 3x3 cells around the cell, in units of
// the difference's noise.
CG_VECTOR_CLONES void first_weights(const Curve &c, float strength, const Band &b, VstScratch &s) {
    const std::size_t halo = b.halo_cells(), cells = b.band_cells();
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
    s.weight.resize(cells);
    band::box_mean(b, s.diff.data(), &s.across, s.weight.data());
    const float k = kRange / strength_scale(strength);
    // Beyond kMaxB the argument is minus infinity, whose exponential is 0.
    for (std::size_t i = 0; i < cells; ++i) {
        const float B = s.weight[i];
        s.weight[i] = B > kMaxB ? -INFINITY : -k * std::max(B - 1.0f, 0.0f);
    }
    tfpix::weight_exp_in_place(s.weight.data(), cells);
}

// Runs fn(shifted) for every neighbour (false), then for the centre's eight
// shifts (true) with their weights scaled down where neighbours matched;
// s.cand holds the candidate's stabilised samples and s.weight its first-pass
// weights.
template <typename Fn>
void for_candidates(const Curve &c, const VstParams &p, const u16 *centre,
                    const Neighbour *neighbours, std::int32_t count, const Band &b, VstScratch &s,
                    Fn &&fn) {
    const std::size_t halo = b.halo_cells(), cells = b.band_cells();
    s.cand.resize(halo * 4);
    s.kept.resize(halo);
    s.support.assign(cells, 0.0f);
    for (int k = 0; k < count; ++k) {
        const Neighbour &nb = neighbours[k];
        if (!nb.frame || !nb.flow_x || !nb.flow_y) continue;
        band::warp_neighbour(nb, b, s.green, s.cand.data(), s.kept.data());
        first_weights(c, p.strength, b, s);
        for (std::size_t i = 0; i < cells; ++i) s.support[i] += s.weight[i];
        fn(false);
    }
    for (int sy = -1; sy <= 1; ++sy)
        for (int sx = -1; sx <= 1; ++sx) {
            if (sx == 0 && sy == 0) continue;
            band::shift_centre(centre, b, sx, sy, s.cand.data(), s.kept.data());
            first_weights(c, p.strength, b, s);
            for (std::size_t i = 0; i < cells; ++i) s.weight[i] /= std::sqrt(1.0f + s.support[i]);
            fn(true);
        }
}

// Runs fn(i, px) for every sample of the band: i its cell among the band's,
// px its index in the frame.
template <typename Fn>
void for_samples(const Band &b, Fn &&fn) {
    for (int y = b.r0; y < b.r1; ++y)
        for (int x = 0; x < b.hw; ++x)
            for (int ch = 0; ch < 4; ++ch) fn(b.own(x, y), band::pixel(b.width, x, y, ch), ch);
}

// Adds the candidate in s.cand to the sums, each sample with the weight
// weight_of(cell, px, stabilised sample) gives it.
template <typename Weight>
void accumulate(const Band &b, const VstScratch &s, const VstPlanes &planes, Weight &&weight_of) {
    const std::size_t first = b.halo(0, b.r0);
    for_samples(b, [&](std::size_t i, std::size_t px, int ch) {
        const float z = s.cand[(first + i) * 4 + static_cast<std::size_t>(ch)];
        const float w = weight_of(i, px, z);
        planes.sum_v[px] += w * z;
        planes.sum_w[px] += w;
    });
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
    for_samples(b, [&](std::size_t, std::size_t px, int) {
        planes.sum_v[px] = 0.0f;
        planes.sum_w[px] = 0.0f;
    });
    // Each neighbour's band samples and kept shares, and every candidate's
    // weights, as the second pass reads them: it need not align the
    // neighbours again (a shift's samples are the centre's own).
    const std::size_t cells = b.band_cells(), first = b.halo(0, b.r0);
    s.kept_cand.clear();
    s.kept_weight.clear();
    s.kept_share.clear();
    const auto from = [](const std::vector<float> &v, std::size_t i) {
        return v.begin() + static_cast<std::ptrdiff_t>(i);
    };
    for_candidates(c, p, centre, neighbours, count, b, s, [&](bool shifted) {
        accumulate(b, s, planes, [&](std::size_t i, std::size_t, float) { return s.weight[i]; });
        s.kept_weight.insert(s.kept_weight.end(), from(s.weight, 0), from(s.weight, cells));
        if (shifted) return;
        s.kept_cand.insert(s.kept_cand.end(), from(s.cand, first * 4),
                           from(s.cand, (first + cells) * 4));
        s.kept_share.insert(s.kept_share.end(), from(s.kept, first), from(s.kept, first + cells));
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
    for (int sy = -1; sy <= 1; ++sy)
        for (int sx = -1; sx <= 1; ++sx) {
            if (sx == 0 && sy == 0) continue;
            if ((n + 1) * cells > s.kept_weight.size()) return;
            // The cell's shifted centre sample, kept to the frame's edge.
            const auto shifted = [&](std::size_t i, int ch) {
                const int x = static_cast<int>(i % static_cast<std::size_t>(b.hw));
                const int y = b.r0 + static_cast<int>(i / static_cast<std::size_t>(b.hw));
                const int xx = std::clamp(x + sx, 0, b.hw - 1),
                          yy = std::clamp(y + sy, 0, b.hh - 1);
                return s.zc[b.halo(xx, yy) * 4 + static_cast<std::size_t>(ch)];
            };
            fuse(&s.kept_weight[n * cells], shifted, [](std::size_t) { return 1.0f; });
            ++n;
        }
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
        const Band b = band::band_of(p.width, p.height, r0, std::min(r0 + step, row_end));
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
