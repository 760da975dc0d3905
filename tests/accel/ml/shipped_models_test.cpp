// The models shipped among the resources load, and on a noisy synthetic clip
// (seeds apart from the training scenes) they bring the frame closer to the
// clean one than the noisy input is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accel/ml/ml_denoiser.h"
#include "accel/ml/postfilter_denoiser.h"
#include "core/denoise/temporal_filter.h"
#include "platform/ml.h"
#include "tests/fixtures/synthetic_scene.h"

namespace {

std::unique_ptr<MlNetwork> shipped(const char *name) {
    return MlNetwork::load(std::string(CG_SOURCE_DIR) + "/resources/models/" + name + ".onnx");
}

testkit::SceneClip noisy_pan() {
    testkit::SceneParams p;
    p.width = 192;
    p.height = 128;
    p.frames = 5;
    p.motion = testkit::Motion::Pan;
    p.read_sigma = 1200.0f;
    p.shot_gain = 12.0f;
    p.seed = 77;
    return testkit::make_scene(p);
}

TEST(ShippedModels, VideoDenoiserImprovesANoisyFrame) {
    auto net = shipped("FastDVDnet");
    ASSERT_TRUE(net);
    MLDenoiser ml(std::move(net));
    const testkit::SceneClip clip = noisy_pan();
    std::vector<std::uint16_t *> frames;
    std::vector<std::vector<std::uint16_t>> noisy = clip.noisy;
    for (auto &f : noisy) frames.push_back(f.data());
    std::vector<std::uint16_t> out(noisy[2].size());
    const float sigma = estimate_noise_sigma(noisy[0].data(), clip.width(), clip.height());
    ASSERT_TRUE(
        ml.denoiseFrames(out.data(), frames.data(), 5, 2, clip.width(), clip.height(), sigma));
    const double in = testkit::psnr16(clip.noisy[2], clip.clean[2]);
    EXPECT_GT(testkit::psnr16(out, clip.clean[2]), in + 1.0) << "input " << in << " dB";
}

TEST(ShippedModels, SecondPostFilterImprovesAPartlyDenoisedFrame) {
    auto net = shipped("PostFilterDnCNN");
    ASSERT_TRUE(net);
    PostFilterDenoiser pf(std::move(net));
    const testkit::SceneClip clip = noisy_pan();
    // What a temporal filter leaves: a share of the noise.
    std::vector<std::uint16_t> partly(clip.clean[2].size()), out(partly.size());
    for (std::size_t i = 0; i < partly.size(); ++i)
        partly[i] = static_cast<std::uint16_t>((clip.clean[2][i] + clip.noisy[2][i]) / 2);
    ASSERT_TRUE(pf.process(out.data(), partly.data(), clip.width(), clip.height()));
    const double in = testkit::psnr16(partly, clip.clean[2]);
    EXPECT_GT(testkit::psnr16(out, clip.clean[2]), in + 0.1) << "input " << in << " dB";
}

}  // namespace
