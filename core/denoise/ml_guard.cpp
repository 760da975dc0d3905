#include "core/denoise/ml_guard.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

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

}  // namespace

void ml_restore_picture(const std::uint16_t *centre, std::uint16_t *out, std::int32_t width,
                        std::int32_t height) {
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
        guard::restore_picture(&before[at], energy.data(), &after[at], b.hw, b.r1 - b.r0, y0 - b.r0,
                               y1 - b.r0, &scratch);
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < hw; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    const float v = after[b.halo(x, y) * 4 + ch] + 0.5f;
                    out[band::pixel(width, x, y, ch)] =
                        static_cast<std::uint16_t>(std::clamp(v, 0.0f, 65535.0f));
                }
    });
}
