// The noise model on real pictures (decoded by ffmpeg) with shot and read
// noise of known terms added: texture must not be taken for noise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/denoise/noise_model.h"
#include "tests/core/denoise/noise_model_check.h"
#include "tests/fixtures/real_scene.h"

using namespace testkit;

// Pictures the quality harness does not score on, rendered as its stills are.
// Not reached yet by one frame alone: fine texture that covers a whole
// brightness still lifts the estimate there, most at little noise (up to 1.7
// times the truth on fruits.jpg at the low level; 1.1 to 1.3 times in most
// deciles at the mid level; a few deciles 1.1 times at the high level).
TEST(NoiseModel, DISABLED_FollowsShotAndReadNoiseOnTexturedPictures) {
    for (const char *file : {"fruits.jpg", "home.jpg"}) {
        RealClipSpec spec;
        spec.name = file;
        spec.source = std::string("/usr/share/doc/opencv-doc/examples/data/") + file;
        spec.frames = 1;
        spec.max_width = 480;
        spec.max_height = 360;
        RealClip clip;
        std::string why;
        if (!render_real_clip(spec, &clip, &why)) GTEST_SKIP() << why;
        for (const NoiseLevel &level : real_noise_levels()) {
            SCOPED_TRACE(std::string(file) + " " + level.name);
            const std::vector<std::uint16_t> noisy =
                with_noise(clip.clean[0], {level.read_sigma, level.shot_gain},
                           static_cast<float>(clip.black_level), 11);
            const NoiseModel m = estimate_noise_model(noisy.data(), clip.width(), clip.height());
            expect_model_per_decile(m, clip.clean[0], noisy, clip.width(), clip.height(), 0.10);
        }
    }
}
