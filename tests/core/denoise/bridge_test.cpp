/*
 * Checks the table of platform hooks the denoiser calls through, and the texts of its result
 * codes. bridge_install sets a table that outlives the test, so the first test installs the
 * defaults itself and the second puts them back before it ends. The message test depends on
 * neither.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/denoise/bridge.h"
#include "core/denoise/denoise.h"

namespace {
bool yes() {
    return true;
}
}  // namespace

TEST(Bridge, DefaultsAreTheAbsentAccelerators) {
    bridge_install(bridge_defaults());
    EXPECT_FALSE(metal_tf_available());
    EXPECT_FALSE(ml_denoise_available());
    EXPECT_FALSE(mps_postfilter_available());
    EXPECT_FALSE(postfilter_available());
    EXPECT_FALSE(training_consent_enabled());
    metal_tf_ensure_ring(4, 16, 16);
    EXPECT_EQ(metal_tf_ring_frame(0), nullptr);
    EXPECT_EQ(metal_tf_ring_denoised(0), nullptr);
    EXPECT_EQ(prores444_open("/tmp/x.mov", 16, 16, 24.0f), -1);

    std::vector<u16> a(64, 1), b(64, 2), c(64, 3), out(64, 0);
    u16 *frames[3] = {a.data(), b.data(), c.data()};
    // The default copies one input frame, the one at the index after the frame count: index 1 of 3
    // gives b, all 2. The filter call below takes index 2 and gives c, all 3.
    ml_denoise_frames(out.data(), frames, 3, 1, 8, 8, 10.0f);
    EXPECT_EQ(out, b);
    std::fill(out.begin(), out.end(), 0);
    metal_tf_filter_frame(out.data(), frames, nullptr, nullptr, 3, 2, 8, 8, nullptr);
    EXPECT_EQ(out, c);
    training_submit_patch(a.data(), b.data(), 8, 8, 8, 8, 0, 0, 0, nullptr, 0, 0, 0);
}

TEST(Bridge, InstalledFakesAreCalledAndHolesKeepDefaults) {
    // The braces set every hook to null, and one is then filled in. The others must answer as the
    // defaults do.
    PlatformBridge t{};
    t.metal_tf_available = yes;
    bridge_install(t);
    EXPECT_TRUE(metal_tf_available());
    EXPECT_FALSE(ml_denoise_available());
    EXPECT_EQ(metal_tf_ring_frame(0), nullptr);
    bridge_install(bridge_defaults());
    EXPECT_FALSE(metal_tf_available());
}

TEST(DenoiseResult, Messages) {
    char buf[64];
    EXPECT_STREQ(denoise_result_message(DENOISE_ERR_INPUT, buf, sizeof buf),
                 "Could not open input file.");
    EXPECT_STREQ(denoise_result_message(DENOISE_ERR_OUTPUT, buf, sizeof buf),
                 "Could not create output file.");
    EXPECT_STREQ(denoise_result_message(DENOISE_ERR_ALLOC, buf, sizeof buf), "Out of memory.");
    EXPECT_STREQ(denoise_result_message(DENOISE_ERR_WRITE, buf, sizeof buf),
                 "Encoding error during processing.");
    EXPECT_STREQ(denoise_result_message(DENOISE_CANCELLED, buf, sizeof buf), "Cancelled.");
    EXPECT_STREQ(denoise_result_message(-9, buf, sizeof buf), "Unknown error (-9).");
}
