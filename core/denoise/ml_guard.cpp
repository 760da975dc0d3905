#include "core/denoise/ml_guard.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/denoise/bridge.h"
#include "core/denoise/merge_band.h"
#include "core/denoise/residual_guard.h"

namespace {

// The network removes as much as it is told to, whatever share of that was
// picture: at little noise, under a noise figure a textured clip overstates,
// its residual is as large as the noise it was told and still half picture.
// Its size says nothing of the model, so the check is given none (a
// residual energy of nothing against the model opens it everywhere) and the
// residual's structure alone decides.
constexpr std::int64_t kNoEnergy = 0;

constexpr int kBandRows = 32;

// Each cell's residual energy per sample against the model's noise variance
// (at the brightness around the cell), `before` the centre's cells and
// `after` the network's, over the band's halo cells.
void residual_over_noise(const std::vector<float> &before, const std::vector<float> &after,
                         const std::vector<float> &inv_var, std::vector<float> *z) {
    z->resize(inv_var.size() / 4);
    for (std::size_t i = 0; i < z->size(); ++i) {
        float e = 0.0f;
        for (int ch = 0; ch < 4; ++ch) {
            const float d = before[i * 4 + ch] - after[i * 4 + ch];
            e += d * d * inv_var[i * 4 + ch];
        }
        (*z)[i] = 0.25f * e;
    }
}

}  // namespace

void ml_restore_picture(const std::uint16_t *centre, std::uint16_t *out, std::int32_t width,
                        std::int32_t height, const NoiseModel &noise) {
    namespace band = tmerge::band;
    namespace guard = tmerge::guard;
    const int hw = width / 2, hh = height / 2;
    if (hw < 2 || hh < 1) return;
    // A band reads the rows around its own as the network gave them, whatever
    // the band beside it has written since.
    const std::vector<std::uint16_t> net(
        out, out + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    tbb::parallel_for(0, (hh + kBandRows - 1) / kBandRows, [&](int k) {
        const int y0 = k * kBandRows, y1 = std::min(hh, y0 + kBandRows);
        const band::Band b =
            band::band_of(width, height, y0 - guard::kReachDown, y1 + guard::kReachDown);
        std::vector<float> before, after;
        band::centre_cells(centre, b, &before);
        band::centre_cells(net.data(), b, &after);
        const std::size_t cells = b.band_cells();
        const std::vector<std::int64_t> energy(cells, kNoEnergy);
        std::vector<std::int64_t> scratch;
        const std::size_t at = b.halo(0, b.r0) * 4;
        // The residual's energy over the 3x3 cells around a cell, against the
        // model's noise, judged on the network's own residual so that it
        // does not depend on where a band starts.
        std::vector<float> inv_var, z, across, over(b.reach_cells());
        band::inverse_variances(noise, centre, b, &inv_var);
        residual_over_noise(before, after, inv_var, &z);
        band::box_mean(b, z.data(), &across, over.data());
        const std::vector<float> net_cells = after;
        guard::restore_picture(&before[at], energy.data(), &after[at], b.hw, b.r1 - b.r0, y0 - b.r0,
                               y1 - b.r0, &scratch);
        // A residual as large as the model's noise tells nothing (above), and
        // a white one larger may be noise the model understates. But where
        // the structure check found picture in it, taking away noise alone
        // would have left none larger than the noise: what it holds beyond
        // that is picture too, much of it as fine as the noise (fur, grain at
        // little noise) and missed by the correlations. Of the residual the
        // share (E - noise) / E, its picture's part where the two are
        // unrelated, goes back. A model overstated by detail errs toward
        // putting back too little.
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < hw; ++x) {
                const std::size_t i = b.halo(x, y) * 4;
                const bool picture = !std::equal(&after[i], &after[i] + 4, &net_cells[i]);
                const float e = over[b.reached(x, y)];
                if (!picture || !(e > 1.0f)) continue;
                const float share = 1.0f - 1.0f / e;
                for (int ch = 0; ch < 4; ++ch)
                    after[i + ch] += share * (before[i + ch] - after[i + ch]);
            }
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < hw; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    const float v = after[b.halo(x, y) * 4 + ch] + 0.5f;
                    out[band::pixel(width, x, y, ch)] =
                        static_cast<std::uint16_t>(std::clamp(v, 0.0f, 65535.0f));
                }
    });
}

void ml_denoise_checked(std::uint16_t *out, std::uint16_t **frames, std::int32_t count,
                        std::int32_t centre, std::int32_t width, std::int32_t height,
                        float noise_sigma, const NoiseModel &noise) {
    ml_denoise_frames(out, frames, count, centre, width, height, noise_sigma);
    ml_restore_picture(frames[centre], out, width, height, noise);
}
