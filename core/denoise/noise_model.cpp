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
// share is lower than for 64 independent ones (measured on simulated noise).
constexpr double kQuantileShare = 0.629;
// The most brightness groups fitted.
constexpr std::size_t kMaxGroups = 24;
// Samples at or above this are taken as clipped: their noise is cut off.
constexpr int kClipLevel = 65000;

// The blocks of one colour plane (every second sample from (ox, oy)). The
// residual (a - b - c + d) / 2 of each 2x2 group of the plane's samples
// cancels flat light and any slope, and has the samples' variance.
void plane_blocks(const std::uint16_t *frame, int width, int height, int ox, int oy,
                  std::vector<NoiseBlock> *out) {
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
            out->push_back(
                {static_cast<float>(sum / n), static_cast<float>(sq / (kBlock * kBlock))});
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

NoiseModel estimate_noise_model(const std::uint16_t *frame, std::int32_t width,
                                std::int32_t height) {
    if (!frame || width < 4 || height < 4) return {};
    std::vector<NoiseBlock> blocks;
    for (int oy = 0; oy < 2; ++oy)
        for (int ox = 0; ox < 2; ++ox) plane_blocks(frame, width, height, ox, oy, &blocks);
    return noise_model_from_blocks(std::move(blocks), kQuantileShare);
}

NoiseModel noise_model_from_blocks(std::vector<NoiseBlock> blocks, double quantile_share) {
    if (blocks.empty()) return {};
    std::sort(blocks.begin(), blocks.end(),
              [](const NoiseBlock &a, const NoiseBlock &b) { return a.level < b.level; });
    const std::size_t groups =
        std::clamp<std::size_t>(blocks.size() / kNoiseBlocksPerGroup, 1, kMaxGroups);
    std::vector<Group> g;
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
    // The line through the groups; groups well above it hold texture in
    // every block (a brightness seen only on detail) and are left out.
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
