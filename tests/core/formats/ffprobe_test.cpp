/*
 * Checks how the ffprobe wrappers read the tool's output, with fake tools that print whatever text
 * a case needs. Each case sets the output, calls a probe on a dummy file and compares the parsed
 * values. The tool paths are shared by the whole process, so a test that points them at missing
 * programs has to put them back before it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/formats/frame_source.h"
#include "core/formats/io/ffprobe.h"
#include "core/formats/io/tool_paths.h"
#include "tests/fixtures/fake_tools.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

TEST(Ffprobe, FrameCountAndSize) {
    TempDir dir;
    const std::string path = dir.file("p.mov");
    // Sixteen zero bytes are no movie, so right answers can only come from the fake tools' text.
    write_file(path, std::vector<std::uint8_t>(16, 0));
    {
        FakeTools tools;
        tools.set_frame_count("240\n");
        tools.set_dimensions("5760x3040\n");
        std::uint32_t w = 0, h = 0;
        EXPECT_EQ(ffprobe_frame_count(path.c_str()), 240);
        EXPECT_EQ(ffprobe_dimensions(path.c_str(), &w, &h), 0);
        EXPECT_EQ(w, 5760u);
        EXPECT_EQ(h, 3040u);
        EXPECT_EQ(probe_frame_count(path.c_str()), 240);
        tools.set_frame_count("N/A\n");
        tools.set_dimensions("garbage\n");
        // Text that is no number counts as 0 frames, while no output at all is a failure, -1. The
        // size probe has no such middle value and fails on text it can't parse.
        EXPECT_EQ(ffprobe_frame_count(path.c_str()), 0);
        EXPECT_EQ(ffprobe_dimensions(path.c_str(), &w, &h), -1);
        tools.set_frame_count("");
        EXPECT_EQ(ffprobe_frame_count(path.c_str()), -1);
    }
    tool_paths_set("/nonexistent/ffprobe", "/nonexistent/ffmpeg");
    std::uint32_t w, h;
    EXPECT_EQ(ffprobe_frame_count(path.c_str()), -1);
    EXPECT_EQ(ffprobe_dimensions(path.c_str(), &w, &h), -1);
    // The setting outlives this test, so the usual paths are restored for those that follow.
    tool_paths_set("/usr/bin/ffprobe", "/usr/bin/ffmpeg");
}

TEST(Ffprobe, CameraMetadataPrecedence) {
    TempDir dir;
    const std::string path = dir.file("cam.mov");
    write_file(path, std::vector<std::uint8_t>(16, 0));
    // The tags are the inside of a JSON object, and their order matters. A com.apple.quicktime
    // make or ISO replaces a value found earlier, while the other keys tried here fill only an
    // empty place: ISO 400 followed by an exposure index of 799.6 stays 400, but the index alone
    // rounds to 800.
    struct Case {
        const char *name;
        const char *tags;
        const char *camera;
        std::uint32_t iso;
    } cases[] = {
        {"quicktime keys",
         R"({"com.apple.quicktime.make":"Panasonic","com.apple.quicktime.model":"S1H","com.apple.quicktime.camera.iso":"640"})",
         "Panasonic S1H", 640},
        {"proapps after plain make keeps the make",
         R"({"make":"Atomos","proapps_manufacturer":"Other","model":"Ninja"})", "Atomos Ninja", 0},
        {"quicktime make replaces an earlier make",
         R"({"make":"Atomos","com.apple.quicktime.make":"Sony"})", "Sony", 0},
        {"exposure index rounds", R"({"ExposureIndex":"799.6"})", "", 800},
        {"exposure index after an ISO", R"({"iso":"400","ExposureIndex":"799.6"})", "", 400},
        {"camera iso replaces", R"({"iso":"400","com.apple.quicktime.camera.iso":"1600"})", "",
         1600},
        {"rdd18 only while unset",
         R"({"org.smpte.rdd18.camera.isosensitivity":"3200","iso":"100"})", "", 3200},
        {"model only", R"({"proapps_modelname":"VENICE"})", "VENICE", 0},
    };
    for (const Case &c : cases) {
        FakeTools tools;
        tools.set_tags_json(std::string(R"({"format":{"tags":)") + c.tags + "}}");
        char camera[256];
        // The buffer is filled with 'z' and the ISO preset to 99, so a probe that leaves its
        // outputs alone when no tag matches would fail the case.
        std::memset(camera, 'z', sizeof camera);
        std::uint32_t iso = 99;
        EXPECT_EQ(probe_camera_metadata(path.c_str(), camera, 256, &iso), 0) << c.name;
        EXPECT_STREQ(camera, c.camera) << c.name;
        EXPECT_EQ(iso, c.iso) << c.name;
    }
    {
        FakeTools tools;  // no output at all, then a small buffer
        char camera[8];
        std::int32_t iso = 5;
        // A tool that runs but prints nothing is a success with no metadata: empty name, ISO 0.
        EXPECT_EQ(probe_camera_metadata(path.c_str(), camera, 8, &iso), 0);
        EXPECT_STREQ(camera, "");
        EXPECT_EQ(iso, 0);
        tools.set_tags_json(R"({"format":{"tags":{"make":"Blackmagic","model":"Design"}}})");
        EXPECT_EQ(probe_camera_metadata(path.c_str(), camera, 8, &iso), 0);
        // The joined name is cut to fit: 7 characters and the terminator fill the 8 bytes, and the
        // call still succeeds.
        EXPECT_STREQ(camera, "Blackma");
    }
    tool_paths_set("/nonexistent/ffprobe", "/nonexistent/ffmpeg");
    char camera[16];
    std::uint32_t iso = 0;
    // Unlike empty output, a tool that can't be started is an error.
    EXPECT_EQ(probe_camera_metadata(path.c_str(), camera, 16, &iso), -1);
    tool_paths_set("/usr/bin/ffprobe", "/usr/bin/ffmpeg");
}
