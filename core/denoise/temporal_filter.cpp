#include "core/denoise/temporal_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/denoise/run_params.h"
#include "core/denoise/temporal_merge.h"
#include "core/denoise/temporal_vst.h"

namespace {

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
    p->noise = NoiseModel{};
    p->support = nullptr;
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

NoiseModel temporal_filter_noise(const TemporalFilterParams &p, const u16 *centre,
                                 std::int32_t width, std::int32_t height) {
    if (!noise_model_empty(p.noise)) return p.noise;
    if (p.noise_sigma > 0.0f) return noise_model_flat(p.noise_sigma);
    const NoiseModel m = estimate_noise_model(centre, width, height);
    return noise_model_empty(m) ? noise_model_flat(DENOISE_MIN_NOISE_SIGMA) : m;
}

namespace {

// The window as the merge functions take it: the parameters (their defaults
// when null, the noise model settled) and the neighbours that take part.
template <typename Merge>
void filter_window(u16 *out, u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                   std::int32_t centre, std::int32_t width, std::int32_t height,
                   const TemporalFilterParams *params, Merge &&merge) {
    if (!window_ok(out, frames, count, centre, width, height)) return;
    TemporalFilterParams defaults{};
    temporal_filter_default_params(&defaults);
    if (!params) params = &defaults;
    tmerge::MergeParams p;
    p.width = width;
    p.height = height;
    p.noise = temporal_filter_noise(*params, frames[centre], width, height);
    p.strength = params->strength;
    std::vector<tmerge::Neighbour> nbs;
    for (int k : neighbours(frames, flow_x, flow_y, count, centre))
        nbs.push_back({frames[k], flow_x[k], flow_y[k]});
    merge(p, frames[centre], nbs.data(), static_cast<std::int32_t>(nbs.size()), out);
}

}  // namespace

NoiseModel temporal_window_noise(u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                                 std::int32_t centre, std::int32_t width, std::int32_t height,
                                 float configured_sigma, float *sigma_out) {
    NoiseModel between;
    bool partial = false;
    if (frames && centre >= 0 && centre < count && frames[centre]) {
        tmerge::MergeParams p;
        p.width = width;
        p.height = height;
        std::vector<tmerge::Neighbour> nbs;
        for (int k : neighbours(frames, flow_x, flow_y, count, centre))
            nbs.push_back({frames[k], flow_x[k], flow_y[k]});
        between = tmerge::merge_noise_model(p, frames[centre], nbs.data(),
                                            static_cast<std::int32_t>(nbs.size()), &partial);
    }
    // Detail inflates the one frame's measure and misalignment the one
    // between frames, never the other way: the lower of the two, at the
    // frame's median brightness, is the nearer.
    const u16 *c = frames ? frames[centre] : nullptr;
    const NoiseModel alone = estimate_noise_model(c, width, height);
    const float level = bayer_median_level(c, width, height);
    const bool use_between =
        !noise_model_empty(between) &&
        (noise_model_empty(alone) || noise_variance(between, level) < noise_variance(alone, level));
    // Differences measured on part of the frame (where alignment held) may
    // come from few brightnesses, and a line through those loses the growth
    // with the light that the frame alone, seeing every brightness, shows:
    // its shape, at their level.
    NoiseModel chosen =
        use_between && partial && !noise_model_empty(alone)
            ? noise_model_at_level(alone, level, std::sqrt(noise_variance(between, level)))
            : (use_between ? between : alone);
    // Unless the frame alone measures more than twice the noise there: then
    // detail, not the noise, gave it its shape, and the differences' own
    // line is the nearer wherever it is the lower.
    constexpr float kDetailShaped = 2.0f * 2.0f;
    if (use_between && partial && !noise_model_empty(alone) &&
        noise_variance(alone, level) > kDetailShaped * noise_variance(between, level)) {
        const NoiseModel lower = noise_model_lower_envelope({chosen, between}, c, width, height);
        if (!noise_model_empty(lower)) chosen = lower;
    }
    return clip_noise(c, width, height, configured_sigma, sigma_out, chosen);
}

void temporal_filter(u16 *out, u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                     std::int32_t centre, std::int32_t width, std::int32_t height,
                     const TemporalFilterParams *params) {
    float *support = params ? params->support : nullptr;
    filter_window(
        out, frames, flow_x, flow_y, count, centre, width, height, params,
        [support](const tmerge::MergeParams &p, const u16 *c, const tmerge::Neighbour *nbs,
                  std::int32_t n, u16 *o) { tmerge::merge_frame(p, c, nbs, n, o, support); });
}

void temporal_filter_nlm(u16 *out, u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                         std::int32_t centre, std::int32_t width, std::int32_t height,
                         float strength, float noise_sigma) {
    TemporalFilterParams p{};
    p.window_size = 9;
    p.strength = strength;
    p.noise_sigma = noise_sigma;
    temporal_filter(out, frames, flow_x, flow_y, count, centre, width, height, &p);
}

void temporal_filter_vst(u16 *out, u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                         std::int32_t centre, std::int32_t width, std::int32_t height,
                         const TemporalFilterParams *params) {
    filter_window(out, frames, flow_x, flow_y, count, centre, width, height, params,
                  tvst::vst_frame);
}

void temporal_filter_vst_bilateral(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                   std::int32_t count, std::int32_t centre, std::int32_t width,
                                   std::int32_t height, float noise_sigma, float h) {
    TemporalFilterParams params{};
    temporal_filter_default_params(&params);
    params.noise_sigma = noise_sigma;
    // h scales the range widths as strength does, 1 being the nominal width.
    params.strength = 1.5f * h;
    temporal_filter_vst(out, frames, flow_x, flow_y, count, centre, width, height, &params);
}

void temporal_filter_bilateral(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                               std::int32_t count, std::int32_t centre, std::int32_t width,
                               std::int32_t height, float noise_sigma) {
    temporal_filter_vst_bilateral(out, frames, flow_x, flow_y, count, centre, width, height,
                                  noise_sigma, 1.0f);
}
