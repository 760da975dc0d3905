#include "core/denoise/noise_model.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace {

// Residuals per block side: 64 residuals give a variance to about a fifth.
constexpr int kBlock = 8;
// What that quantile of a block's mean squared residual is, as a share of
// the variance, for pure noise: the residuals of a block overlap, so the
// share is lower than for 64 independent ones (measured on simulated noise,
// the blocks taken for texture left out as they are here).
constexpr double kQuantileShare = 0.638;
// A block is taken for texture when its slopes (half the mean squared step
// to the next sample across and down) exceed its residual this many times:
// for pure noise the two agree, while the picture's detail, whose light
// changes smoothly over a few samples, raises the slopes far more than the
// residual that cancels them.
constexpr double kTextureSlopes = 1.5;
// The most brightness groups fitted, and the fewest blocks whose quantile
// one group takes.
constexpr std::size_t kMaxGroups = 24;
constexpr std::size_t kMinBlocksPerGroup = 40;
// A block whose noise would reach the frame's clipping this many standard
// deviations from its mean is left out: the clip cuts its noise short, and
// the blocks that escape it are those that drew little noise.
constexpr double kClipMargin = 4.0;

// The value a frame's samples pile up at when its highlights clip (the
// sensor's white, or the black of a frame cut at 0), or one past the range.
struct ClipLevels {
    float low = 0.0f, high = 65535.0f;
};

ClipLevels clip_levels(const std::uint16_t *frame, std::size_t n) {
    std::vector<std::uint32_t> hist(65536, 0);
    for (std::size_t i = 0; i < n; ++i) ++hist[frame[i]];
    // A pile-up: far more samples at the extreme value than noise would
    // leave at any one value.
    const std::size_t pile = std::max<std::size_t>(16, n / 2000);
    ClipLevels c;
    int hi = 65535;
    while (hi > 0 && hist[static_cast<std::size_t>(hi)] == 0) --hi;
    c.high = hist[static_cast<std::size_t>(hi)] >= pile ? static_cast<float>(hi) : 65536.0f;
    int lo = 0;
    while (lo < 65535 && hist[static_cast<std::size_t>(lo)] == 0) ++lo;
    c.low = hist[static_cast<std::size_t>(lo)] >= pile ? static_cast<float>(lo) : -1.0f;
    return c;
}

// The blocks of one colour plane (every second sample from (ox, oy)). The
// residual (a - b - c + d) / 2 of each 2x2 group of the plane's samples
// cancels flat light and any slope, and has the samples' variance. Blocks
// that touch a clip level are left out.
void plane_blocks(const std::uint16_t *frame, int width, int height, int ox, int oy,
                  const ClipLevels &clip, std::vector<NoiseBlock> *out,
                  std::vector<NoiseBlock> *textured) {
    constexpr double n = (kBlock + 1) * (kBlock + 1);
    const int pw = (width - ox + 1) / 2, ph = (height - oy + 1) / 2;
    const auto at = [&](int i, int j) {
        return static_cast<float>(
            frame[static_cast<std::size_t>(2 * i + oy) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(2 * j + ox)]);
    };
    for (int bi = 0; bi + kBlock < ph; bi += kBlock)
        for (int bj = 0; bj + kBlock < pw; bj += kBlock) {
            double sum = 0, sq = 0;
            bool clipped = false;
            for (int i = bi; i <= bi + kBlock && !clipped; ++i)
                for (int j = bj; j <= bj + kBlock; ++j) {
                    const float v = at(i, j);
                    if (v >= clip.high || v <= clip.low) {
                        clipped = true;
                        break;
                    }
                    sum += v;
                }
            if (clipped) continue;
            double slope = 0;
            for (int i = bi; i < bi + kBlock; ++i)
                for (int j = bj; j < bj + kBlock; ++j) {
                    const double r =
                        0.5 * (at(i, j) - at(i, j + 1) - at(i + 1, j) + at(i + 1, j + 1));
                    sq += r * r;
                    const double gx = at(i, j + 1) - at(i, j), gy = at(i + 1, j) - at(i, j);
                    slope += 0.25 * (gx * gx + gy * gy);
                }
            if (slope > kTextureSlopes * sq) {
                if (textured)
                    textured->push_back(
                        {static_cast<float>(sum / n), static_cast<float>(sq / (kBlock * kBlock))});
                continue;
            }
            out->push_back(
                {static_cast<float>(sum / n), static_cast<float>(sq / (kBlock * kBlock))});
        }
}

// The blocks whose noise, by the model, stays clear of the clip levels.
void drop_near_clip(const NoiseModel &m, const ClipLevels &clip, std::vector<NoiseBlock> *blocks) {
    std::erase_if(*blocks, [&](const NoiseBlock &b) {
        const float reach = static_cast<float>(kClipMargin) * std::sqrt(noise_variance(m, b.level));
        return b.level + reach >= clip.high || b.level - reach <= clip.low;
    });
}

// A weighted straight line through the groups; false when it cannot be fitted
// (fewer than two levels).
bool fit_line(const std::vector<NoiseGroup> &g, const std::vector<bool> &use, double *a,
              double *b) {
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

}  // namespace

NoiseModel noise_model_flat(float sigma) {
    return NoiseModel{sigma * sigma, 0.0f};
}

NoiseModel noise_model_at_level(const NoiseModel &m, float level, float sigma) {
    const float v = m.offset + m.gain * level;
    if (!(v > 0.0f)) return noise_model_flat(sigma);
    const float s = sigma * sigma / v;
    return NoiseModel{m.offset * s, m.gain * s};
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

std::vector<NoiseGroup> estimate_noise_groups(const std::uint16_t *frame, std::int32_t width,
                                              std::int32_t height) {
    if (!frame || width < 4 || height < 4) return {};
    const ClipLevels clip =
        clip_levels(frame, static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    std::vector<NoiseBlock> blocks, textured;
    for (int oy = 0; oy < 2; ++oy)
        for (int ox = 0; ox < 2; ++ox)
            plane_blocks(frame, width, height, ox, oy, clip, &blocks, &textured);
    // A small frame of detail throughout leaves too few flat blocks to fit:
    // then every block counts, and the lower envelope alone keeps detail out.
    if (blocks.size() < kMinBlocksPerGroup)
        blocks.insert(blocks.end(), textured.begin(), textured.end());
    std::vector<NoiseGroup> groups = noise_groups_from_blocks(blocks, kQuantileShare);
    const NoiseModel first = noise_model_from_groups(groups);
    if (noise_model_empty(first)) return groups;
    // Once the noise is known, the blocks near a clip level can be told.
    drop_near_clip(first, clip, &blocks);
    std::vector<NoiseGroup> kept = noise_groups_from_blocks(std::move(blocks), kQuantileShare);
    return noise_model_empty(noise_model_from_groups(kept)) ? groups : kept;
}

NoiseModel estimate_noise_model(const std::uint16_t *frame, std::int32_t width,
                                std::int32_t height) {
    return noise_model_from_groups(estimate_noise_groups(frame, width, height));
}

std::vector<NoiseGroup> noise_groups_from_blocks(std::vector<NoiseBlock> blocks,
                                                 double quantile_share) {
    std::vector<NoiseGroup> g;
    if (blocks.empty()) return g;
    std::sort(blocks.begin(), blocks.end(),
              [](const NoiseBlock &a, const NoiseBlock &b) { return a.level < b.level; });
    // As many groups as there are blocks for, up to kMaxGroups: a frame with
    // few flat blocks still shows how its noise grows with the light.
    const std::size_t groups =
        std::clamp<std::size_t>(blocks.size() / kMinBlocksPerGroup, 1, kMaxGroups);
    std::vector<float> res;
    for (std::size_t k = 0; k < groups; ++k) {
        const std::size_t b0 = blocks.size() * k / groups, b1 = blocks.size() * (k + 1) / groups;
        if (b1 <= b0) continue;
        res.clear();
        for (std::size_t i = b0; i < b1; ++i) res.push_back(blocks[i].residual);
        const std::size_t q =
            static_cast<std::size_t>(kNoiseBlockQuantile * static_cast<double>(res.size()));
        std::nth_element(res.begin(), res.begin() + static_cast<std::ptrdiff_t>(q), res.end());
        const double level = blocks[(b0 + b1) / 2].level;
        g.push_back({level, res[q] / quantile_share, static_cast<double>(b1 - b0)});
    }
    return g;
}

NoiseModel noise_model_from_blocks(std::vector<NoiseBlock> blocks, double quantile_share) {
    return noise_model_from_groups(noise_groups_from_blocks(std::move(blocks), quantile_share));
}

NoiseModel noise_model_from_groups(const std::vector<NoiseGroup> &g) {
    if (g.empty()) return {};
    // The line through the groups; groups well above it hold texture in
    // every block (a brightness seen only on detail) and are left out.
    std::vector<bool> use(g.size(), true);
    double a = 0, b = 0;
    for (int pass = 0; pass < 4; ++pass) {
        if (!fit_line(g, use, &a, &b)) return {};
        if (b < 0) {
            // Noise never falls as light grows: the best flat line instead.
            double sw = 0, sv = 0;
            for (std::size_t i = 0; i < g.size(); ++i)
                if (use[i]) {
                    sw += g[i].weight;
                    sv += g[i].weight * g[i].variance;
                }
            a = sv / sw;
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
    // negative one is the fit's, not the sensor's. Where the noise grows,
    // the intercept keeps at least the floor, so that the variance never
    // stays at the floor over a range of values (a stabilising curve would
    // be flat there).
    const double least = b > 0 ? kNoiseVarianceFloor : 0.0;
    return NoiseModel{static_cast<float>(std::max(a, least)), static_cast<float>(b)};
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
