#include "core/denoise/noise_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace {

// Residuals per block side: 64 residuals give a variance to about a fifth.
constexpr int kBlock = 8;
// What that quantile of a block's mean squared residual is, as a share of
// the variance, for pure noise: the residuals of a block overlap, so the
// share is lower than for 64 independent ones (measured on simulated noise).
constexpr double kQuantileShare = 0.629;
// The most brightness groups fitted.
constexpr std::size_t kMaxGroups = 24;
// Samples at or above this are taken as clipped: their noise is cut off.
constexpr int kClipLevel = 65000;

// One colour plane of a Bayer frame: every second sample from (ox, oy).
struct Plane {
    Plane(const std::uint16_t *f, int width, int height, int ox, int oy)
        : frame(f),
          stride(width),
          x0(ox),
          y0(oy),
          w((width - ox + 1) / 2),
          h((height - oy + 1) / 2) {}
    float at(int i, int j) const {
        return static_cast<float>(
            frame[static_cast<std::size_t>(2 * i + y0) * static_cast<std::size_t>(stride) +
                  static_cast<std::size_t>(2 * j + x0)]);
    }
    const std::uint16_t *frame;
    int stride, x0, y0, w, h;
};

// The blocks of one colour plane (every second sample from (ox, oy)). The
// residual (a - b - c + d) / 2 of each 2x2 group of the plane's samples
// cancels flat light and any slope, and has the samples' variance.
void plane_blocks(const std::uint16_t *frame, int width, int height, int ox, int oy,
                  std::vector<NoiseBlock> *out) {
    const Plane plane(frame, width, height, ox, oy);
    const int pw = plane.w, ph = plane.h;
    const auto at = [&](int i, int j) { return plane.at(i, j); };
    for (int bi = 0; bi + kBlock < ph; bi += kBlock)
        for (int bj = 0; bj + kBlock < pw; bj += kBlock) {
            double sum = 0, sq = 0;
            bool clipped = false;
            for (int i = bi; i <= bi + kBlock && !clipped; ++i)
                for (int j = bj; j <= bj + kBlock; ++j) {
                    const float v = at(i, j);
                    if (v >= kClipLevel || v <= 0.0f) {
                        clipped = true;
                        break;
                    }
                    sum += v;
                }
            if (clipped) continue;
            for (int i = bi; i < bi + kBlock; ++i)
                for (int j = bj; j < bj + kBlock; ++j) {
                    const double r =
                        0.5 * (at(i, j) - at(i, j + 1) - at(i + 1, j) + at(i + 1, j + 1));
                    sq += r * r;
                }
            constexpr double n = (kBlock + 1) * (kBlock + 1);
            out->push_back({static_cast<float>(sum / n), static_cast<float>(sq / (kBlock * kBlock)),
                            2 * oy + ox});
        }
}

struct Group {
    double level, variance, weight;
};

// A weighted straight line through the groups; false when it cannot be fitted
// (fewer than two levels).
bool fit_line(const std::vector<Group> &g, const std::vector<bool> &use, double *a, double *b) {
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (!use[i]) continue;
        const double w = g[i].weight;
        sw += w;
        sx += w * g[i].level;
        sy += w * g[i].variance;
        sxx += w * g[i].level * g[i].level;
        sxy += w * g[i].level * g[i].variance;
    }
    if (sw <= 0) return false;
    const double den = sw * sxx - sx * sx;
    if (!(den > 1e-9 * sw * sxx)) {
        *b = 0;
        *a = sy / sw;
        return true;
    }
    *b = (sw * sxy - sx * sy) / den;
    *a = (sy - *b * sx) / sw;
    return true;
}

// Patches of one colour plane, kPatch samples a side. Noise is independent
// from sample to sample and fills every direction of a patch's space alike;
// the picture, even at its finest texture, is correlated across neighbours
// and fills only some. The smallest variance over all directions (the least
// eigenvalue of the patches' covariance) is therefore the noise.
constexpr int kPatch = kNoisePatch;
constexpr int kPatchDim = kPatch * kPatch;
// Patches kept per frame (a sparser grid on large frames), and per
// brightness group.
constexpr std::size_t kMaxPatches = 200000;
constexpr std::size_t kPatchesPerGroup = 1500;
// A patch whose high-pass residual is this many times the noise holds an
// edge: strong detail fills every direction, so it is left out (pure noise
// passes almost always).
constexpr double kEdgeShare = 3.0;
// Noise this many sigmas from either end of the range is cut off too often
// to measure.
constexpr double kClipSigmas = 3.0;

using Patch = NoisePatch;

void plane_patches(const std::uint16_t *frame, int width, int height, int ox, int oy, int step,
                   std::vector<Patch> *out) {
    const Plane plane(frame, width, height, ox, oy);
    const int pw = plane.w, ph = plane.h;
    const auto at = [&](int i, int j) { return plane.at(i, j); };
    for (int pi = 0; pi + kPatch <= ph; pi += step)
        for (int pj = 0; pj + kPatch <= pw; pj += step) {
            Patch p{};
            double sum = 0;
            bool clipped = false;
            for (int i = 0; i < kPatch && !clipped; ++i)
                for (int j = 0; j < kPatch; ++j) {
                    const float v = at(pi + i, pj + j);
                    if (v >= kClipLevel) {
                        clipped = true;
                        break;
                    }
                    p.v[static_cast<std::size_t>(i * kPatch + j)] = v;
                    sum += v;
                }
            if (clipped) continue;
            p.level = static_cast<float>(sum / kPatchDim);
            p.channel = 2 * oy + ox;
            finish_noise_patch(&p);
            out->push_back(p);
        }
}

// The least eigenvalue of a symmetric matrix (cyclic Jacobi rotations).
double least_eigenvalue(std::array<double, kPatchDim * kPatchDim> a) {
    constexpr int n = kPatchDim;
    const auto m = [&](int i, int j) -> double & { return a[static_cast<std::size_t>(i * n + j)]; };
    for (int sweep = 0; sweep < 30; ++sweep) {
        double off = 0, diag = 0;
        for (int i = 0; i < n; ++i) {
            diag += m(i, i) * m(i, i);
            for (int j = i + 1; j < n; ++j) off += m(i, j) * m(i, j);
        }
        if (off <= 1e-22 * diag) break;
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q) {
                if (std::fabs(m(p, q)) < 1e-300) continue;
                const double theta = (m(q, q) - m(p, p)) / (2 * m(p, q));
                const double t =
                    (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), sn = t * c;
                for (int k = 0; k < n; ++k) {
                    const double kp = m(k, p), kq = m(k, q);
                    m(k, p) = c * kp - sn * kq;
                    m(k, q) = sn * kp + c * kq;
                }
                for (int k = 0; k < n; ++k) {
                    const double pk = m(p, k), qk = m(q, k);
                    m(p, k) = c * pk - sn * qk;
                    m(q, k) = sn * pk + c * qk;
                }
            }
    }
    double least = m(0, 0);
    for (int i = 1; i < n; ++i) least = std::min(least, m(i, i));
    return least;
}

// The noise variance of a set of patches: the least eigenvalue of their
// covariance, lifted by what a finite sample of pure noise loses there (the
// least eigenvalue of n samples in d dimensions falls near
// (1 - sqrt(d/n))^2 of the variance). Negative when too few.
double patch_noise_variance(const std::vector<const Patch *> &ps) {
    const std::size_t n = ps.size();
    if (n < 8 * kPatchDim) return -1.0;
    std::array<double, kPatchDim> mean{};
    for (const Patch *p : ps)
        for (int i = 0; i < kPatchDim; ++i)
            mean[static_cast<std::size_t>(i)] += p->v[static_cast<std::size_t>(i)];
    for (double &m : mean) m /= static_cast<double>(n);
    std::array<double, kPatchDim * kPatchDim> cov{};
    std::array<double, kPatchDim> d{};
    for (const Patch *p : ps) {
        for (int i = 0; i < kPatchDim; ++i)
            d[static_cast<std::size_t>(i)] =
                p->v[static_cast<std::size_t>(i)] - mean[static_cast<std::size_t>(i)];
        for (int i = 0; i < kPatchDim; ++i)
            for (int j = i; j < kPatchDim; ++j)
                cov[static_cast<std::size_t>(i * kPatchDim + j)] +=
                    d[static_cast<std::size_t>(i)] * d[static_cast<std::size_t>(j)];
    }
    for (int i = 0; i < kPatchDim; ++i)
        for (int j = i; j < kPatchDim; ++j) {
            double &c = cov[static_cast<std::size_t>(i * kPatchDim + j)];
            c /= static_cast<double>(n - 1);
            cov[static_cast<std::size_t>(j * kPatchDim + i)] = c;
        }
    // The flat direction holds nothing now: lifted far above the rest, so
    // that the least eigenvalue is the least across it.
    double trace = 0;
    for (int i = 0; i < kPatchDim; ++i) trace += cov[static_cast<std::size_t>(i * kPatchDim + i)];
    for (double &c : cov) c += 1e3 * (trace + 1.0) / kPatchDim;
    const double shrink =
        1.0 - std::sqrt(static_cast<double>(kPatchDim - 1) / static_cast<double>(n));
    return std::max(least_eigenvalue(cov), 0.0) / (shrink * shrink);
}

// One brightness group's noise: the patches' least variance, then again over
// the patches whose residual says they hold no edge at that noise.
double group_noise_variance(const Patch *first, const Patch *last) {
    std::vector<const Patch *> ps;
    for (const Patch *p = first; p != last; ++p) ps.push_back(p);
    double v = patch_noise_variance(ps);
    for (int pass = 0; pass < 3 && v > 0; ++pass) {
        ps.clear();
        for (const Patch *p = first; p != last; ++p)
            if (p->residual <= kEdgeShare * v) ps.push_back(p);
        const double next = patch_noise_variance(ps);
        if (next < 0) break;
        v = next;
    }
    return v;
}

// The straight line through the groups' variances by brightness; groups
// well above it hold texture in every block (a brightness seen only on
// detail) and are left out.
NoiseModel model_through_groups(const std::vector<Group> &g) {
    if (g.empty()) return {};
    std::vector<bool> use(g.size(), true);
    double a = 0, b = 0;
    for (int pass = 0; pass < 4; ++pass) {
        if (!fit_line(g, use, &a, &b)) return {};
        if (b < 0) {
            // Noise never falls as light grows: the flattest level's variance, flat.
            double lowest = g[0].variance;
            for (std::size_t i = 0; i < g.size(); ++i)
                if (use[i]) lowest = std::min(lowest, g[i].variance);
            a = lowest;
            b = 0;
        }
        bool changed = false;
        for (std::size_t i = 0; i < g.size(); ++i) {
            const double fit = std::max(a + b * g[i].level, 1e-3);
            const bool keep = g[i].variance <= 1.5 * fit;
            if (keep != use[i]) changed = true;
            use[i] = keep;
        }
        if (!changed) break;
    }
    // A sample's variance never falls below what it is at no signal, and the
    // line's intercept is an extrapolation below the darkest blocks: a
    // negative one is the fit's, not the sensor's.
    return NoiseModel{static_cast<float>(std::max(a, 0.0)), static_cast<float>(b)};
}

// Groups of items (blocks or patches) of like brightness, darkest first: the
// items sorted by level and cut into groups of about `per_group`, each group's
// variance measured (negative: left out) at its middle item's level. The items may be
// in units of a variance `unit` gives at each level (1: the samples' own);
// the measure is told the group's unit and answers in the samples' units.
template <typename Item, typename Measure, typename Unit>
std::vector<Group> groups_by_level(std::vector<Item> items, std::size_t per_group, Measure &measure,
                                   const Unit &unit) {
    std::vector<Group> g;
    if (items.empty()) return g;
    std::sort(items.begin(), items.end(),
              [](const Item &a, const Item &b) { return a.level < b.level; });
    const std::size_t groups = std::clamp<std::size_t>(items.size() / per_group, 1, kMaxGroups);
    for (std::size_t k = 0; k < groups; ++k) {
        const std::size_t b0 = items.size() * k / groups, b1 = items.size() * (k + 1) / groups;
        if (b1 <= b0) continue;
        const double level = items[(b0 + b1) / 2].level;
        const double v = measure(items.data() + b0, items.data() + b1, level, unit(level));
        if (v >= 0) g.push_back({level, v, static_cast<double>(b1 - b0)});
    }
    return g;
}

// An item's samples (or residuals) in units of `variance`.
void scale_item(NoiseBlock *b, double variance) {
    b->residual = static_cast<float>(b->residual / variance);
}
void scale_item(NoisePatch *p, double variance) {
    p->residual = static_cast<float>(p->residual / variance);
    const double s = 1.0 / std::sqrt(variance);
    for (float &x : p->v) x = static_cast<float>(x * s);
}

// The fewest groups a colour's own line is drawn through: fewer tell its
// level, not how its noise grows with the light.
constexpr std::size_t kChannelGroups = 3;

// A colour's line through its groups; too few of them for a line give the
// common line's shape at the level they measure.
NoiseModel colour_line(const std::vector<Group> &g, const NoiseModel &common) {
    if (g.size() >= kChannelGroups) return model_through_groups(g);
    double w = 0, level = 0, variance = 0;
    for (const Group &x : g) {
        w += x.weight;
        level += x.weight * x.level;
        variance += x.weight * x.variance;
    }
    return noise_model_at_level(common, static_cast<float>(level / w),
                                static_cast<float>(std::sqrt(variance / w)));
}

// The model through the items' groups of like brightness, all colours
// together, and each colour's own line. A colour has a quarter of the items,
// and its groups span four times the brightness: each item is measured in
// units of the common line's variance at its own level, so that a group
// measures its colour's share of the common noise and not the noise of its
// darkest items. A colour's line is drawn through its variance at the common
// groups' darkest and brightest levels.
template <typename Item, typename Measure>
NoiseModel model_by_level(std::vector<Item> items, std::size_t per_group, Measure measure) {
    std::array<std::vector<Item>, kNoiseChannels> own;
    for (const Item &it : items) own[static_cast<std::size_t>(it.channel & 3)].push_back(it);
    const std::vector<Group> all =
        groups_by_level(std::move(items), per_group, measure, [](double) { return 1.0; });
    NoiseModel m = model_through_groups(all);
    if (noise_model_empty(m)) return m;
    const NoiseModel common = m;
    const auto unit = [&](double level) {
        return static_cast<double>(noise_variance(common, static_cast<float>(level)));
    };
    std::array<NoiseModel, kNoiseChannels> line;
    std::array<double, kNoiseChannels> from{}, to{};
    for (std::size_t c = 0; c < line.size(); ++c) {
        for (Item &it : own[c]) scale_item(&it, unit(it.level));
        const std::vector<Group> g = groups_by_level(std::move(own[c]), per_group, measure, unit);
        if (g.empty()) return m;  // a colour unmeasured: the common line stands for all
        line[c] = colour_line(g, common);
        from[c] = g.front().level;
        to[c] = g.back().level;
    }
    // The colours' mean share of the common noise tells whether their groups
    // measured noise: the common line follows the colours' mean (or, through
    // the blocks' lower envelope, the quieter colours), and texture that only
    // the colours' sparser groups take for noise lifts them well above it;
    // then their lines are the picture's, and the common line stands for
    // every colour. A share is a colour's between its own groups' levels only
    // (beyond them it may have no samples at all).
    constexpr double kMeanShareAbove = 1.5;
    for (const double level : {all.front().level, all.back().level}) {
        double mean = 0;
        for (std::size_t c = 0; c < line.size(); ++c) {
            const double at = std::clamp(level, from[c], to[c]);
            mean += noise_variance(line[c], static_cast<float>(at)) / unit(at) /
                    static_cast<double>(line.size());
        }
        if (mean > kMeanShareAbove) return m;
    }
    for (std::size_t c = 0; c < line.size(); ++c) m.channel[c] = {line[c].offset, line[c].gain};
    return m;
}

// The model through the patches' noise per brightness group.
NoiseModel patch_noise_model(const std::uint16_t *frame, std::int32_t width, std::int32_t height) {
    if (!frame || width < 2 * kPatch || height < 2 * kPatch) return {};
    // A grid of patches no denser than every second sample (overlapping
    // patches share their noise and measure less of it), sparser on large
    // frames.
    const double possible = static_cast<double>(width) * static_cast<double>(height) / 4.0;
    const int step = std::max(
        2,
        static_cast<int>(std::ceil(std::sqrt(possible / static_cast<double>(kMaxPatches) * 4.0))));
    std::vector<Patch> patches;
    for (int oy = 0; oy < 2; ++oy)
        for (int ox = 0; ox < 2; ++ox) plane_patches(frame, width, height, ox, oy, step, &patches);
    return noise_model_from_patches(std::move(patches));
}

}  // namespace

void finish_noise_patch(NoisePatch *p) {
    double sq = 0;
    const auto v = [&](int a, int b) {
        return static_cast<double>(p->v[static_cast<std::size_t>(a * kPatch + b)]);
    };
    for (int i = 0; i + 1 < kPatch; ++i)
        for (int j = 0; j + 1 < kPatch; ++j) {
            const double r = 0.5 * (v(i, j) - v(i, j + 1) - v(i + 1, j) + v(i + 1, j + 1));
            sq += r * r;
        }
    p->residual = static_cast<float>(sq / ((kPatch - 1) * (kPatch - 1)));
    // Patches are grouped by their mean, which holds back the noise along
    // the patch's flat direction: only what lies across it is measured.
    double mean = 0;
    for (const float x : p->v) mean += x;
    mean /= kPatchDim;
    for (float &x : p->v) x = static_cast<float>(x - mean);
}

NoiseModel noise_model_from_patches(std::vector<NoisePatch> patches) {
    // A large frame gives far more patches than its groups need: an even
    // share of them measures as well, in a fraction of the time.
    if (patches.size() > kMaxPatches) {
        const std::size_t stride = (patches.size() + kMaxPatches - 1) / kMaxPatches;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < patches.size(); i += stride) patches[kept++] = patches[i];
        patches.resize(kept);
    }
    return model_by_level(std::move(patches), kPatchesPerGroup,
                          [](const Patch *first, const Patch *last, double level, double unit) {
                              const double v = unit * group_noise_variance(first, last);
                              // Near either end of the range the noise is cut
                              // off (at 0 in samples, or by leaving out the
                              // patches that clip): such a group measures
                              // less than there is.
                              if (v < 0 || level - kClipSigmas * std::sqrt(v) < 0.0 ||
                                  level + kClipSigmas * std::sqrt(v) > kClipLevel)
                                  return -1.0;
                              return v;
                          });
}

NoiseModel noise_model_flat(float sigma) {
    return NoiseModel{sigma * sigma, 0.0f};
}

NoiseModel noise_model_at_level(const NoiseModel &m, float level, float sigma) {
    const float v = m.offset + m.gain * level;
    if (!(v > 0.0f)) return noise_model_flat(sigma);
    const float s = sigma * sigma / v;
    NoiseModel scaled{m.offset * s, m.gain * s};
    for (std::size_t ch = 0; ch < m.channel.size(); ++ch)
        scaled.channel[ch] = {m.channel[ch].offset * s, m.channel[ch].gain * s};
    return scaled;
}

NoiseModel noise_model_lower_envelope(const std::vector<NoiseModel> &models,
                                      const std::uint16_t *frame, std::int32_t width,
                                      std::int32_t height) {
    if (!frame || width < 2 || height < 2) return {};
    // Each colour's levels from a grid of cells, sparser on large frames.
    constexpr double kMaxCells = 65536.0;
    const double cells = static_cast<double>(width / 2) * static_cast<double>(height / 2);
    const int step = std::max(1, static_cast<int>(std::ceil(std::sqrt(cells / kMaxCells))));
    std::array<std::vector<float>, kNoiseChannels> levels;
    std::vector<float> all;
    for (std::int32_t y = 0; y + 1 < height; y += 2 * step)
        for (std::int32_t x = 0; x + 1 < width; x += 2 * step)
            for (int ch = 0; ch < kNoiseChannels; ++ch) {
                const float v =
                    frame[static_cast<std::size_t>(y + ch / 2) * static_cast<std::size_t>(width) +
                          static_cast<std::size_t>(x + ch % 2)];
                levels[static_cast<std::size_t>(ch)].push_back(v);
                all.push_back(v);
            }
    // ch < 0: the common line.
    const auto line = [&](int ch, std::vector<float> &lv) -> NoiseLine {
        std::sort(lv.begin(), lv.end());
        std::vector<Group> g;
        for (std::size_t d = 0; d < 10 && !lv.empty(); ++d) {
            const float level = lv[lv.size() * (2 * d + 1) / 20];
            if (level >= kClipLevel) continue;
            double least = -1;
            for (const NoiseModel &m : models) {
                if (noise_model_empty(m)) continue;
                const double v = ch < 0 ? noise_variance(m, level) : noise_variance(m, level, ch);
                if (least < 0 || v < least) least = v;
            }
            if (least >= 0) g.push_back({level, least, 1.0});
        }
        double a = 0, b = 0;
        if (g.size() < 2 || !fit_line(g, std::vector<bool>(g.size(), true), &a, &b)) return {};
        return {static_cast<float>(std::max(a, 0.0)), static_cast<float>(b)};
    };
    const NoiseLine common = line(-1, all);
    NoiseModel m{common.offset, common.gain};
    if (noise_model_empty(m)) return {};
    for (int ch = 0; ch < kNoiseChannels; ++ch)
        m.channel[static_cast<std::size_t>(ch)] = line(ch, levels[static_cast<std::size_t>(ch)]);
    return m;
}

float bayer_median_level(const std::uint16_t *frame, std::int32_t width, std::int32_t height) {
    if (!frame || width < 1 || height < 1) return 0.0f;
    std::vector<std::uint32_t> hist(4096, 0);
    // Every fourth row is enough for a median.
    std::size_t counted = 0;
    for (std::int32_t y = 0; y < height; y += 4)
        for (std::int32_t x = 0; x < width; ++x, ++counted)
            ++hist[frame[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x)] >>
                   4];
    std::size_t seen = 0;
    for (int i = 0; i < 4096; ++i) {
        seen += hist[static_cast<std::size_t>(i)];
        if (2 * seen >= counted) return static_cast<float>(i * 16 + 8);
    }
    return 65535.0f;
}

NoiseModel estimate_noise_model(const std::uint16_t *frame, std::int32_t width,
                                std::int32_t height) {
    if (!frame || width < 4 || height < 4) return {};
    // Both measures take texture for noise, each where the other does less
    // (the lower envelope of small blocks on fine grain that covers a whole
    // brightness, the patches' least direction on detail that runs along
    // lines): the lower at the frame's median brightness is the nearer.
    std::vector<NoiseBlock> blocks;
    for (int oy = 0; oy < 2; ++oy)
        for (int ox = 0; ox < 2; ++ox) plane_blocks(frame, width, height, ox, oy, &blocks);
    const NoiseModel by_blocks = noise_model_from_blocks(std::move(blocks), kQuantileShare);
    const NoiseModel by_patches = patch_noise_model(frame, width, height);
    if (noise_model_empty(by_patches)) return by_blocks;
    if (noise_model_empty(by_blocks)) return by_patches;
    const float level = bayer_median_level(frame, width, height);
    return noise_variance(by_patches, level) < noise_variance(by_blocks, level) ? by_patches
                                                                                : by_blocks;
}

NoiseModel noise_model_from_blocks(std::vector<NoiseBlock> blocks, double quantile_share) {
    std::vector<float> res;
    return model_by_level(
        std::move(blocks), kNoiseBlocksPerGroup,
        [&](const NoiseBlock *first, const NoiseBlock *last, double, double unit) {
            res.clear();
            for (const NoiseBlock *b = first; b != last; ++b) res.push_back(b->residual);
            const std::size_t q =
                static_cast<std::size_t>(kNoiseBlockQuantile * static_cast<double>(res.size()));
            std::nth_element(res.begin(), res.begin() + static_cast<std::ptrdiff_t>(q), res.end());
            return unit * res[q] / quantile_share;
        });
}

NoiseModel clip_noise(const std::uint16_t *frame, std::int32_t width, std::int32_t height,
                      float configured_sigma, float *sigma_out, const NoiseModel &given) {
    // The least level: a clean or constant frame still holds its rounding.
    constexpr float kMinSigma = 1.0f;
    const NoiseModel measured =
        noise_model_empty(given) ? estimate_noise_model(frame, width, height) : given;
    const float level = bayer_median_level(frame, width, height);
    NoiseModel m;
    float sigma = configured_sigma;
    if (sigma > 0.0f) {
        m = noise_model_at_level(measured, level, sigma);
    } else {
        m = noise_model_empty(measured) ? noise_model_flat(kMinSigma) : measured;
        sigma = std::sqrt(noise_variance(m, level));
    }
    if (sigma_out) *sigma_out = std::max(sigma, kMinSigma);
    return m;
}
