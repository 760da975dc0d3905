#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "core/denoise/ml_align.h"
#include "core/denoise/motion.h"
#include "tests/fixtures/flow_guides.h"
#include "tests/fixtures/synthetic_scene.h"

namespace {

// A smooth picture per colour plane, its cells moved by (sx, sy).
std::vector<u16> shifted_bayer(int width, int height, float sx, float sy) {
    std::vector<u16> f(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float cx = static_cast<float>(x / 2) - sx, cy = static_cast<float>(y / 2) - sy;
            const float phase = static_cast<float>(2 * (y % 2) + x % 2);
            f[static_cast<std::size_t>(y) * width + x] =
                static_cast<u16>(std::lround(30000.0f + 9000.0f * std::sin(0.23f * cx + phase) *
                                                            std::cos(0.19f * cy - 0.5f * phase)));
        }
    return f;
}

// A neighbour moved by a known shift comes back onto the centre where the
// flow says it went, by whole and fractional cells alike.
TEST(MlAlign, WarpUndoesKnownShifts) {
    const int w = 96, h = 64, hw = w / 2, hh = h / 2;
    const std::vector<u16> centre = shifted_bayer(w, h, 0, 0);
    struct Case {
        float sx, sy;
    };
    for (const Case c :
         {Case{0.5f, 0.0f}, Case{1.25f, -0.75f}, Case{3.0f, 2.0f}, Case{-2.6f, 0.4f}}) {
        const std::vector<u16> other = shifted_bayer(w, h, c.sx, c.sy);
        const std::vector<float> fx(static_cast<std::size_t>(hw) * hh, c.sx),
            fy(static_cast<std::size_t>(hw) * hh, c.sy);
        std::vector<u16> out(other.size());
        warp_bayer_by_flow(other.data(), w, h, fx.data(), fy.data(), out.data());
        int worst = 0;
        for (int y = 10; y < h - 10; ++y)
            for (int x = 10; x < w - 10; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * w + x;
                worst = std::max(worst, std::abs(int(out[i]) - int(centre[i])));
            }
        EXPECT_LT(worst, 60) << "shift " << c.sx << ", " << c.sy;
    }
}

// A flow that is not a number or leaves the frame moves nothing, and samples
// outside whole cells (an odd last row and column) are the frame's own.
TEST(MlAlign, UnusableFlowAndOddEdgesKeepTheFrame) {
    const int w = 41, h = 27, hw = w / 2, hh = h / 2;
    const std::vector<u16> frame = shifted_bayer(w, h, 0.3f, 0.7f);
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), 1e6f, -50.0f}) {
        const std::vector<float> fx(static_cast<std::size_t>(hw) * hh, bad),
            fy(static_cast<std::size_t>(hw) * hh, 0.0f);
        std::vector<u16> out(frame.size(), 0);
        warp_bayer_by_flow(frame.data(), w, h, fx.data(), fy.data(), out.data());
        EXPECT_EQ(out, frame) << "flow " << bad;
    }
}

// The window takes the frames around the centre in time order, and at the
// clip's ends the nearest frames further in, so that no slot repeats a
// frame; a clip shorter than the window fills its slots with the centre.
TEST(MlAlign, WindowSlotsTakeTheNearestFramesOfTheClip) {
    struct Case {
        int count, centre;
        std::array<int, MlWindowAligner::kFrames> sources;
    };
    for (const Case &c :
         {Case{9, 4, {2, 3, 4, 5, 6}}, Case{9, 0, {3, 1, 0, 2, 4}}, Case{9, 1, {3, 0, 1, 2, 4}},
          Case{9, 8, {5, 7, 8, 6, 4}}, Case{9, 7, {5, 6, 7, 8, 4}}, Case{3, 1, {1, 0, 1, 2, 1}},
          Case{2, 1, {1, 0, 1, 1, 1}}, Case{1, 0, {0, 0, 0, 0, 0}}}) {
        std::array<int, MlWindowAligner::kFrames> got{};
        ml_window_sources(c.count, c.centre, got.data());
        EXPECT_EQ(got, c.sources) << c.count << " frames, centre " << c.centre;
    }
}

// On a panning clip the aligned neighbours sit where the centre is, far
// closer than the raw ones (a flow read the wrong way round would move them
// further off), at the clip's ends as in its middle. The scene's hard edges
// keep a tenth of a cell's flow error visible.
TEST(MlAlign, WindowNeighboursLandOnTheCentre) {
    testkit::SceneParams sp;
    sp.width = 256;
    sp.height = 192;
    sp.frames = 7;
    sp.motion = testkit::Motion::Pan;
    sp.pan_dx = 2.6f;
    sp.pan_dy = -1.2f;
    const testkit::SceneClip clip = testkit::make_scene(sp);
    testkit::GuidedFrames guided(clip.clean, sp.width, sp.height);
    const std::vector<u16 *> &frames = guided.frames;
    MlWindowAligner aligner(sp.width, sp.height);
    const auto error = [&](const u16 *a, const u16 *b) {
        double sum = 0;
        int n = 0;
        for (int y = 24; y < sp.height - 24; ++y)
            for (int x = 24; x < sp.width - 24; ++x, ++n) {
                const std::size_t i = static_cast<std::size_t>(y) * sp.width + x;
                sum += std::fabs(double(a[i]) - double(b[i]));
            }
        return sum / n;
    };
    for (const int centre : {3, 0, 6}) {
        u16 **window = aligner.align(frames.data(), guided.guide_list.data(), 7, centre);
        std::int32_t sources[MlWindowAligner::kFrames];
        ml_window_sources(7, centre, sources);
        EXPECT_EQ(window[MlWindowAligner::kCentre], frames[centre]);
        for (int k = 0; k < MlWindowAligner::kFrames; ++k) {
            if (k == MlWindowAligner::kCentre) continue;
            const double raw = error(frames[sources[k]], frames[centre]);
            const double aligned = error(window[k], frames[centre]);
            EXPECT_LT(aligned, raw / 2.5) << "centre " << centre << ", slot " << k << ": raw "
                                          << raw << ", aligned " << aligned;
        }
    }
}

}  // namespace
