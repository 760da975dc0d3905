#include <gtest/gtest.h>

#include <vector>

#include "core/denoise/sensor_defects.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// One ISO 800 entry listing the pixel at row 2, column 2.
std::vector<std::uint8_t> one_hot_pixel_profile() {
    return {'H',  'P',  'X', 'L', 1, 0, 0, 0, 1, 0, 0, 0,  // one entry
            0x20, 0x03, 0,   0,   1, 0, 0, 0,              // ISO 800, one pixel
            2,    0,    2,   0};
}

}  // namespace

// Which settings bring which defect, and whether the run's reasons are told.
TEST(SensorDefects, LoadsWhatTheSettingsAskForAndToldOnlyWhenAsked) {
    TempDir dir;
    const std::string profile = dir.file("hot.bin");
    write_file(profile, one_hot_pixel_profile());
    const std::string missing = dir.file("no-dark.mov");
    struct Case {
        const char *dark;
        std::int32_t iso;
        bool tell, hot, message;
    };
    for (const Case c :
         {Case{nullptr, 800, true, true, false}, Case{nullptr, 0, true, false, false},
          Case{missing.c_str(), 800, true, true, true},
          Case{missing.c_str(), 800, false, true, false}}) {
        SCOPED_TRACE(testing::Message() << c.iso << " " << c.tell << " " << (c.dark != nullptr));
        DenoiseCConfig cfg{};
        cfg.dark_frame_path = c.dark;
        cfg.hotpixel_profile_path = profile.c_str();
        cfg.detected_iso = c.iso;
        LogCapture captured;
        testing::internal::CaptureStdout();
        const SensorDefects d = load_sensor_defects(cfg, dir.file("clip.mov"), 6, 6, c.tell);
        testing::internal::GetCapturedStdout();
        const std::string said = captured.take();
        EXPECT_EQ(d.dark(), nullptr);
        EXPECT_EQ(d.hot != nullptr, c.hot);
        EXPECT_EQ(said.find("dark frame load failed — continuing without") != std::string::npos,
                  c.message);
    }
}

// A caller that probes the ISO beside the run is asked for it, once the
// profile is wanted, and its answer replaces detected_iso; without a profile
// the defects do not wait for it (the run asks later, see DenoiseDriver).
TEST(SensorDefects, AnAwaitedIsoPicksTheProfileEntry) {
    TempDir dir;
    const std::string profile = dir.file("hot.bin");
    write_file(profile, one_hot_pixel_profile());
    struct Case {
        bool with_profile;
        std::int32_t awaited, detected;
        bool hot;
    };
    for (const Case c :
         {Case{true, 800, 0, true}, Case{true, 0, 800, false}, Case{false, 800, 800, false}}) {
        SCOPED_TRACE(testing::Message() << c.with_profile << " " << c.awaited);
        struct Asked {
            std::int32_t iso;
            int times = 0;
        } asked{c.awaited};
        DenoiseCConfig cfg{};
        cfg.hotpixel_profile_path = c.with_profile ? profile.c_str() : nullptr;
        cfg.detected_iso = c.detected;
        cfg.await_iso = [](void *u) {
            auto *a = static_cast<Asked *>(u);
            ++a->times;
            return a->iso;
        };
        cfg.await_iso_user = &asked;
        testing::internal::CaptureStdout();
        const SensorDefects d = load_sensor_defects(cfg, "", 6, 6, false);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(d.hot != nullptr, c.hot);
        EXPECT_EQ(asked.times, c.with_profile ? 1 : 0);
    }
}

TEST(SensorDefects, RepairsTheListedPixelFromItsSameColourNeighbours) {
    TempDir dir;
    const std::string profile = dir.file("hot.bin");
    write_file(profile, one_hot_pixel_profile());
    DenoiseCConfig cfg{};
    cfg.hotpixel_profile_path = profile.c_str();
    cfg.detected_iso = 800;
    testing::internal::CaptureStdout();
    const SensorDefects d = load_sensor_defects(cfg, "", 6, 6, false);
    testing::internal::GetCapturedStdout();
    std::vector<u16> frame(36, 1000);
    frame[2 * 6 + 2] = 60000;
    frame[2 * 6 + 3] = 5000;  // another colour: not a neighbour of the repair
    d.repair(frame.data(), 6, 6);
    EXPECT_EQ(frame[2 * 6 + 2], 1000);
    EXPECT_EQ(frame[2 * 6 + 3], 5000);
}
