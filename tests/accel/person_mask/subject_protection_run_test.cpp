// A run with subject protection through the accelerators, as the program
// makes it: a person-segmentation model that OpenCV refuses leaves the run
// working with OpenCV's people detector, and the run's log says so and says
// whether its frames had people to protect.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "accel/accel_bridge.h"
#include "accel/postfilter/mps_postfilter.h"
#include "core/denoise/bridge.h"
#include "core/denoise/denoise.h"
#include "tests/fixtures/scene_run.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

TEST(SubjectProtectionRun, RefusedModelLeavesTheRunWorkingAndSaysSo) {
    // The program's resources with the post-filter's weights and a model file
    // OpenCV cannot read.
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("models").c_str(), 0755), 0);
    for (const char *weights : {"postfilter_unet_weights.bin", "postfilter_1ch_weights.bin"})
        ASSERT_EQ(symlink((std::string(CG_SOURCE_DIR) + "/resources/" + weights).c_str(),
                          dir.file(weights).c_str()),
                  0);
    write_file(dir.file("models/PersonSegmentation.onnx"),
               {'n', 'o', 't', ' ', 'o', 'n', 'n', 'x'});
    setenv("CALMGRAIN_RESOURCES", dir.path().c_str(), 1);
    mps_postfilter_test_reset_shared();
    accel_install_bridge();

    SceneParams p;
    p.frames = 3;
    const SceneClip clip = make_scene(p);
    DenoiseCConfig cfg{};
    cfg.use_cnn_postfilter = 1;
    cfg.protect_subjects = 1;
    std::vector<std::vector<std::uint16_t>> out;
    std::string log;
    EXPECT_EQ(denoise_scene(clip, cfg, &out, &log), DENOISE_OK) << log;
    EXPECT_EQ(out.size(), clip.noisy.size());
    for (const char *said :
         {"denoise_core: subject protection requested", "PersonSegmentation.onnx was refused",
          "person_mask: masks from OpenCV's HOG people detector",
          "person_mask: no person found, the mask is empty"})
        EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
    EXPECT_EQ(log.find("subject protection ENABLED"), std::string::npos) << log;

    // The same with the post-filter off: protection can do nothing, and the
    // log says that instead.
    cfg.use_cnn_postfilter = 0;
    std::string off;
    EXPECT_EQ(denoise_scene(clip, cfg, &out, &off), DENOISE_OK) << off;
    EXPECT_NE(off.find("subject protection has no effect: the CNN post-filter is off"),
              std::string::npos)
        << off;
    EXPECT_EQ(off.find("person_mask:"), std::string::npos) << off;

    bridge_install(bridge_defaults());
    unsetenv("CALMGRAIN_RESOURCES");
    mps_postfilter_test_reset_shared();
}

}  // namespace
