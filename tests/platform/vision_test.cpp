#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <thread>
#include <vector>

#include "core/denoise/motion.h"
#include "platform/vision.h"
#include "tests/fixtures/synthetic_scene.h"

namespace {

struct Halves {
    int hw, hh;
    std::vector<u16> a, b;
};

Halves halves_of(const testkit::SceneClip &clip, int f0, int f1) {
    Halves h{clip.width() / 2, clip.height() / 2, {}, {}};
    h.a.resize(static_cast<std::size_t>(h.hw) * h.hh);
    h.b.resize(h.a.size());
    bin_green_half(clip.noisy[f0].data(), clip.width(), clip.height(), h.a.data());
    bin_green_half(clip.noisy[f1].data(), clip.width(), clip.height(), h.b.data());
    return h;
}

testkit::SceneParams scene(testkit::Motion m) {
    testkit::SceneParams sp;
    sp.width = 320;
    sp.height = 192;
    sp.frames = 2;
    sp.motion = m;
    sp.pan_dx = 3.0f;   // 1.5 half-resolution pixels
    sp.pan_dy = -2.0f;  // -1.0
    sp.read_sigma = 150.0f;
    sp.shot_gain = 1.0f;
    return sp;
}

TEST(VisionOpticalFlow, RecoversAGlobalShiftWithSignAndUnits) {
    const testkit::SceneClip clip = testkit::make_scene(scene(testkit::Motion::Pan));
    Halves h = halves_of(clip, 0, 1);
    std::vector<float> fx(h.a.size(), 9.0f), fy(h.a.size(), 9.0f);
    ASSERT_EQ(vision_optical_flow(h.a.data(), h.b.data(), h.hw, h.hh, fx.data(), fy.data()), 0);
    std::vector<float> tx, ty;
    clip.true_flow(0, 1, &tx, &ty);
    // The textured quarter on the left, away from the borders the pan uncovers.
    double err = 0;
    int n = 0;
    for (int y = 8; y < h.hh - 8; ++y)
        for (int x = 8; x < h.hw / 4; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * h.hw + x;
            err += std::hypot(fx[i] - tx[i], fy[i] - ty[i]);
            ++n;
        }
    EXPECT_LE(err / n, 0.2);
    EXPECT_FLOAT_EQ(tx[0], 1.5f);
    EXPECT_FLOAT_EQ(ty[0], -1.0f);

    // The flow's memory is kept between pairs, but the last pair's flow must
    // not become the next one's start: another pair, then this one again.
    std::vector<float> ox(h.a.size()), oy(h.a.size()), rx(h.a.size()), ry(h.a.size());
    ASSERT_EQ(vision_optical_flow(h.b.data(), h.a.data(), h.hw, h.hh, ox.data(), oy.data()), 0);
    ASSERT_EQ(vision_optical_flow(h.a.data(), h.b.data(), h.hw, h.hh, rx.data(), ry.data()), 0);
    EXPECT_EQ(rx, fx);
    EXPECT_EQ(ry, fy);
}

TEST(VisionOpticalFlow, StillPairGivesLittleMotion) {
    testkit::SceneParams sp = scene(testkit::Motion::Still);
    const testkit::SceneClip clip = testkit::make_scene(sp);
    Halves h = halves_of(clip, 0, 1);
    std::vector<float> fx(h.a.size()), fy(h.a.size());
    ASSERT_EQ(vision_optical_flow(h.a.data(), h.b.data(), h.hw, h.hh, fx.data(), fy.data()), 0);
    // On the textured and edge content (the left half of the scene); on flat
    // areas the flow of pure noise is not defined.
    double mag = 0;
    int n = 0;
    for (int y = 0; y < h.hh; ++y)
        for (int x = 0; x < h.hw / 2; ++x, ++n)
            mag += std::hypot(fx[static_cast<std::size_t>(y) * h.hw + x],
                              fy[static_cast<std::size_t>(y) * h.hw + x]);
    EXPECT_LE(mag / n, 0.2);
}

TEST(VisionOpticalFlow, TooSmallImagesGiveZeroFlowAndFailure) {
    std::vector<u16> a(8 * 8, 1000), b(8 * 8, 1200);
    std::vector<float> fx(64, 5.0f), fy(64, 5.0f);
    EXPECT_EQ(vision_optical_flow(a.data(), b.data(), 8, 8, fx.data(), fy.data()), -1);
    EXPECT_EQ(fx, std::vector<float>(64, 0.0f));
    EXPECT_EQ(fy, std::vector<float>(64, 0.0f));
    EXPECT_EQ(vision_optical_flow(nullptr, b.data(), 8, 8, fx.data(), fy.data()), -1);
}

TEST(VisionOpticalFlow, FlatImagesGiveZeroFlow) {
    std::vector<u16> a(64 * 48, 3000), b(64 * 48, 3000);
    std::vector<float> fx(a.size(), 5.0f), fy(a.size(), 5.0f);
    EXPECT_EQ(vision_optical_flow(a.data(), b.data(), 64, 48, fx.data(), fy.data()), 0);
    for (float v : fx) ASSERT_FLOAT_EQ(v, 0.0f);
}

// The run's flow threads are counted by what a pair holds while it runs: its
// thread's working planes (kept for the thread's next pair) at 12 bytes per
// pixel and the prepared reference it shares at 8. A flow that came to hold
// more would let a 4K run's flows outgrow the memory they were given.
TEST(VisionOpticalFlow, APairHoldsNoMoreThanItsThreadsWereCountedFor) {
    const int w = 1024, h = 540;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::vector<u16> a(n), b(n);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double v = 20000 + 8000 * std::sin(x * 0.07) * std::cos(y * 0.05);
            a[static_cast<std::size_t>(y) * w + x] = static_cast<u16>(v + (x * 7 + y * 13) % 97);
            b[static_cast<std::size_t>(y) * w + x] =
                static_cast<u16>(v + 500 * std::sin(x * 0.011) + (x * 5 + y * 11) % 89);
        }
    std::vector<float> fx(n), fy(n);
    const auto heap = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    std::size_t before = 0, after = 0;
    // On a thread of its own, so what it keeps for its next pair is still
    // held when it is measured.
    std::thread pair([&] {
        before = heap();
        ASSERT_EQ(vision_optical_flow(a.data(), b.data(), w, h, fx.data(), fy.data()), 0);
        after = heap();
    });
    pair.join();
    if (before == 0) GTEST_SKIP() << "the allocator does not report its use here";
    EXPECT_LE(after > before ? after - before : 0, n * (12 + 8));
    EXPECT_GE(vision_flow_concurrency(w, h), 1);
}

}  // namespace
