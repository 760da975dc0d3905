// Our written movies as Debian's ffprobe and mediainfo see them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/formats/io/child_process.h"
#include "core/formats/prores_raw/mov_writer.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

constexpr int kW = 256, kH = 48, kFrames = 3;

void write_clip(const std::string &path, double fps) {
    SceneParams p;
    p.width = kW;
    p.height = kH;
    p.frames = kFrames;
    const SceneClip clip = make_scene(p);
    MovWriter w;
    ASSERT_EQ(mov_writer_open(&w, path.c_str(), kW, kH, fps), 0);
    std::vector<std::uint8_t> buf(prores_raw_max_frame_size(kW, kH));
    for (const auto &f : clip.noisy) {
        const std::int64_t n = prores_raw_encode_frame(f.data(), kW, kH, buf.data(), buf.size());
        ASSERT_GT(n, 0);
        ASSERT_EQ(mov_writer_write_frame(&w, buf.data(), static_cast<std::uint32_t>(n)), 0);
    }
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(mov_writer_close(&w), 0);
    ::testing::internal::GetCapturedStdout();
}

nlohmann::json run_json(const std::vector<std::string> &argv) {
    const ChildResult r = run_child(argv, 60000);
    EXPECT_EQ(r.exit_status, 0) << argv[0];
    return nlohmann::json::parse(r.output);
}

}  // namespace

TEST(MovWriterOracle, FfprobeSeesProResRawWithSizeCountAndRate) {
    TempDir dir;
    struct Case {
        double fps;
        const char *rate;
        double duration;
    } cases[] = {
        {24000.0 / 1001, "24000/1001", 3 * 1001.0 / 24000},
        {25, "25/1", 0.12},
        {59.94, "60000/1001", 3 * 1001.0 / 60000},
        {0, "30000/1001", 3 * 3003.0 / 90000},
    };
    for (const Case &c : cases) {
        const std::string path = dir.file("clip.mov");
        write_clip(path, c.fps);
        const auto j = run_json({"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-show_format",
                                 "-count_packets", "-of", "json", path});
        ASSERT_EQ(j["streams"].size(), 1u);
        const auto &s = j["streams"][0];
        EXPECT_EQ(s["codec_type"], "video");
        EXPECT_EQ(s["codec_tag_string"], "aprh");
        EXPECT_EQ(s["width"], kW);
        EXPECT_EQ(s["height"], kH);
        EXPECT_EQ(s["nb_frames"], std::to_string(kFrames));
        EXPECT_EQ(s["nb_read_packets"], std::to_string(kFrames));
        EXPECT_EQ(s["r_frame_rate"], c.rate) << c.fps;
        EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), c.duration, 1e-6) << c.fps;
        EXPECT_NEAR(std::stod(j["format"]["duration"].get<std::string>()), c.duration, 1e-6);
    }
}

TEST(MovWriterOracle, MediainfoSeesProResRawHq) {
    TempDir dir;
    const std::string path = dir.file("clip.mov");
    write_clip(path, 25.0);
    const auto j = run_json({"/usr/bin/mediainfo", "--Output=JSON", path});
    const auto &tracks = j["media"]["track"];
    ASSERT_EQ(tracks.size(), 2u);
    const auto &v = tracks[1];
    EXPECT_EQ(v["@type"], "Video");
    EXPECT_EQ(v["Format"], "ProRes");
    EXPECT_EQ(v["Format_Profile"], "RAW HQ");
    EXPECT_EQ(v["CodecID"], "aprh");
    EXPECT_EQ(v["Width"], std::to_string(kW));
    EXPECT_EQ(v["Height"], std::to_string(kH));
    EXPECT_EQ(v["FrameCount"], std::to_string(kFrames));
    EXPECT_EQ(v["FrameRate"], "25.000");
    EXPECT_EQ(tracks[0]["Duration"], "0.120");
}
