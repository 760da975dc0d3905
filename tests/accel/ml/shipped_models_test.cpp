// The models shipped among the resources load and run with our model runner.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ml.h"

namespace {

std::unique_ptr<MlNetwork> shipped(const char *name) {
    return MlNetwork::load(std::string(CG_SOURCE_DIR) + "/resources/models/" + name + ".onnx");
}

TEST(ShippedModels, LoadAndKeepAFlatPictureFlat) {
    auto post = shipped("PostFilterDnCNN");
    ASSERT_TRUE(post);
    std::vector<float> flat(64 * 128, 0.4f);
    MlOutput out;
    std::string err;
    ASSERT_TRUE(post->predict({{"input", {1, 1, 64, 128}, flat.data()}}, "output", &out, &err)) << err;
    EXPECT_EQ(out.shape, (std::vector<int>{1, 1, 64, 128}));
    EXPECT_NEAR(out.data[40 * 128 + 60], 0.4f, 0.05f);

    auto video = shipped("FastDVDnet");
    ASSERT_TRUE(video);
    std::vector<float> frames(5 * 1024 * 1024, 0.4f), noise(1024 * 1024, 0.01f);
    ASSERT_TRUE(video->predict({{"frames", {1, 5, 1024, 1024}, frames.data()},
                                {"noise_map", {1, 1, 1024, 1024}, noise.data()}},
                               "denoised", &out, &err))
        << err;
    EXPECT_EQ(out.shape, (std::vector<int>{1, 1, 1024, 1024}));
    EXPECT_NEAR(out.data[512 * 1024 + 512], 0.4f, 0.05f);
}

}  // namespace
