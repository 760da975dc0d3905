// The clip's own hot-pixel estimate on real material that has no defect: a
// still camera's video and a still photograph, clean and noisy, made as the
// quality harness makes them from the files Debian ships.
#include <gtest/gtest.h>

#include "core/denoise/dark_frame.h"
#include "core/formats/frame_source.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/memory_source.h"
#include "tests/fixtures/real_scene.h"

using namespace testkit;

namespace {

std::uint32_t hot_pixels_found(const RealClip &clip,
                               const std::vector<std::vector<std::uint16_t>> &frames) {
    MemorySourceSpec ms;
    ms.width = clip.width();
    ms.height = clip.height();
    ms.frames = frames;
    FrameSource src;
    memory_source_open(&src, ms);
    std::vector<std::uint16_t> map(std::size_t(clip.width()) * clip.height());
    std::uint32_t count = 0;
    LogCapture captured;
    EXPECT_EQ(dark_frame_auto_estimate_source(&src, map.data(), &count), 0);
    captured.take();
    frame_source_close(&src);
    return count;
}

}  // namespace

// Street lights, a pole, window sills and the bright points of a plant stand
// still through every frame; none of them is a defect.
TEST(DefectEstimate, MarksNothingOnRealClipsWithoutDefects) {
    for (const char *name : {"vtest-walkers", "aloe-still"}) {
        SCOPED_TRACE(name);
        const RealClipSpec *spec = nullptr;
        for (const RealClipSpec &s : real_clip_specs())
            if (s.name == name) spec = &s;
        ASSERT_NE(spec, nullptr);
        RealClip clip;
        std::string why;
        if (!render_real_clip(*spec, &clip, &why)) GTEST_SKIP() << why;
        EXPECT_EQ(hot_pixels_found(clip, clip.clean), 0u) << "clean";
        for (const NoiseLevel &level : real_noise_levels()) {
            add_noise(&clip, level);
            EXPECT_EQ(hot_pixels_found(clip, clip.noisy), 0u) << level.name;
        }
    }
}
