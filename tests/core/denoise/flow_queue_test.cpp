#include <gtest/gtest.h>

#include <vector>

#include "core/denoise/flow_queue.h"
#include "core/denoise/motion.h"
#include "platform/vision.h"
#include "tests/fixtures/synthetic_scene.h"

namespace {

struct Window {
    int hw = 0, hh = 0, count = 0;
    std::size_t n = 0;
    std::vector<std::vector<u16>> half;
    std::vector<const u16 *> images;
};

Window moving_window(int frames) {
    testkit::SceneParams sp;
    sp.width = 256;
    sp.height = 192;
    sp.frames = frames;
    sp.motion = testkit::Motion::MovingObject;
    const testkit::SceneClip clip = testkit::make_scene(sp);
    Window w;
    w.hw = sp.width / 2;
    w.hh = sp.height / 2;
    w.count = frames;
    w.n = static_cast<std::size_t>(w.hw) * w.hh;
    w.half.assign(frames, std::vector<u16>(w.n));
    for (int k = 0; k < frames; ++k) {
        bin_green_half(clip.noisy[k].data(), sp.width, sp.height, w.half[k].data());
        w.images.push_back(w.half[k].data());
    }
    return w;
}

struct Planes {
    std::vector<std::vector<float>> fx, fy;
    std::vector<float *> px, py;
    Planes(int count, std::size_t n, float fill) : fx(count, std::vector<float>(n, fill)), fy(fx) {
        for (int k = 0; k < count; ++k) {
            px.push_back(fx[k].data());
            py.push_back(fy[k].data());
        }
    }
};

// Two windows queued one after the other, with a single thread so the second
// is still queued when the first is waited for (or, queued ahead, is worked
// out first): each group's planes come out as the pair's flow alone, whatever
// runs beside them.
TEST(FlowQueue, GroupsWaitForTheirOwnPairsAndEqualEachPairAlone) {
    const Window w = moving_window(5);
    for (int threads : {1, 3})
        for (bool ahead : {false, true}) {
            Planes a(w.count, w.n, 7.0f), b(w.count, w.n, 7.0f);
            FlowQueue queue(w.hw, w.hh, threads);
            queue.submit(0, w.images[2], w.images.data(), w.count, 2, a.px.data(), a.py.data());
            queue.submit(1, w.images[3], w.images.data(), w.count, 3, b.px.data(), b.py.data(),
                         ahead);
            for (int group : ahead ? std::vector{1, 0} : std::vector{0, 1}) {
                queue.wait(group);
                const Planes &p = group == 0 ? a : b;
                const int centre = group == 0 ? 2 : 3;
                for (int k = 0; k < w.count; ++k) {
                    if (k == centre) {
                        EXPECT_EQ(p.fx[k], std::vector<float>(w.n, 7.0f)) << "centre untouched";
                        continue;
                    }
                    std::vector<float> ax(w.n), ay(w.n);
                    ASSERT_EQ(vision_optical_flow(w.images[centre], w.images[k], w.hw, w.hh,
                                                  ax.data(), ay.data()),
                              0);
                    EXPECT_EQ(ax, p.fx[k])
                        << "threads " << threads << " group " << group << " k " << k;
                    EXPECT_EQ(ay, p.fy[k])
                        << "threads " << threads << " group " << group << " k " << k;
                }
            }
            EXPECT_GT(queue.busy_seconds(), 0.0);
            queue.wait(7);  // a group never queued has nothing to wait for
        }
}

// A run that stops drops the flows not yet started: the queue's end returns
// without working through them, and the planes it dropped are left alone.
TEST(FlowQueue, EndingDropsQueuedPairs) {
    const Window w = moving_window(9);
    std::vector<Planes> banks;
    for (int g = 0; g < 6; ++g) banks.emplace_back(w.count, w.n, 7.0f);
    {
        FlowQueue queue(w.hw, w.hh, 1);
        for (int g = 0; g < 6; ++g)
            queue.submit(g, w.images[4], w.images.data(), w.count, 4, banks[g].px.data(),
                         banks[g].py.data());
    }
    EXPECT_EQ(banks[5].fx[8], std::vector<float>(w.n, 7.0f));
}

}  // namespace
