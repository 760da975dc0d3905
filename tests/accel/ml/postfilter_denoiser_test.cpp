/*
 * Checks the second CNN post-filter against tiny plane models whose answers can be worked out by
 * hand. The filter helper builds a model that multiplies its input by w and adds bias, so weight 1
 * gives the input back and weight 0 gives a constant. The tests pass random frames through the
 * filter, often in place, and compare samples with the input or with a separately computed
 * expectation. A missing or failing model must leave the picture unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "accel/ml/postfilter_denoiser.h"
#include "platform/ml.h"
#include "tests/accel/ml/test_frames.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/onnx_builder.h"

namespace {

using Frame = std::vector<std::uint16_t>;

std::unique_ptr<PostFilterDenoiser> filter(float w, float bias) {
    auto net = MlNetwork::load_bytes(testkit::onnx_plane_model(w, bias));
    // EXPECT, because gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(net);
    return std::make_unique<PostFilterDenoiser>(std::move(net));
}

TEST(PostFilterDenoiser, WithoutModelTheFrameIsCopied) {
    const Frame src = noise_frame(10, 6, 1);
    Frame dst(src.size(), 0), same = src;
    postfilter_process_with(nullptr, dst.data(), src.data(), 10, 6);
    EXPECT_EQ(dst, src);
    // The same buffer as source and destination must work too.
    postfilter_process_with(nullptr, same.data(), same.data(), 10, 6);
    EXPECT_EQ(same, src);
}

TEST(PostFilterDenoiser, IdentityModelKeepsEverySampleWithinOneCode) {
    auto pf = filter(1.0f, 0.0f);
    // Planes of even and odd sides, a plane too small for a half-resolution
    // picture (2 x 2 frame), one of a single row of quads, and 4096 x 2160.
    const std::pair<int, int> sizes[] = {{16, 12}, {6, 10}, {14, 6}, {2, 2}, {4, 2}, {4096, 2160}};
    for (auto [w, h] : sizes) {
        Frame f = noise_frame(w, h, w + 7 * h);
        // Full scale must come back exactly: a result rounded past it would wrap to near 0 in 16
        // bits.
        f[0] = 65535;
        const Frame in = f;
        postfilter_process_with(pf.get(), f.data(), f.data(), w, h);
        for (std::size_t i = 0; i < f.size(); ++i)
            ASSERT_LE(std::abs(int(f[i]) - int(in[i])), 1) << w << "x" << h << " @" << i;
        EXPECT_EQ(f[0], 65535);
    }
}

TEST(PostFilterDenoiser, ConstantModelKeepsEachSamplesDetail) {
    // A model answering the constant c: each sample becomes c plus its own
    // difference from its 2 x 2 block mean, then 0.7 : 0.3 with its input.
    const int w = 12, h = 8, pw = w / 2, ph = h / 2;
    const Frame src = noise_frame(w, h, 5);
    for (float c : {0.3f, 1.5f, -0.2f}) {
        auto pf = filter(0.0f, c);
        Frame dst(src.size(), 0);
        ASSERT_TRUE(pf->process(dst.data(), src.data(), w, h));
        for (int phase = 0; phase < 4; ++phase) {
            // Phase 2 gives p = 1, q = 0: the plane of odd rows and even columns.
            const int p = phase >> 1, q = phase & 1;
            auto s = [&](int r, int col) {
                return src[(2 * r + p) * w + 2 * col + q] * (1.0f / 65535.0f);
            };
            for (int r = 0; r < ph; ++r)
                for (int col = 0; col < pw; ++col) {
                    // Rounds down to the block's first row and column: rows 2 and 3 both give 2.
                    // The 6 x 4 planes have even sides, so br + 1 and bc + 1 stay inside.
                    const int br = r / 2 * 2, bc = col / 2 * 2;
                    const float mean =
                        0.25f * (s(br, bc) + s(br, bc + 1) + s(br + 1, bc) + s(br + 1, bc + 1));
                    const float cc = std::clamp(c, 0.0f, 1.0f);
                    // With c = -0.2, cc is 0, so a sample at or below its block mean predicts 0
                    // and keeps 0.3 of its input: 20000 becomes 6000.
                    const float pred = std::clamp(s(r, col) - (mean - cc), 0.0f, 1.0f) * 65535.0f;
                    const float want =
                        0.7f * float(int(pred)) + 0.3f * float(src[(2 * r + p) * w + 2 * col + q]);
                    ASSERT_NEAR(dst[(2 * r + p) * w + 2 * col + q], want, 1.0f) << c;
                }
        }
    }
}

TEST(PostFilterDenoiser, FailedPredictionPassesThePlaneThrough) {
    // Output half the input's size, and an output named otherwise.
    std::vector<std::unique_ptr<PostFilterDenoiser>> broken;
    broken.push_back(std::make_unique<PostFilterDenoiser>(MlNetwork::load_bytes(
        testkit::onnx_plane_model_named("input", "output", 1.0f, 0.0f, true))));
    broken.push_back(std::make_unique<PostFilterDenoiser>(MlNetwork::load_bytes(
        testkit::onnx_plane_model_named("input", "denoised", 1.0f, 0.0f, false))));
    // Starts after both models are loaded, so only messages from processing count.
    testkit::LogCapture captured;
    for (auto &pf : broken) {
        Frame f = noise_frame(8, 8, 3);
        const Frame in = f;
        EXPECT_FALSE(pf->process(f.data(), f.data(), 8, 8));
        EXPECT_EQ(f, in);
    }
    const std::string err = captured.take();
    // One capture spans both filters and all their planes, so repeated failures may log one line
    // in total, not one each.
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
