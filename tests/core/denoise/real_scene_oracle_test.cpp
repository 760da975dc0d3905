// The real-material clips of the quality harness: frames rendered from the
// shipped photographs and video by ffmpeg's decode, and ground truth that
// holds against the clean frames themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "tests/fixtures/real_scene.h"

using namespace testkit;

namespace {

// Mean of the two greens of a half-resolution cell.
double green(const RealClip &c, int frame, int x, int y) {
    const std::uint16_t *f = c.clean[frame].data();
    const std::size_t w = c.width();
    return 0.5 * (f[2 * y * w + 2 * x + 1] + f[(2 * y + 1) * w + 2 * x]);
}

double bilinear_green(const RealClip &c, int frame, double x, double y) {
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const double ax = x - x0, ay = y - y0;
    return (1 - ay) * ((1 - ax) * green(c, frame, x0, y0) + ax * green(c, frame, x0 + 1, y0)) +
           ay * ((1 - ax) * green(c, frame, x0, y0 + 1) + ax * green(c, frame, x0 + 1, y0 + 1));
}

const RealClipSpec *spec_named(const std::string &name) {
    for (const RealClipSpec &s : real_clip_specs())
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace

// Frame `other` sampled where the true flow points reproduces the centre frame
// far better than the frame as it stands, under every kind of motion
// (handheld, forward, roll, parallax, ripples); the flow's valid mask leaves
// out what moved out of the picture or behind the front layer.
TEST(RealClip, TrueFlowAlignsTheCleanFrames) {
    for (const char *name : {"astronaut-1.5px", "aloe-20px", "aero3-forward-2%",
                             "leuvenB-roll-1deg", "parallax-1px-6px", "aero3-ripple-2px"}) {
        RealClipSpec spec = *spec_named(name);
        spec.max_width = 320;
        spec.max_height = 240;
        spec.frames = 6;
        RealClip clip;
        std::string why;
        if (!render_real_clip(spec, &clip, &why)) GTEST_SKIP() << why;
        ASSERT_EQ(clip.frames(), 6);
        ASSERT_TRUE(clip.has_flow());
        const int hw = clip.width() / 2, hh = clip.height() / 2;
        int outside = 0;  // (forward motion moves points out one way only)
        for (int other : {0, 5}) {
            std::vector<float> fx, fy;
            std::vector<std::uint8_t> valid;
            clip.true_flow(2, other, &fx, &fy, &valid);
            double aligned = 0, unaligned = 0;
            int n = 0;
            for (int y = 0; y < hh; ++y)
                for (int x = 0; x < hw; ++x) {
                    const std::size_t i = std::size_t(y) * hw + x;
                    const double qx = x + fx[i], qy = y + fy[i];
                    const bool inside = qx >= 0 && qy >= 0 && qx < hw - 1 && qy < hh - 1;
                    if (!valid[i]) {
                        ++outside;
                        continue;
                    }
                    if (!inside) continue;
                    const double g = green(clip, 2, x, y);
                    aligned += std::pow(bilinear_green(clip, other, qx, qy) - g, 2);
                    unaligned += std::pow(green(clip, other, x, y) - g, 2);
                    ++n;
                }
            ASSERT_GT(n, hw * hh / 2) << name;
            EXPECT_LT(aligned, 0.1 * unaligned) << name << " frame " << other;
        }
        EXPECT_GT(outside, 0) << name << ": the motion moves part of the picture out";
    }
}

// A still photograph stays put; the still-camera video keeps its size (2x
// down from the file) and marks the walkers as moving edges, not the whole
// picture.
TEST(RealClip, StillClipsAndTheirMovingEdges) {
    RealClip still;
    std::string why;
    RealClipSpec spec = *spec_named("aloe-still");
    spec.frames = 3;
    if (!render_real_clip(spec, &still, &why)) GTEST_SKIP() << why;
    EXPECT_EQ(still.clean[0], still.clean[2]);
    std::size_t marked = 0;
    for (std::uint8_t m : still.moving_edge_mask(1)) marked += m;
    EXPECT_EQ(marked, 0u);

    RealClip video;
    spec = *spec_named("vtest-walkers");
    spec.frames = 4;
    if (!render_real_clip(spec, &video, &why)) GTEST_SKIP() << why;
    EXPECT_EQ(video.width(), 384);
    EXPECT_EQ(video.height(), 288);
    EXPECT_FALSE(video.has_flow());
    marked = 0;
    for (std::uint8_t m : video.moving_edge_mask(1)) marked += m;
    EXPECT_GT(marked, 0u);
    EXPECT_LT(marked, video.clean[1].size() / 4);
}

// The noise follows the model: the spread of noisy - clean over samples of
// one clean level is the model's sigma there.
TEST(RealClip, NoiseFollowsTheModel) {
    RealClipSpec spec = *spec_named("aloe-still");
    spec.frames = 2;
    RealClip clip;
    std::string why;
    if (!render_real_clip(spec, &clip, &why)) GTEST_SKIP() << why;
    const NoiseLevel level{"test", 500.0f, 30.0f};
    add_noise(&clip, level);
    double sum = 0, model = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < clip.clean[0].size(); ++i) {
        const double d = double(clip.noisy[0][i]) - clip.clean[0][i];
        sum += d * d;
        model += std::pow(clip.sigma_at(clip.clean[0][i]), 2);
        ++n;
    }
    EXPECT_NEAR(std::sqrt(sum / n), std::sqrt(model / n), 0.02 * std::sqrt(model / n));
}

TEST(RealClip, MissingSourceIsRefusedWithItsName) {
    RealClipSpec spec;
    spec.name = "nowhere";
    spec.source = "/nonexistent/photo.jpg";
    RealClip clip;
    std::string why;
    EXPECT_FALSE(render_real_clip(spec, &clip, &why));
    EXPECT_NE(why.find("/nonexistent/photo.jpg"), std::string::npos);
}
