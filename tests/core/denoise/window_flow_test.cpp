#include <gtest/gtest.h>

#include <vector>

#include "core/denoise/motion.h"
#include "core/denoise/window_flow.h"
#include "platform/vision.h"
#include "tests/fixtures/synthetic_scene.h"

namespace {

// The window's pairs run side by side, each flow on its own threads; every
// pair must come out as it does alone, and a thread's earlier pairs must not
// leak into its later ones.
TEST(WindowOpticalFlow, PairsSideBySideEqualEachPairAlone) {
    testkit::SceneParams sp;
    sp.width = 384;
    sp.height = 256;
    sp.frames = 9;
    sp.motion = testkit::Motion::MovingObject;
    const testkit::SceneClip clip = testkit::make_scene(sp);
    const int hw = sp.width / 2, hh = sp.height / 2, count = sp.frames, centre = count / 2;
    const std::size_t n = static_cast<std::size_t>(hw) * hh;
    std::vector<std::vector<u16>> half(count, std::vector<u16>(n));
    std::vector<const u16 *> images;
    for (int k = 0; k < count; ++k) {
        bin_green_half(clip.noisy[k].data(), sp.width, sp.height, half[k].data());
        images.push_back(half[k].data());
    }
    std::vector<std::vector<float>> fx(count, std::vector<float>(n)), fy = fx;
    std::vector<float *> px, py;
    for (int k = 0; k < count; ++k) {
        px.push_back(fx[k].data());
        py.push_back(fy[k].data());
    }
    for (int round = 0; round < 2; ++round) {
        window_optical_flow(images[centre], images.data(), count, centre, hw, hh, px.data(),
                            py.data());
        for (int k = 0; k < count; ++k) {
            if (k == centre) continue;
            std::vector<float> ax(n), ay(n);
            ASSERT_EQ(vision_optical_flow(images[centre], images[k], hw, hh, ax.data(), ay.data()),
                      0);
            EXPECT_EQ(ax, fx[k]) << "position " << k << ", round " << round;
            EXPECT_EQ(ay, fy[k]) << "position " << k << ", round " << round;
        }
    }
}

}  // namespace
