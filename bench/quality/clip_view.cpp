#include "bench/quality/clip_view.h"

#include <algorithm>
#include <cmath>

#include "core/denoise/motion.h"
#include "core/denoise/run_params.h"
#include "core/denoise/temporal_filter.h"
#include "tests/fixtures/synthetic_scene.h"

namespace quality {

Figures measure(const ClipView &clip, const Frames &out) {
    Figures f;
    const Frames &clean = *clip.clean, &noisy = *clip.noisy;
    double edge_out = 0, edge_in = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        f.psnr_in += testkit::psnr16(noisy[i], clean[i]) / clean.size();
        const std::vector<std::uint8_t> *edge = clip.edges ? clip.edges(int(i)) : nullptr;
        if (edge && i < out.size()) {
            // Pooled over the clip: frames with few edge samples weigh little.
            std::size_t n = 0;
            for (std::uint8_t m : *edge) n += m;
            edge_out += testkit::mse16(out[i], clean[i], edge) * n;
            edge_in += testkit::mse16(noisy[i], clean[i], edge) * n;
        }
    }
    if (out.size() != clean.size()) return f;
    f.psnr_out = 0;
    for (std::size_t i = 0; i < clean.size(); ++i)
        f.psnr_out += testkit::psnr16(out[i], clean[i]) / clean.size();
    if (edge_in > 0) f.edge_ratio = edge_out / edge_in;
    return f;
}

bool flow_error(const ClipView &clip, double *window, double *adjacent) {
    const int n = clip.frames();
    std::vector<float> tx, ty;
    std::vector<std::uint8_t> valid;
    if (n < 2 || !clip.flow || !clip.flow(0, 1, &tx, &ty, &valid)) return false;
    const int hw = clip.w / 2, hh = clip.h / 2;
    const Frames &noisy = *clip.noisy;
    const int centre = std::min(7, n / 2);
    std::vector<float> fx(std::size_t(hw) * hh), fy(fx.size());
    double sum_all = 0, sum_adj = 0;
    std::size_t n_all = 0, n_adj = 0;
    for (int other = std::max(0, centre - 7); other <= std::min(n - 1, centre + 7); ++other) {
        if (other == centre) continue;
        clip.flow(centre, other, &tx, &ty, &valid);
        if (motion_pair_flow(noisy[centre].data(), noisy[other].data(), clip.w, clip.h, fx.data(),
                             fy.data()) != 0)
            return false;
        const bool adj = std::abs(other - centre) == 1;
        for (std::size_t i = 0; i < fx.size(); ++i) {
            if (!valid[i]) continue;
            const double e = std::hypot(fx[i] - tx[i], fy[i] - ty[i]);
            sum_all += e;
            ++n_all;
            if (adj) {
                sum_adj += e;
                ++n_adj;
            }
        }
    }
    *window = n_all ? sum_all / n_all : NAN;
    *adjacent = n_adj ? sum_adj / n_adj : NAN;
    return true;
}

}  // namespace quality
