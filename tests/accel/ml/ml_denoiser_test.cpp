/*
 * Checks the tiled network denoiser with small linear models whose output can be worked out by
 * hand: a weighted sum of five window frames, the noise level and a bias. Frames pass through a
 * five-slot window, are split into colour planes, run in overlapping tiles of 1024 samples and
 * blended back into 16-bit samples. Many output buffers start at a marker value, so a sample left
 * alone can be told from a written one. The failure tests rely on two outcomes: a failed
 * prediction still writes the centre frame, while a missing centre or a wrong plane count writes
 * nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "accel/ml/ml_denoiser.h"
#include "platform/ml.h"
#include "tests/accel/ml/test_frames.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/onnx_builder.h"

namespace {

using Frame = std::vector<std::uint16_t>;

// The six weights are the five window slots in order, then the noise level. A failed load is only
// recorded here and the test goes on with a null network, which makes denoiseFrames return false
// and hand back the centre frame.
std::unique_ptr<MLDenoiser> denoiser(const std::vector<float> &w, float bias = 0.0f) {
    auto net = MlNetwork::load_bytes(testkit::onnx_video_model(1024, w, bias));
    EXPECT_TRUE(net);
    return std::make_unique<MLDenoiser>(std::move(net));
}

// Weight 1 on slot 2, the middle of the window, and 0 on the noise level: the output is the centre
// frame whatever sigma is passed.
const std::vector<float> kCentre = {0, 0, 1, 0, 0, 0};

TEST(MLDenoiser, TileGeometry) {
    struct Case {
        std::int64_t side, padded;
        std::vector<std::int64_t> origins;
    } cases[] = {
        {1, 1024, {0}},
        {540, 1024, {0}},
        {895, 1024, {0}},
        {896, 1024, {0}},
        {897, 1792, {0, 768}},
        {960, 1792, {0, 768}},
        {1024, 1792, {0, 768}},
        {1080, 1792, {0, 768}},
        {1792, 1792, {0, 768}},
        {2048, 2688, {0, 896, 1664}},
        {3584, 3584, {0, 896, 1792, 2560}},
    };
    for (const Case &c : cases) {
        // The expected lengths are the next multiple of 896, but at least one whole tile: 896
        // stays at 1024, while 897 goes up to 2 * 896 = 1792.
        const std::int64_t padded = MLDenoiser::paddedLength(c.side);
        EXPECT_EQ(padded, c.padded) << c.side;
        // The last tile is pulled back to end on the padded length. For 2688 the third tile starts
        // at 2688 - 1024 = 1664 instead of 1792, so it overlaps its neighbour by 256 samples, not
        // 128.
        const auto origins = MLDenoiser::tileOrigins(padded, MLDenoiser::step);
        EXPECT_EQ(origins, c.origins) << c.side;
        // Every padded sample gets weight from some tile, the plane's first
        // and last samples included.
        std::vector<float> weight(static_cast<std::size_t>(padded), 0.0f);
        for (std::int64_t o : origins) {
            const auto t = MLDenoiser::taper(o, padded);
            for (std::int64_t i = 0; i < MLDenoiser::tileSize; ++i) weight[o + i] += t[i];
        }
        for (std::int64_t i = 0; i < padded; ++i) ASSERT_GT(weight[i], 0.0f) << c.side << " @" << i;
    }
    // An inner tile fades in and out by a raised cosine over the overlap.
    const auto t = MLDenoiser::taper(896, 2688);
    EXPECT_EQ(t[0], 0.0f);
    EXPECT_NEAR(t[64], 0.5f, 1e-6f);
    // A quarter of the way in, the weight is 0.5 - 0.5 * cos(pi / 4), about 0.146.
    EXPECT_NEAR(t[32], 0.5f - 0.5f * std::cos(3.1415925f * 32 / 128), 1e-7f);
    for (int i = 128; i <= 895; ++i) ASSERT_EQ(t[i], 1.0f);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(t[1023 - i], t[i]);
    // A tile side on the plane's border does not fade.
    EXPECT_EQ(MLDenoiser::taper(0, 2688)[0], 1.0f);
    EXPECT_EQ(MLDenoiser::taper(1664, 2688)[1023], 1.0f);
    // This tile ends at 1664 + 1024 = 2688, the plane's border, so only its first side fades.
    EXPECT_EQ(MLDenoiser::taper(1664, 2688)[0], 0.0f);
}

TEST(MLDenoiser, CentreFrameModelGivesTheFrameBackExactly) {
    auto ml = denoiser(kCentre);
    // A plane of one sample, planes of 897 samples (two tiles across), the
    // planes of 1920 x 1080, and an odd frame whose last column and row are
    // left alone.
    const std::pair<int, int> sizes[] = {{2, 2}, {1794, 6}, {1920, 1080}, {7, 5}};
    for (auto [w, h] : sizes) {
        std::vector<Frame> frames;
        for (int k = 0; k < 3; ++k) frames.push_back(noise_frame(w, h, 10 * w + h + k));
        std::vector<std::uint16_t *> ptrs;
        for (auto &f : frames) ptrs.push_back(f.data());
        // 4242 marks samples the denoiser never wrote.
        Frame out(frames[0].size(), 4242);
        EXPECT_TRUE(ml->denoiseFrames(out.data(), ptrs.data(), 3, 1, w, h, 300.0f));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * w + x;
                // Integer division drops an odd last column or row: a 7 x 5 frame is covered for x
                // < 6 and y < 4, and the rest must still hold the marker.
                const bool covered = x < w / 2 * 2 && y < h / 2 * 2;
                ASSERT_EQ(out[i], covered ? frames[1][i] : 4242)
                    << w << "x" << h << " at " << x << "," << y;
            }
    }
}

TEST(MLDenoiser, WindowAndNoiseLevelReachTheModel) {
    // out = 0.1 f0 + 0.2 f1 + 0.4 f2 + 0.2 f3 + 0.1 f4 + noise level; frame
    // k holds 1000 (k + 1) everywhere.
    auto ml = denoiser({0.1f, 0.2f, 0.4f, 0.2f, 0.1f, 1.0f});
    const int w = 6, h = 4;
    std::vector<Frame> frames;
    for (int k = 0; k < 5; ++k)
        frames.emplace_back(w * h, static_cast<std::uint16_t>(1000 * (k + 1)));
    struct Case {
        int count, centre;
        // Positions before the first frame repeat the first, and those past the last repeat the
        // last: 4 frames with centre 3 give 1, 2, 3, 3, 3.
        std::vector<int> window;  // -1: a null frame
        bool null_frame;
    } cases[] = {
        {1, 0, {0, 0, 0, 0, 0}, false}, {3, 0, {0, 0, 0, 1, 2}, false},
        {5, 2, {0, 1, 2, 3, 4}, false}, {4, 3, {1, 2, 3, 3, 3}, false},
        {5, 2, {0, -1, 2, 3, 4}, true},
    };
    for (const Case &c : cases) {
        std::vector<std::uint16_t *> ptrs;
        for (int k = 0; k < c.count; ++k) ptrs.push_back(frames[k].data());
        // A null frame that is not the centre counts as zeros and is not replaced by a neighbour:
        // its 0.2 * 2000 = 400 goes missing, so 3100 comes out instead of 3500.
        if (c.null_frame) ptrs[1] = nullptr;
        Frame out(w * h, 0);
        const float sigma = 500.0f;
        ml_denoise_frames_with(ml.get(), out.data(), ptrs.data(), c.count, c.centre, w, h, sigma);
        const float wts[5] = {0.1f, 0.2f, 0.4f, 0.2f, 0.1f};
        // For 3 frames with centre 0 the sum is 0.7 * 1000 + 0.2 * 2000 + 0.1 * 3000 = 1400, and
        // sigma brings it to 1900. Sigma is added in sample units because the noise level must
        // reach the model on the same scale as the frames.
        double want = sigma;
        for (int k = 0; k < 5; ++k)
            want += wts[k] * (c.window[k] < 0 ? 0 : 1000.0 * (c.window[k] + 1));
        for (std::uint16_t v : out) ASSERT_NEAR(v, want, 1.0) << c.count << "/" << c.centre;
    }
}

TEST(MLDenoiser, CopiesOfTheNetworkShareTheFrameExactly) {
    // The colour planes run side by side on copies of the network: any number
    // of copies (a null one dropped) writes the same frame as one copy does.
    const std::vector<float> wts = {0.1f, 0.2f, 0.4f, 0.2f, 0.1f, 1.0f};
    const int w = 30, h = 14;
    std::vector<Frame> frames;
    for (int k = 0; k < 5; ++k) frames.push_back(noise_frame(w, h, 500 + k));
    std::vector<std::uint16_t *> ptrs;
    for (auto &f : frames) ptrs.push_back(f.data());
    Frame want(frames[0].size(), 0);
    ASSERT_TRUE(denoiser(wts)->denoiseFrames(want.data(), ptrs.data(), 5, 2, w, h, 200.0f));
    // If the single copy had failed, it would have returned the centre frame, and the comparisons
    // below could pass without any filtering.
    ASSERT_NE(want, frames[2]);
    // Six copies are more than the four colour planes, so some have no plane to work on.
    for (int copies : {2, 4, 6}) {
        std::vector<std::unique_ptr<MlNetwork>> nets;
        // The null comes first, so dropping it must not disturb the copies after it.
        nets.push_back(nullptr);
        for (int i = 0; i < copies; ++i)
            nets.push_back(MlNetwork::load_bytes(testkit::onnx_video_model(1024, wts, 0.0f)));
        MLDenoiser ml(std::move(nets));
        Frame out(want.size(), 0);
        EXPECT_TRUE(ml.denoiseFrames(out.data(), ptrs.data(), 5, 2, w, h, 200.0f));
        EXPECT_EQ(out, want) << copies << " copies";
    }
    // No network at all: the centre frame, as after a failed prediction.
    MLDenoiser none(std::unique_ptr<MlNetwork>{});
    Frame out(want.size(), 9);
    EXPECT_FALSE(none.denoiseFrames(out.data(), ptrs.data(), 5, 2, w, h, 200.0f));
    EXPECT_EQ(out, frames[2]);
}

TEST(MLDenoiser, OutputScaleAndRounding) {
    struct Case {
        // The model ignores its inputs here and puts out the bias alone, where 1.0 stands for
        // 65535. Results are clamped to the 16-bit range and rounded to nearest: 0.5 goes up to 1,
        // 0.49 down to 0, and not-a-number comes out as 0.
        float bias;
        std::uint16_t want;
    } cases[] = {{2.0f, 65535},     {1.0f, 65535},      {-0.5f, 0},
                 {0.5f / 65535, 1}, {0.49f / 65535, 0}, {std::nanf(""), 0}};
    const Frame plane(3 * 2, 9000);
    const std::vector<const std::uint16_t *> planes(5, plane.data());
    for (const Case &c : cases) {
        auto ml = denoiser({0, 0, 0, 0, 0, 0}, c.bias);
        Frame out(plane.size(), 1234);
        EXPECT_TRUE(ml->runTiled(planes, 3, 2, out.data(), 0.0f));
        for (std::uint16_t v : out) ASSERT_EQ(v, c.want) << c.bias;
    }
    // Any other count of planes does nothing.
    auto ml = denoiser(kCentre);
    Frame out(plane.size(), 1234);
    // Unlike a failed denoiseFrames, this leaves the output as it was, with no centre plane copied
    // in.
    EXPECT_FALSE(ml->runTiled({plane.data()}, 3, 2, out.data(), 0.0f));
    EXPECT_EQ(out, Frame(plane.size(), 1234));
}

TEST(MLDenoiser, FailedPredictionsKeepTheCentreFrameAndAreReportedOnce) {
    // A model of the wrong output size, and one whose input is not named
    // "frames".
    testkit::OnnxGraph halve;
    // The pooling halves each side, so the model loads and runs but returns 512 x 512 where a tile
    // needs 1024 x 1024.
    halve.inputs = {{"frames", {1, 5, 1024, 1024}}, {"noise_map", {1, 1, 1024, 1024}}};
    halve.outputs = {{"denoised", {1, 5, 512, 512}}};
    halve.nodes = {
        {"MaxPool", {"frames"}, {"denoised"}, {{"kernel_shape", {2, 2}}, {"strides", {2, 2}}}}};
    std::vector<std::unique_ptr<MLDenoiser>> broken;
    broken.push_back(
        std::make_unique<MLDenoiser>(MlNetwork::load_bytes(testkit::onnx_model_bytes(halve))));
    broken.push_back(
        std::make_unique<MLDenoiser>(MlNetwork::load_bytes(testkit::onnx_plane_model(1.0f, 0.0f))));
    const int w = 10, h = 6;
    std::vector<Frame> frames;
    for (int k = 0; k < 3; ++k) frames.push_back(noise_frame(w, h, 77 + k));
    std::vector<std::uint16_t *> ptrs;
    for (auto &f : frames) ptrs.push_back(f.data());
    testkit::LogCapture captured;
    for (auto &ml : broken) {
        Frame out(frames[0].size(), 0);
        // The centre is the last of three frames, so handing back the first or the middle one
        // would show.
        EXPECT_FALSE(ml->denoiseFrames(out.data(), ptrs.data(), 3, 2, w, h, 100.0f));
        EXPECT_EQ(out, frames[2]);
    }
    const std::string err = captured.take();
    // Reported at most once per process (an earlier test may have used it).
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // An empty log is accepted because the single report may already have been spent earlier in
    // the process.
    if (!err.empty()) {
        EXPECT_EQ(err.rfind("ml_denoise: prediction failed", 0), 0u) << err;
    }
}

TEST(MLDenoiser, WithoutModelTheCentreFramePassesThrough) {
    Frame a = noise_frame(8, 6, 1), b = noise_frame(8, 6, 2);
    std::uint16_t *ptrs[2] = {a.data(), b.data()};
    Frame out(a.size(), 7);
    ml_denoise_frames_with(nullptr, out.data(), ptrs, 2, 1, 8, 6, 100.0f);
    EXPECT_EQ(out, b);
    // With the centre itself null there is nothing to pass through, and the other frame must not
    // be used in its place.
    ptrs[1] = nullptr;
    Frame untouched(a.size(), 7);
    ml_denoise_frames_with(nullptr, untouched.data(), ptrs, 2, 1, 8, 6, 100.0f);
    EXPECT_EQ(untouched, Frame(a.size(), 7));
}

}  // namespace
