/*
 * Loads small ONNX models built in memory, from a file or straight from bytes, and compares what
 * predict returns with values worked out here in plain loops. Tensors go in as a name, a shape and
 * a raw pointer, so the vectors behind them have to stay alive for the call. The plane model acts
 * as a plain gain: with 1 the output must equal the input, with 2 it must double. No network is
 * shared between tests, only between the threads of the last one.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/ml.h"
#include "tests/fixtures/onnx_builder.h"
#include "tests/fixtures/temp_dir.h"

namespace {

// Values run from 0 to 96/97 and repeat every 97 samples, which does not line up with an 8x8
// plane: sample 0 is 0 but sample 64, the start of the next plane, is 64/97, so swapped planes
// show.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 97) / 97.0f;
    return v;
}

TEST(MlNetwork, RunsAConvolutionWithKnownWeights) {
    testkit::TempDir dir;
    testkit::write_file(dir.file("m.onnx"),
                        testkit::onnx_video_model(8, {0.1f, 0.2f, 0.4f, 0.2f, 0.1f, 2.0f}, 0.5f));
    auto net = MlNetwork::load(dir.file("m.onnx"));
    ASSERT_TRUE(net);
    const std::vector<float> frames = ramp(5 * 64);
    const std::vector<float> noise(64, 0.25f);
    MlOutput out;
    ASSERT_TRUE(net->predict(
        {{"frames", {1, 5, 8, 8}, frames.data()}, {"noise_map", {1, 1, 8, 8}, noise.data()}},
        "denoised", &out));
    EXPECT_EQ(out.shape, (std::vector<int>{1, 1, 8, 8}));
    ASSERT_EQ(out.data.size(), 64u);
    const float w[5] = {0.1f, 0.2f, 0.4f, 0.2f, 0.1f};
    for (int i = 0; i < 64; ++i) {
        // Bias plus the noise plane's share come to 1.0 before any frame is added. At pixel 0 the
        // frames hold 0, 64, 31, 95 and 62 (over 97), which adds 50.4/97, so about 1.520 is
        // wanted.
        float want = 0.5f + 2.0f * 0.25f;
        for (int f = 0; f < 5; ++f) want += w[f] * frames[f * 64 + i];
        EXPECT_NEAR(out.data[i], want, 1e-5f) << i;
    }
}

TEST(MlNetwork, FreeSizesFollowTheInput) {
    auto net = MlNetwork::load_bytes(testkit::onnx_plane_model(1.0f, 0.0f));
    ASSERT_TRUE(net);
    // One loaded network takes a square, a wide and a single-pixel plane in turn, so nothing sized
    // for an earlier call may carry over.
    for (auto [h, w] : {std::pair{64, 64}, std::pair{3, 130}, std::pair{1, 1}}) {
        const std::vector<float> in = ramp(static_cast<std::size_t>(h) * w);
        MlOutput out;
        ASSERT_TRUE(net->predict({{"input", {1, 1, h, w}, in.data()}}, "output", &out));
        EXPECT_EQ(out.shape, (std::vector<int>{1, 1, h, w}));
        EXPECT_EQ(out.data, in);
    }
}

TEST(MlNetwork, UnreadableFilesGiveNoNetwork) {
    testkit::TempDir dir;
    std::vector<std::uint8_t> good = testkit::onnx_plane_model(1.0f, 0.0f);
    std::vector<std::uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    std::vector<std::uint8_t> junk(300);
    // The cast wraps modulo 256; as 37 is odd, the first 256 bytes take every value once, the same
    // on every run.
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::string err;
    EXPECT_FALSE(MlNetwork::load(dir.file("absent.onnx"), &err));
    EXPECT_FALSE(err.empty());
    for (const auto &bytes : {truncated, junk, std::vector<std::uint8_t>{}}) {
        testkit::write_file(dir.file("bad.onnx"), bytes);
        EXPECT_FALSE(MlNetwork::load(dir.file("bad.onnx")));
        EXPECT_FALSE(MlNetwork::load_bytes(bytes));
    }
}

TEST(MlNetwork, MismatchedInputsFailThePredictionOnly) {
    auto net = MlNetwork::load_bytes(testkit::onnx_plane_model(1.0f, 0.0f));
    ASSERT_TRUE(net);
    // Enough for the five-channel request; the one-channel requests below read only the first 16
    // samples.
    const std::vector<float> five = ramp(5 * 16);
    MlOutput out;
    std::string err;
    // Five channels into a one-channel convolution, an unknown input, an
    // unknown output, a missing buffer.
    EXPECT_FALSE(net->predict({{"input", {1, 5, 4, 4}, five.data()}}, "output", &out, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(out.data.empty());
    EXPECT_FALSE(net->predict({{"frames", {1, 1, 4, 4}, five.data()}}, "output", &out));
    EXPECT_FALSE(net->predict({{"input", {1, 1, 4, 4}, five.data()}}, "nothing", &out));
    EXPECT_FALSE(net->predict({{"input", {1, 1, 4, 4}, nullptr}}, "output", &out));
    // The network still works afterwards.
    EXPECT_TRUE(net->predict({{"input", {1, 1, 4, 4}, five.data()}}, "output", &out));
    EXPECT_EQ(out.data.size(), 16u);
}

// The trained video denoiser upsamples with the exporter's pixel shuffle
// (DepthToSpace, column-row-depth order): a wrong reading of either order
// scrambles every upsampled feature map while the model still loads and runs.
TEST(MlNetwork, DepthToSpaceKeepsEachModesOrder) {
    constexpr int C = 2, H = 2, W = 3, B = 2;
    // 48 samples, fewer than the ramp's period of 97, so each value is unique and one misplaced
    // sample is enough to fail.
    const std::vector<float> in = ramp(C * B * B * H * W);
    for (const bool crd : {true, false}) {
        testkit::OnnxGraph g;
        g.inputs = {{"x", {1, C * B * B, H, W}}};
        g.outputs = {{"y", {1, C, H * B, W * B}}};
        g.nodes = {{"DepthToSpace",
                    {"x"},
                    {"y"},
                    {{"blocksize", {B}, true}, {"mode", {}, false, crd ? "CRD" : "DCR"}}}};
        auto net = MlNetwork::load_bytes(testkit::onnx_model_bytes(g));
        ASSERT_TRUE(net) << crd;
        MlOutput out;
        ASSERT_TRUE(net->predict({{"x", {1, C * B * B, H, W}, in.data()}}, "y", &out)) << crd;
        ASSERT_EQ(out.shape, (std::vector<int>{1, C, H * B, W * B}));
        for (int c = 0; c < C; ++c)
            for (int y = 0; y < H * B; ++y)
                for (int x = 0; x < W * B; ++x) {
                    const int i = y % B, j = x % B;
                    // For c=1, y=1, x=0 the offset inside the block is i=1, j=0: CRD reads channel
                    // 4+2+0=6, DCR reads channel (2+0)*2+1=5.
                    const int depth = crd ? c * B * B + i * B + j : (i * B + j) * C + c;
                    EXPECT_EQ(out.data[(c * H * B + y) * W * B + x],
                              in[(depth * H + y / B) * W + x / B])
                        << (crd ? "CRD " : "DCR ") << c << " " << y << " " << x;
                }
    }
}

TEST(MlNetwork, ConcurrentCallersAreSerialised) {
    auto net = MlNetwork::load_bytes(testkit::onnx_plane_model(2.0f, 0.0f));
    ASSERT_TRUE(net);
    std::vector<std::thread> threads;
    // Ints rather than bools: vector<bool> packs its elements into shared words, so threads
    // writing neighbouring entries would race.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const int side = 16 + 8 * t;  // each thread its own size
            // Size and value both depend on t, so a result that belongs to another thread's
            // request fails the check.
            std::vector<float> in(static_cast<std::size_t>(side) * side, static_cast<float>(t));
            bool good = true;
            for (int k = 0; k < 20; ++k) {
                MlOutput out;
                good = good &&
                       net->predict({{"input", {1, 1, side, side}, in.data()}}, "output", &out) &&
                       out.data.size() == in.size() && out.data.front() == 2.0f * t;
            }
            ok[t] = good;
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(ok, (std::vector<int>{1, 1, 1, 1}));
}

}  // namespace
