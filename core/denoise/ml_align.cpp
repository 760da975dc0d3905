/*
 * Builds the five-frame window by picking a source frame for each slot, computing the flows from
 * the guides and resampling the frames themselves along them. The choice of sources comes first,
 * since it decides which slots need a flow at all; the flows must be complete before any warp
 * starts. A null flow pointer carries that decision through to the end, where the slot receives
 * the caller's centre frame instead of a warped buffer. The warp works on whole 2x2 cells, so one
 * vector moves all four samples of a cell together.
 */
#include "core/denoise/ml_align.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/denoise/catmull_rom.h"
#include "core/denoise/window_flow.h"

namespace {

// Fills the cell rows [y0, y1) of out and reads frame at whatever rows the flow points to, so out
// must not be the same buffer as frame.
void warp_rows(const u16 *frame, std::int32_t width, std::int32_t hw, std::int32_t hh,
               const float *fx, const float *fy, u16 *out, std::int32_t y0, std::int32_t y1) {
    const float fw = static_cast<float>(hw), fh = static_cast<float>(hh);
    const std::size_t stride = static_cast<std::size_t>(width);
    for (std::int32_t y = y0; y < y1; ++y)
        for (std::int32_t x = 0; x < hw; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * hw + x;
            float dx = fx[i], dy = fy[i];
            // The comparisons are negated so that NaN fails them too. One bad component drops
            // both, and the bound keeps the later casts to int32 in range.
            if (!(std::fabs(dx) < fw) || !(std::fabs(dy) < fh)) dx = dy = 0.0f;
            const float gx = static_cast<float>(x) + dx, gy = static_cast<float>(y) + dy;
            const float bx = std::floor(gx), by = std::floor(gy);
            float kx[4], ky[4];
            catmull_rom::weights(gx - bx, kx);
            catmull_rom::weights(gy - by, ky);
            std::int32_t cols[4], rows[4];
            for (int j = 0; j < 4; ++j) {
                // Repeats the edge cell beyond the plane. With x = 0 and dx = -0.25, bx is -1 and
                // the fraction 0.75, so columns -2, -1, 0, 1 become 0, 0, 0, 1.
                cols[j] = std::clamp(static_cast<std::int32_t>(bx) - 1 + j, 0, hw - 1);
                rows[j] = std::clamp(static_cast<std::int32_t>(by) - 1 + j, 0, hh - 1);
            }
            // p and q pick the sample within the cell; rows and columns then step by whole cells,
            // so colours never mix and one set of weights serves all four.
            for (int p = 0; p < 2; ++p)
                for (int q = 0; q < 2; ++q) {
                    float v = 0.0f;
                    for (int r = 0; r < 4; ++r) {
                        const u16 *line =
                            frame + (2 * static_cast<std::size_t>(rows[r]) + p) * stride + q;
                        float across = 0.0f;
                        for (int c = 0; c < 4; ++c)
                            across += kx[c] * static_cast<float>(line[2 * cols[c]]);
                        v += ky[r] * across;
                    }
                    // Catmull-Rom has negative weights and can overshoot near sharp edges, so the
                    // value is clamped before the cast; the half makes the truncation round to
                    // nearest.
                    v = std::clamp(v + 0.5f, 0.0f, 65535.0f);
                    out[(2 * static_cast<std::size_t>(y) + p) * stride + 2 * x + q] =
                        static_cast<u16>(v);
                }
        }
}

}  // namespace

void warp_bayer_by_flow(const u16 *frame, std::int32_t width, std::int32_t height, const float *fx,
                        const float *fy, u16 *out) {
    const std::int32_t hw = width / 2, hh = height / 2;
    // What lies outside whole cells (an odd last row or column) stays as it is.
    if (width % 2)
        for (std::int32_t y = 0; y < height; ++y)
            out[static_cast<std::size_t>(y) * width + width - 1] =
                frame[static_cast<std::size_t>(y) * width + width - 1];
    if (height % 2)
        std::copy_n(frame + static_cast<std::size_t>(height - 1) * width, width,
                    out + static_cast<std::size_t>(height - 1) * width);
    // Without a whole cell the clamps above would have an upper bound below zero.
    if (hw < 1 || hh < 1) return;
    // Bands write separate rows of out, so they need no locking; 40 cell rows give three bands,
    // the last of 8.
    tbb::parallel_for(0, (hh + 15) / 16, [&](std::int32_t band) {
        warp_rows(frame, width, hw, hh, fx, fy, out, band * 16, std::min(hh, band * 16 + 16));
    });
}

void ml_window_sources(std::int32_t count, std::int32_t centre,
                       std::int32_t sources[MlWindowAligner::kFrames]) {
    // The four frames nearest the centre within the clip, the nearer two
    // beside it (slots 1 and 3), the farther two outside them: in the middle
    // of a clip the window in time order, at its ends the frames further in
    // (aligned, they serve as well, where a repeated end frame would add
    // nothing the centre does not hold).
    std::fill(sources, sources + MlWindowAligner::kFrames, centre);
    constexpr int kSlotByNearness[MlWindowAligner::kFrames - 1] = {1, 3, 0, 4};
    int found = 0;
    // For centre 0 of ten frames, frames 1, 2, 3, 4 go to slots 1, 3, 0, 4, giving {3, 1, 0, 2,
    // 4}. Trying the earlier frame first at each distance is what puts mid-clip windows in time
    // order.
    for (std::int32_t d = 1; found < MlWindowAligner::kFrames - 1 && d < count; ++d)
        for (const std::int32_t k : {centre - d, centre + d})
            if (found < MlWindowAligner::kFrames - 1 && k >= 0 && k < count)
                sources[kSlotByNearness[found++]] = k;
}

MlWindowAligner::MlWindowAligner(std::int32_t width, std::int32_t height)
    : width_(width), height_(height) {
    const std::size_t cells =
        static_cast<std::size_t>(width / 2) * static_cast<std::size_t>(height / 2);
    const std::size_t samples = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (int k = 0; k < kFrames; ++k) {
        if (k == kCentre) continue;
        fx_[k].assign(cells, 0.0f);
        fy_[k].assign(cells, 0.0f);
        aligned_[k].assign(samples, 0);
    }
}

u16 **MlWindowAligner::align(u16 *const *frames, const u16 *const *guides, std::int32_t count,
                             std::int32_t centre) {
    const std::int32_t hw = width_ / 2, hh = height_ / 2;
    std::int32_t index[kFrames];
    ml_window_sources(count, centre, index);
    u16 *source[kFrames];
    const u16 *images[kFrames];
    for (int k = 0; k < kFrames; ++k) {
        source[k] = frames[index[k]];
        images[k] = guides[index[k]];
    }
    // A slot that holds the centre (a clip shorter than the window) is the
    // centre as it is.
    float *fx[kFrames] = {}, *fy[kFrames] = {};
    // Frames are compared by pointer, after the sources are resolved.
    for (int k = 0; k < kFrames; ++k)
        if (k != kCentre && source[k] != source[kCentre]) {
            fx[k] = fx_[k].data();
            fy[k] = fy_[k].data();
        }
    window_optical_flow(images[kCentre], images, kFrames, kCentre, hw, hh, fx, fy);
    tbb::parallel_for(0, kFrames, [&](int k) {
        if (fx[k]) warp_bayer_by_flow(source[k], width_, height_, fx[k], fy[k], aligned_[k].data());
        window_[k] = fx[k] ? aligned_[k].data() : source[kCentre];
    });
    // Slots that were not warped point at the caller's own centre frame, so it must outlive the
    // use of the window, and writing through such a slot changes it.
    return window_;
}
