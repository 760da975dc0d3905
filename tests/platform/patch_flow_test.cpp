/*
 * Measures estimated motion against motion the tests impose themselves. make_pair draws one
 * analytic texture twice, the second time displaced, flow_of prepares the reference and runs the
 * flow to the target, and mean_error compares the result with the imposed motion. The FlowSelect
 * tests skip the flow: they fill the vectors by hand, damaged or rounded, and let
 * select_global_motion replace them in place. Nothing here draws on a random source that varies
 * between runs, so a failure repeats with the same input.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/flow/flow_select.h"
#include "platform/flow/patch_flow.h"

namespace {

// A smooth texture defined everywhere, so a moved copy is exact at any
// sub-pixel offset: the motion we made is the oracle.
float texture(float x, float y) {
    // The amplitudes add up to 90, so values stay within 38 to 218; times 100 they still fit the
    // 16-bit samples used further down.
    return 128.0f + 40.0f * std::sin(0.31f * x + 0.17f * y) +
           30.0f * std::sin(0.23f * y - 0.11f * x + 1.0f) +
           20.0f * std::cos(0.47f * x) * std::sin(0.39f * y + 0.5f);
}

struct Pair {
    int w, h;
    std::vector<float> ref, target;
};

// The target shows the reference point (x, y) at (x, y) + motion(x, y).
// For a smooth motion the target is sampled at y - motion(y), close enough
// to the inverse map for the tolerances below.
Pair make_pair(int w, int h, const std::function<void(float, float, float *, float *)> &motion) {
    Pair p{w, h, std::vector<float>(static_cast<std::size_t>(w) * h), {}};
    // Only gives the target its size; the loop overwrites every sample of both images.
    p.target = p.ref;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float mx, my;
            motion(static_cast<float>(x), static_cast<float>(y), &mx, &my);
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            p.ref[i] = texture(static_cast<float>(x), static_cast<float>(y));
            // With motion (1.35, -0.6), target sample (10, 10) shows the texture at (8.65, 10.6),
            // so content moves by plus the motion.
            p.target[i] = texture(x - mx, y - my);
        }
    return p;
}

// Mean end-point error over the interior (a margin away from the borders
// the motion uncovers).
double mean_error(const Pair &p, const std::vector<float> &fx, const std::vector<float> &fy,
                  const std::function<void(float, float, float *, float *)> &motion) {
    double err = 0;
    int n = 0;
    // The margin of 12 exceeds the largest motion used, 11.5, so a measured point still lands
    // inside the target. Both sides must be longer than 24, or n stays 0 and the mean is not a
    // number.
    for (int y = 12; y < p.h - 12; ++y)
        for (int x = 12; x < p.w - 12; ++x) {
            float mx, my;
            motion(static_cast<float>(x), static_cast<float>(y), &mx, &my);
            const std::size_t i = static_cast<std::size_t>(y) * p.w + x;
            err += std::hypot(fx[i] - mx, fy[i] - my);
            ++n;
        }
    return err / n;
}

// Starts both planes at 99, so samples the flow leaves unwritten show up as a huge error. A null
// reference is recorded as a failure with EXPECT, as ASSERT needs a function returning void, and
// the 99s are returned.
std::vector<float> flow_of(const Pair &p, std::vector<float> *fy) {
    auto ref = patch_flow::flow_reference(p.ref.data(), p.w, p.h);
    EXPECT_NE(ref, nullptr);
    std::vector<float> fx(p.ref.size(), 99.0f);
    fy->assign(p.ref.size(), 99.0f);
    if (ref) patch_flow::flow_to(*ref, p.target.data(), fx.data(), fy->data());
    return fx;
}

TEST(PatchFlow, RecoversKnownMotions) {
    const struct {
        const char *name;
        std::function<void(float, float, float *, float *)> motion;
        // In samples. The warp's is widest because its target is sampled with the forward motion
        // instead of the inverse, which alone is off by up to about 0.04 in x (2 sin times a slope
        // of 0.039 cos).
        double tolerance;
    } cases[] = {
        {"sub-pixel translation",
         [](float, float, float *mx, float *my) {
             *mx = 1.35f;
             *my = -0.6f;
         },
         0.05},
        {"large translation",
         [](float, float, float *mx, float *my) {
             *mx = -11.5f;
             *my = 4.25f;
         },
         0.1},
        {"smooth warp",
         [](float x, float y, float *mx, float *my) {
             *mx = 2.0f * std::sin(x * 6.2832f / 320.0f);
             *my = 1.5f * std::cos(y * 6.2832f / 200.0f);
         },
         0.15},
    };
    for (const auto &c : cases) {
        const Pair p = make_pair(320, 200, c.motion);
        std::vector<float> fy;
        const std::vector<float> fx = flow_of(p, &fy);
        EXPECT_LE(mean_error(p, fx, fy, c.motion), c.tolerance) << c.name;
    }
}

TEST(PatchFlow, SmallAndFlatImagesGiveFiniteFlow) {
    // 16 is the shortest side that still gets a reference, as the 15-sample cases at the end show.
    // Flat images have no gradient to follow, so their vectors must settle at zero rather than at
    // a division by nothing.
    const struct {
        int w, h;
        bool flat;
    } cases[] = {{16, 16, false}, {17, 40, false}, {40, 16, false}, {64, 48, true}, {16, 16, true}};
    for (const auto &c : cases) {
        Pair p = make_pair(c.w, c.h, [](float, float, float *mx, float *my) {
            *mx = 0.5f;
            *my = 0.25f;
        });
        if (c.flat) {
            std::fill(p.ref.begin(), p.ref.end(), 90.0f);
            std::fill(p.target.begin(), p.target.end(), 90.0f);
        }
        std::vector<float> fy;
        const std::vector<float> fx = flow_of(p, &fy);
        for (std::size_t i = 0; i < fx.size(); ++i) {
            ASSERT_TRUE(std::isfinite(fx[i]) && std::isfinite(fy[i]))
                << c.w << "x" << c.h << " at " << i;
            if (c.flat) {
                ASSERT_EQ(fx[i], 0.0f) << c.w << "x" << c.h;
            }
        }
    }
    const std::vector<float> tiny(15 * 40, 1.0f);
    EXPECT_EQ(patch_flow::flow_reference(tiny.data(), 15, 40), nullptr);
    EXPECT_EQ(patch_flow::flow_reference(tiny.data(), 40, 15), nullptr);
}

TEST(PatchFlow, SameResultOnAnyNumberOfThreads) {
    const Pair p = make_pair(480, 270, [](float x, float y, float *mx, float *my) {
        *mx = 3.0f + 2.0f * std::sin(x / 50.0f);
        *my = -1.0f + std::cos(y / 40.0f);
    });
    std::vector<float> fy1, fy8, fx1, fx8;
    // An arena caps how many threads may join the work started inside it, and execute returns only
    // once the lambda is done. The results are compared exactly, so even a float sum taken in
    // another order would fail.
    tbb::task_arena one(1), eight(8);
    one.execute([&] { fx1 = flow_of(p, &fy1); });
    eight.execute([&] { fx8 = flow_of(p, &fy8); });
    EXPECT_EQ(fx1, fx8);
    EXPECT_EQ(fy1, fy8);
}

// A block whose vectors are not numbers, infinite or far off the image
// samples the target inside it, and takes the camera's fitted motion.
TEST(FlowSelect, VectorsOffTheImageOrNotNumbersTakeTheFittedMotion) {
    const int w = 64, h = 64;
    // Maps each 16-bit code to the target's scale, so code 12800 reads as 128. With 65536 entries
    // every possible sample is a valid index.
    std::vector<float> curve(65536);
    for (std::size_t i = 0; i < curve.size(); ++i) curve[i] = static_cast<float>(i) / 100.0f;
    std::vector<std::uint16_t> ref(static_cast<std::size_t>(w) * h);
    std::vector<float> target(ref.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            ref[i] = static_cast<std::uint16_t>(std::lround(100.0f * texture(x, y)));
            target[i] = texture(x - 1.0f, y - 0.5f);
        }
    std::vector<float> fx(ref.size(), 1.0f), fy(ref.size(), 0.5f);
    const float bad[] = {NAN, INFINITY, -INFINITY, 1e30f};
    for (int k = 0; k < 4; ++k) {
        // The bad values sit on the diagonal at (8, 8), (24, 24), (40, 40) and (56, 56). The y
        // component is spoiled one sample to the right and in reverse order, so each damaged
        // vector keeps one good component.
        const std::size_t i = static_cast<std::size_t>(8 + 16 * k) * w + 8 + 16 * k;
        fx[i] = bad[k];
        fy[i + 1] = bad[3 - k];
    }
    patch_flow::select_global_motion(ref.data(), curve.data(), target.data(), w, h, fx.data(),
                                     fy.data());
    for (std::size_t i = 0; i < fx.size(); ++i) {
        // A NaN left behind fails as well, since no comparison with it holds.
        ASSERT_NEAR(fx[i], 1.0f, 0.05f) << i;
        ASSERT_NEAR(fy[i], 0.5f, 0.05f) << i;
    }
}

// The patch flow leans towards whole samples; the camera's motion taken from
// it is refined on the images, so a fractional pan, or a turn and zoom, comes
// out to a small fraction of a sample even from vectors rounded to whole ones
// and under noise.
TEST(FlowSelect, FittedMotionIsRefinedOnTheImages) {
    struct Case {
        const char *name;
        std::function<void(float, float, float *, float *)> motion;
    } cases[] = {
        {"fractional pan",
         [](float, float, float *mx, float *my) {
             *mx = 1.3f;
             *my = -0.6f;
         }},
        {"turn and zoom",
         [](float x, float y, float *mx, float *my) {
             *mx = 0.4f + 0.006f * (x - 80.0f) - 0.004f * (y - 60.0f);
             *my = -0.3f + 0.004f * (x - 80.0f) + 0.006f * (y - 60.0f);
         }},
    };
    const int w = 160, h = 120;
    std::vector<float> curve(65536);
    for (std::size_t i = 0; i < curve.size(); ++i) curve[i] = static_cast<float>(i) / 100.0f;
    for (const Case &c : cases) {
        std::vector<std::uint16_t> ref(static_cast<std::size_t>(w) * h);
        std::vector<float> target(ref.size()), fx(ref.size()), fy(ref.size());
        // Restarted for each motion, so both cases see the same noise sequence.
        std::uint32_t seed = 7;
        const auto noise = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits convert to float exactly and give a value in [-1, 1). The low bits
            // are dropped because they repeat quickly in a generator of this kind.
            return (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 2.0f;
        };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * w + x;
                float mx, my;
                // The turn and zoom moves (80, 60) by (0.4, -0.3) but (0, 0) by (0.16, -0.98), so
                // no single shift can fit it.
                c.motion(static_cast<float>(x), static_cast<float>(y), &mx, &my);
                ref[i] =
                    static_cast<std::uint16_t>(std::lround(100.0f * (texture(x, y) + noise())));
                target[i] = texture(x - mx, y - my) + noise();
                // The pan (1.3, -0.6) becomes (1, -1), an error of 0.5 and ten times what is
                // allowed after refinement.
                fx[i] = std::round(mx);
                fy[i] = std::round(my);
            }
        patch_flow::select_global_motion(ref.data(), curve.data(), target.data(), w, h, fx.data(),
                                         fy.data());
        // mean_error reads only the size of the pair, so the images can stay empty.
        Pair p{w, h, {}, {}};
        EXPECT_LE(mean_error(p, fx, fy, c.motion), 0.05) << c.name;
    }
}

}  // namespace
