/*
 * Checks that a frame rate given as a decimal becomes an exact fraction, and that zero, negative,
 * non-finite and huge rates are refused.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/formats/io/frame_rate.h"

TEST(FrameRate, ExactFractions) {
    // Rounded NTSC rates must reach the exact fraction: 24000 / 1001 is 23.97602..., yet 23.976
    // has to give it too, even as a float whose error is larger.
    struct Case {
        double fps;
        int num, den;
    } cases[] = {{23.976, 24000, 1001},
                 {23.976f, 24000, 1001},
                 {29.97, 30000, 1001},
                 {59.94, 60000, 1001},
                 {24000.0 / 1001, 24000, 1001},
                 {24, 24, 1},
                 {25, 25, 1},
                 {30, 30, 1},
                 {50, 50, 1},
                 {60, 60, 1},
                 {12.5, 25, 2},
                 {119.88, 120000, 1001},
                 {1, 1, 1},
                 {0.5, 1, 2}};
    for (const Case &c : cases) {
        int n = 0, d = 0;
        ASSERT_TRUE(frame_rate_rational(c.fps, &n, &d)) << c.fps;
        EXPECT_EQ(n, c.num) << c.fps;
        EXPECT_EQ(d, c.den) << c.fps;
    }
    int n, d;
    for (double bad : {0.0, -24.0, double(NAN), double(INFINITY), 1e9})
        EXPECT_FALSE(frame_rate_rational(bad, &n, &d));
}
