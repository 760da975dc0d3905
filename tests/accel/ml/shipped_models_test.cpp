// The models shipped among the resources load, and on a noisy synthetic clip
// (seeds apart from the training scenes) they bring the frame closer to the
// clean one than the noisy input is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "accel/ml/ml_denoiser.h"
#include "accel/ml/postfilter_denoiser.h"
#include "core/denoise/ml_align.h"
#include "core/denoise/temporal_filter.h"
#include "platform/ml.h"
#include "tests/fixtures/flow_guides.h"
#include "tests/fixtures/synthetic_scene.h"

namespace {

std::unique_ptr<MlNetwork> shipped(const char *name) {
    return MlNetwork::load(std::string(CG_SOURCE_DIR) + "/resources/models/" + name + ".onnx");
}

testkit::SceneClip scene(testkit::Motion motion, int width, int height, float read_sigma,
                         float shot_gain, std::uint64_t seed) {
    testkit::SceneParams p;
    p.width = width;
    p.height = height;
    p.frames = 5;
    p.motion = motion;
    p.read_sigma = read_sigma;
    p.shot_gain = shot_gain;
    p.seed = seed;
    return testkit::make_scene(p);
}

testkit::SceneClip noisy_pan() {
    return scene(testkit::Motion::Pan, 192, 128, 1200.0f, 12.0f, 77);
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

TEST(ShippedModels, VideoDenoiserTakesNoNeighbourTheFlowMisplaced) {
    // A textured disc moves across a panning background at low noise; the
    // run's flow follows the background, so on the disc every neighbour is
    // off by pixels, many times the noise. Windows aligned as the run aligns
    // them must come out better than the noisy frame: a network that learnt
    // to trust aligned neighbours and averages those in does not.
    auto net = shipped("FastDVDnet");
    ASSERT_TRUE(net);
    MLDenoiser ml(std::move(net));
    const testkit::SceneClip clip =
        scene(testkit::Motion::MovingObject, 512, 384, 400.0f, 4.0f, 78);
    const int w = clip.width(), h = clip.height();
    testkit::GuidedFrames noisy(clip.noisy, w, h);
    MlWindowAligner aligner(w, h);
    std::uint16_t **window = aligner.align(noisy.frames.data(), noisy.guide_list.data(), 5, 2);
    std::vector<std::uint16_t> out(clip.noisy[2].size());
    const float sigma = estimate_noise_sigma(clip.noisy[0].data(), w, h);
    ASSERT_TRUE(ml.denoiseFrames(out.data(), window, MlWindowAligner::kFrames,
                                 MlWindowAligner::kCentre, w, h, sigma));
    const double in = testkit::psnr16(clip.noisy[2], clip.clean[2]);
    EXPECT_GT(testkit::psnr16(out, clip.clean[2]), in + 3.0) << "input " << in << " dB";
}

TEST(ShippedModels, SecondPostFilterTakesNothingFromAPartlyDenoisedFrame) {
    // Trained after the temporal filter on real material, the network learnt
    // that nothing it can tell from the picture is left to take out: on what
    // a temporal filter leaves it must not make the frame worse.
    auto net = shipped("PostFilterDnCNN");
    ASSERT_TRUE(net);
    PostFilterDenoiser pf(std::move(net));
    const testkit::SceneClip clip = noisy_pan();
    std::vector<std::uint16_t> partly(clip.clean[2].size()), out(partly.size());
    for (std::size_t i = 0; i < partly.size(); ++i)
        partly[i] = static_cast<std::uint16_t>((clip.clean[2][i] + clip.noisy[2][i]) / 2);
    ASSERT_TRUE(pf.process(out.data(), partly.data(), clip.width(), clip.height()));
    const double in = testkit::psnr16(partly, clip.clean[2]);
    EXPECT_GT(testkit::psnr16(out, clip.clean[2]), in - 0.1) << "input " << in << " dB";
}

// The shipped models as OpenCV runs them predict what the training
// framework's operators make of the same exported graphs, on crops of
// held-out filtered frames (the fixture and the command that writes it:
// tools/onnx_check_fixture.py).
TEST(ShippedModels, PredictWhatTheTrainingFrameworkPredicts) {
    std::ifstream in(CG_SOURCE_DIR "/tests/fixtures/data/onnx_check.bin", std::ios::binary);
    ASSERT_TRUE(in);
    char magic[4];
    std::uint32_t size = 0;
    in.read(magic, 4);
    in.read(reinterpret_cast<char *>(&size), 4);
    ASSERT_TRUE(in && std::string(magic, 4) == "CGOC" && size % 4 == 0 && size <= 256);
    const int s = static_cast<int>(size);
    const std::size_t plane = std::size_t(s) * s;
    std::vector<std::uint16_t> samples(5 * plane);
    float noise = 0;
    std::vector<float> want[2] = {std::vector<float>(plane), std::vector<float>(plane)};
    in.read(reinterpret_cast<char *>(samples.data()), std::streamsize(samples.size() * 2));
    in.read(reinterpret_cast<char *>(&noise), 4);
    for (auto &w : want) in.read(reinterpret_cast<char *>(w.data()), std::streamsize(plane * 4));
    ASSERT_TRUE(in);
    std::vector<float> frames(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) frames[i] = samples[i] / 65535.0f;
    const std::vector<float> noise_map(plane, noise);

    // The second post-filter learnt to leave a filtered frame as it is (its
    // change stays under 1e-4, about 6 samples' worth); the video denoiser
    // changes its centre frame far more than the two computations differ.
    const struct {
        const char *model, *output;
        std::vector<MlInput> inputs;
        bool leaves_it;
    } runs[] = {
        {"PostFilterDnCNN", "output", {{"input", {1, 1, s, s}, frames.data() + 2 * plane}}, true},
        {"FastDVDnet",
         "denoised",
         {{"frames", {1, 5, s, s}, frames.data()}, {"noise_map", {1, 1, s, s}, noise_map.data()}},
         false},
    };
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE(runs[r].model);
        auto net = shipped(runs[r].model);
        ASSERT_TRUE(net);
        MlOutput out;
        std::string error;
        ASSERT_TRUE(net->predict(runs[r].inputs, runs[r].output, &out, &error)) << error;
        ASSERT_EQ(out.data.size(), plane);
        double worst = 0, change = 0;
        for (std::size_t i = 0; i < plane; ++i) {
            worst = std::max(worst, double(std::fabs(out.data[i] - want[r][i])));
            change = std::max(change, double(std::fabs(want[r][i] - frames[2 * plane + i])));
        }
        // Both compute in 32-bit floats.
        if (runs[r].leaves_it)
            EXPECT_LE(change, 1e-4);
        else
            ASSERT_GT(change, 0.01);
        EXPECT_LE(worst, 1e-5) << "the network changes the frame by up to " << change;
    }
}

}  // namespace
