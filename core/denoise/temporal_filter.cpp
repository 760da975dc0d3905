#include "core/denoise/temporal_filter.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/denoise/run_params.h"
#include "core/denoise/temporal_pixel.h"

namespace tfpix {

void fill_limit_table(float *limit, float sigma) {
    const double s = sigma;
    for (int i = 0; i < kLimitEntries; ++i) {
        const double x = (i + 0.5) * 65535.0 / 256.0;
        const double a =
            3.0 * std::sqrt(kFlatShare * s * s + kNoiseGain * std::max(x - kNoiseOffset, 0.0));
        const double b = 3.0 * s * std::sqrt(1.0 + x / 32768.0);
        limit[i] = static_cast<float>(std::min(a, b));
    }
}

float sane_flow_sigma(float flow_sigma) {
    return (flow_sigma > 0.0f && std::isfinite(flow_sigma)) ? flow_sigma : 1.5f;
}

void fill_motion_table(float *motion, float flow_sigma) {
    const double fs = sane_flow_sigma(flow_sigma);
    for (int i = 0; i < kMotionEntries; ++i) {
        const double d = i * 3.0 * fs / 128.0;
        motion[i] = static_cast<float>(std::exp(-d * d / (2.0 * fs * fs)));
    }
}

float motion_index_scale(float flow_sigma) {
    return 128.0f / (3.0f * sane_flow_sigma(flow_sigma));
}

}  // namespace tfpix

namespace {

// Rows per task: enough work to amortise scheduling, small enough to balance.
constexpr int kRowGrain = 4;

bool window_ok(u16 *out, u16 **frames, std::int32_t count, std::int32_t centre, std::int32_t width,
               std::int32_t height) {
    return out && frames && count > 0 && centre >= 0 && centre < count && frames[centre] &&
           width > 0 && height > 0;
}

// The neighbours that take part: frame and both flow planes present, in
// window order.
std::vector<int> neighbours(u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                            std::int32_t centre) {
    std::vector<int> ks;
    if (!flow_x || !flow_y) return ks;
    for (int k = 0; k < count; ++k)
        if (k != centre && frames[k] && flow_x[k] && flow_y[k]) ks.push_back(k);
    return ks;
}

}  // namespace

void temporal_filter_default_params(TemporalFilterParams *p) {
    if (!p) return;
    p->window_size = 9;
    p->strength = 1.0f;
    p->noise_sigma = 0.0f;
}

float estimate_noise_sigma(const u16 *frame, std::int32_t width, std::int32_t height) {
    if (!frame || height < 2 || width < 2) return 0.0f;
    // The two greens of each 2x2 cell see the same light, so their difference
    // is noise (variance 2 sigma^2) plus whatever detail lies between them.
    // Its median absolute deviation measures the noise and ignores the detail
    // of textured areas and edges, which a mean of squares would count as
    // noise many times over.
    const std::size_t w = static_cast<std::size_t>(width);
    std::vector<float> d;
    d.reserve((static_cast<std::size_t>(height) / 2) * (w / 2));
    for (std::int32_t y = 0; y + 1 < height; y += 2) {
        const u16 *top = frame + static_cast<std::size_t>(y) * w;
        const u16 *bottom = top + w;
        for (std::int32_t x = 1; x < width; x += 2)
            d.push_back(static_cast<float>(top[x]) - static_cast<float>(bottom[x - 1]));
    }
    if (d.size() < 2) return 0.0f;
    auto median = [](std::vector<float> &v) {
        const std::size_t mid = v.size() / 2;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
        return v[mid];
    };
    const float centre = median(d);
    for (float &v : d) v = std::fabs(v - centre);
    const float mad = median(d);
    return static_cast<float>(1.482602 * mad / std::sqrt(2.0));
}

void temporal_filter(u16 *out, u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                     std::int32_t centre, std::int32_t width, std::int32_t height,
                     const TemporalFilterParams *params, const float *extra) {
    if (!window_ok(out, frames, count, centre, width, height)) return;
    TemporalFilterParams defaults;
    temporal_filter_default_params(&defaults);
    if (!params) params = &defaults;
    const float c0 = extra ? extra[0] : 1.0f;
    const float fs = extra ? extra[1] : 1.5f;
    const float ms = extra ? extra[2] : 3.0f;
    const u16 *ref = frames[centre];

    float sigma = params->noise_sigma;
    if (!(sigma > 0.0f)) sigma = denoise_noise_floor(estimate_noise_sigma(ref, width, height));
    const float h = sigma * params->strength;

    float limit[tfpix::kLimitEntries];
    float motion[tfpix::kMotionEntries];
    tfpix::fill_limit_table(limit, sigma);
    tfpix::fill_motion_table(motion, fs);
    const tfpix::NlmParams p{width, height, h,     c0 * h, tfpix::motion_index_scale(fs),
                             ms,    limit,  motion};
    const std::vector<int> ks = neighbours(frames, flow_x, flow_y, count, centre);
    const std::size_t w = static_cast<std::size_t>(width);

    // Pixel rows outermost: a row's sums stay in the cache while every
    // neighbour adds to them, in window order as the sums of a whole plane
    // would receive them.
    tbb::parallel_for(tbb::blocked_range<int>(0, height, kRowGrain),
                      [&](const tbb::blocked_range<int> &rows) {
                          std::vector<float> V(w), W(w);
                          tfpix::NlmRowScratch scratch;
                          for (int y = rows.begin(); y < rows.end(); ++y) {
                              const u16 *c = ref + y * w;
                              for (std::size_t x = 0; x < w; ++x) {
                                  V[x] = static_cast<float>(c[x]);
                                  W[x] = 1.0f;
                              }
                              for (int k : ks)
                                  tfpix::nlm_accumulate_row(p, ref, frames[k], flow_x[k], flow_y[k],
                                                            y, V.data(), W.data(), scratch);
                              u16 *o = out + y * w;
                              for (std::size_t x = 0; x < w; ++x)
                                  o[x] = tfpix::nlm_normalize(V[x], W[x], c[x]);
                          }
                      });
}

void temporal_filter_nlm(u16 *out, u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                         std::int32_t centre, std::int32_t width, std::int32_t height,
                         float strength, float noise_sigma, const float *extra) {
    const TemporalFilterParams p{9, strength, noise_sigma};
    temporal_filter(out, frames, flow_x, flow_y, count, centre, width, height, &p, extra);
}

void temporal_filter_vst_bilateral(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                   std::int32_t count, std::int32_t centre, std::int32_t width,
                                   std::int32_t height, float noise_sigma, float h) {
    if (!window_ok(out, frames, count, centre, width, height)) return;
    const tfpix::VstParams p{width, height, tfpix::vst_r(noise_sigma), h, 3.0f, 8.0f, 0.5f};
    const std::vector<int> ks = neighbours(frames, flow_x, flow_y, count, centre);
    const u16 *c = frames[centre];
    const std::size_t w = static_cast<std::size_t>(width);
    // Rows outermost, as in temporal_filter: the sums of a row stay in the cache.
    tbb::parallel_for(tbb::blocked_range<int>(0, height, kRowGrain),
                      [&](const tbb::blocked_range<int> &rows) {
                          std::vector<float> S(w), W(w), MF(w);
                          tfpix::VstRowScratch scratch;
                          for (int y = rows.begin(); y < rows.end(); ++y) {
                              std::fill(S.begin(), S.end(), 0.0f);
                              std::fill(W.begin(), W.end(), 0.0f);
                              std::fill(MF.begin(), MF.end(), 0.0f);
                              tfpix::vst_centre_row(p, c, y, scratch);
                              for (int k : ks)
                                  tfpix::vst_collect_row(p, frames[k], flow_x[k], flow_y[k], y,
                                                         S.data(), W.data(), MF.data(), scratch);
                              const u16 *cr = c + y * w;
                              u16 *o = out + y * w;
                              for (std::size_t x = 0; x < w; ++x)
                                  o[x] = tfpix::vst_finish(p, cr[x], S[x], W[x], MF[x]);
                          }
                      });
}

void temporal_filter_bilateral(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                               std::int32_t count, std::int32_t centre, std::int32_t width,
                               std::int32_t height, float noise_sigma) {
    temporal_filter_vst_bilateral(out, frames, flow_x, flow_y, count, centre, width, height,
                                  noise_sigma, 1.0f);
}
