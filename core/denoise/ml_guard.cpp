#include "core/denoise/ml_guard.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/denoise/merge_band.h"
#include "core/denoise/ml_align.h"
#include "core/denoise/residual_guard.h"

namespace {

// The check judges a small residual by what a mean of its candidates leaves
// of the noise: the network sees five frames, as a merge of five that all
// matched would.
constexpr float kCandidates = static_cast<float>(MlWindowAligner::kFrames);

constexpr int kBandRows = 32;

}  // namespace

void ml_restore_picture(const std::uint16_t *centre, std::uint16_t *out, std::int32_t width,
                        std::int32_t height, float noise_sigma) {
    const int hw = width / 2, hh = height / 2;
    if (hw < 2 || hh < 1 || !(noise_sigma > 0.0f)) return;
    const float inv_var = 1.0f / (noise_sigma * noise_sigma);
    tbb::parallel_for(0, (hh + kBandRows - 1) / kBandRows, [&](int k) {
        const int y0 = k * kBandRows, y1 = std::min(hh, y0 + kBandRows);
        // The rows around the band are read too: a cell is judged by the
        // residual around it whichever band it falls in.
        namespace band = tmerge::band;
        const band::Band b = band::band_of(width, height, y0 - tmerge::guard::kReachDown,
                                           y1 + tmerge::guard::kReachDown);
        std::vector<float> before, after;
        band::centre_cells(centre, b, &before);
        band::centre_cells(out, b, &after);
        const std::size_t cells = b.band_cells();
        const std::vector<float> inv(cells * 4, inv_var), weights(cells * 2, kCandidates);
        std::vector<std::int64_t> scratch;
        const std::size_t at = b.halo(0, b.r0) * 4;
        tmerge::guard::restore_picture(&before[at], inv.data(), weights.data(), &after[at], b.hw,
                                       b.r1 - b.r0, y0 - b.r0, y1 - b.r0, &scratch);
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < hw; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    const float v = after[b.halo(x, y) * 4 + ch] + 0.5f;
                    out[band::pixel(width, x, y, ch)] =
                        static_cast<std::uint16_t>(std::clamp(v, 0.0f, 65535.0f));
                }
    });
}
