/*
 * Checks which frames collect_training_patches turns into submitted patches, and where those
 * patches are cut. The fixture installs a bridge whose submit hook copies each patch into the
 * shared g_submitted list, which the tests inspect after calling the collector. The list is
 * emptied only in SetUp, so submissions add up across the calls of one test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/denoise/bridge.h"
#include "core/denoise/training_patches.h"

namespace {

using Frame = std::vector<u16>;

struct Submitted {
    int x, y, fw, fh, frame;
    std::string camera;
    Frame noisy, denoised;
};
std::vector<Submitted> g_submitted;

void record_patch(const u16 *noisy, const u16 *denoised, std::int32_t pw, std::int32_t ph,
                  std::int32_t fw, std::int32_t fh, std::int32_t x, std::int32_t y,
                  std::int32_t frame, const char *camera, std::int32_t, float, float) {
    // Copies pw * ph contiguous samples, so the record doesn't depend on the caller's buffers
    // afterwards. A null camera becomes "" because std::string can't be built from null.
    g_submitted.push_back({x, y, fw, fh, frame, camera ? camera : "", Frame(noisy, noisy + pw * ph),
                           Frame(denoised, denoised + pw * ph)});
}

class TrainingPatches : public testing::Test {
  protected:
    void SetUp() override {
        PlatformBridge b = bridge_defaults();
        b.training_submit_patch = record_patch;
        bridge_install(b);
        g_submitted.clear();
        std::srand(7);
    }
    // Puts the default bridge back so record_patch doesn't stay installed after the test.
    void TearDown() override { bridge_install(bridge_defaults()); }
};

// The same arguments give the same frame; another offset shifts the pattern, giving a
// noisy/denoised pair that differs.
Frame textured(int w, int h, int base, int offset = 0) {
    Frame f(static_cast<std::size_t>(w) * h);
    for (int i = 0; i < w * h; ++i) f[i] = static_cast<u16>(base + ((i * 37 + offset) % 997));
    return f;
}

TEST_F(TrainingPatches, SmallestFrameTakesEvenPositionsAndCopiesThePatches) {
    const int W = 260, H = 260;
    const Frame noisy = textured(W, H, 20000), den = textured(W, H, 20000, 5);
    for (int i = 0; i < 20; ++i)
        collect_training_patches(noisy.data(), den.data(), W, H, 3, "Cam", 800, 10.0f, 0.5f);
    // Two patches per call: 20 calls give 40.
    ASSERT_EQ(g_submitted.size(), 40u);
    for (const Submitted &s : g_submitted) {
        // 260 - 256 leaves 4 spare samples; of the even origins, 0 and 2 are accepted, 4 is not.
        EXPECT_TRUE(s.x == 0 || s.x == 2);
        EXPECT_TRUE(s.y == 0 || s.y == 2);
        EXPECT_EQ(s.fw, W);
        EXPECT_EQ(s.frame, 3);
        EXPECT_EQ(s.camera, "Cam");
        // Samples rows 0, 85, 170 and 255, so first and last are covered; 512 bytes is one row of
        // 256 u16.
        for (int r = 0; r < 256; r += 85)
            EXPECT_EQ(
                0, std::memcmp(s.noisy.data() + r * 256, noisy.data() + (s.y + r) * W + s.x, 512));
    }
}

TEST_F(TrainingPatches, DropsUntouchedDarkAndSmallFrames) {
    const int W = 300, H = 280;
    const Frame noisy = textured(W, H, 20000);
    collect_training_patches(noisy.data(), noisy.data(), W, H, 0, "", 0, 0, 0);  // untouched
    const Frame dark = textured(W, H, 0), dark2 = textured(W, H, 0, 3);          // mean ~500
    // One level apart, so the pair isn't identical and the untouched case doesn't apply.
    Frame darker(dark.size(), 300), darker2(dark.size(), 301);
    collect_training_patches(darker.data(), darker2.data(), W, H, 0, "", 0, 0, 0);  // flat and dark
    // Width 259 is one below the 260 accepted above.
    const Frame small = textured(259, 300, 20000), small2 = textured(259, 300, 20000, 1);
    collect_training_patches(small.data(), small2.data(), 259, 300, 0, "", 0, 0, 0);
    EXPECT_TRUE(g_submitted.empty());
    // Clipped: more than 1 % of the samples at 65456.
    Frame clipped = textured(W, H, 20000), den = textured(W, H, 20000, 9);
    // Every 50th sample is 2 %, or 1680 of 84000.
    for (std::size_t i = 0; i < clipped.size(); i += 50) clipped[i] = 65456;
    collect_training_patches(clipped.data(), den.data(), W, H, 0, "", 0, 0, 0);
    EXPECT_TRUE(g_submitted.empty());
}

}  // namespace
