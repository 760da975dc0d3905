#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>

#include "accel/prores444_bridge.h"
#include "core/formats/io/child_process.h"
#include "core/formats/io/tool_paths.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

nlohmann::json probe(const std::string &path) {
    ChildResult r = run_child(
        {tool_path_ffprobe(), "-v", "error", "-show_streams", "-count_frames", "-of", "json", path},
        30000);
    EXPECT_EQ(r.exit_status, 0);
    return nlohmann::json::parse(r.output)["streams"][0];
}

std::vector<std::uint16_t> decode_rgb48(const std::string &path, int frame_bytes_total) {
    ChildResult r = run_child({tool_path_ffmpeg(), "-v", "error", "-i", path, "-f", "rawvideo",
                               "-pix_fmt", "rgb48le", "-"},
                              30000, static_cast<std::size_t>(frame_bytes_total) + 16);
    EXPECT_EQ(r.exit_status, 0);
    std::vector<std::uint16_t> v(r.output.size() / 2);
    std::memcpy(v.data(), r.output.data(), v.size() * 2);
    return v;
}

}  // namespace

TEST(ProRes444Writer, MovieReadBackByFfmpeg) {
    TempDir dir;
    const std::string path = dir.file("rgb.mov");
    write_file(path, {1, 2, 3});  // an existing file is replaced
    const int w = 64, h = 32, frames = 3;
    const std::size_t plane = std::size_t(w) * h;
    testing::internal::CaptureStderr();
    ASSERT_EQ(accel_prores444_open(path.c_str(), w, h, 23.976f), 0);
    std::vector<std::vector<std::uint16_t>> input;
    for (int f = 0; f < frames; ++f) {
        std::vector<std::uint16_t> rgb(3 * plane);
        for (std::size_t i = 0; i < plane; ++i) {
            const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
            rgb[i] = static_cast<std::uint16_t>(4000 + 800 * x + 100 * f);
            rgb[plane + i] = static_cast<std::uint16_t>(8000 + 1500 * y);
            rgb[2 * plane + i] = static_cast<std::uint16_t>(30000 - 300 * x);
        }
        ASSERT_EQ(accel_prores444_write_frame(rgb.data()), 0);
        input.push_back(std::move(rgb));
    }
    accel_prores444_close();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ProRes444Writer: initialized 64×32 ProRes 4444 → " + path),
              std::string::npos);
    EXPECT_NE(err.find("ProRes444Writer: wrote 3 frames successfully"), std::string::npos);
    // The slot is empty again.
    EXPECT_EQ(accel_prores444_write_frame(input[0].data()), -1);
    accel_prores444_close();

    const nlohmann::json s = probe(path);
    auto field = [&](const char *k) { return s.value(k, std::string("(absent)")); };
    EXPECT_EQ(field("codec_name"), "prores");
    EXPECT_EQ(field("codec_tag_string"), "ap4h");
    EXPECT_EQ(s["width"], w);
    EXPECT_EQ(s["height"], h);
    EXPECT_EQ(field("profile"), "4444");
    EXPECT_EQ(field("r_frame_rate"), "24000/1001");
    EXPECT_EQ(field("nb_read_frames"), "3");
    EXPECT_EQ(field("color_primaries"), "smpte432");
    EXPECT_EQ(field("color_transfer"), "linear");
    EXPECT_EQ(field("color_space"), "bt2020nc");

    const auto rgb = decode_rgb48(path, frames * w * h * 6);
    ASSERT_EQ(rgb.size(), std::size_t(frames) * plane * 3);
    double max_err = 0;
    for (int f = 0; f < frames; ++f)
        for (std::size_t i = 0; i < plane; ++i)
            for (int c = 0; c < 3; ++c) {
                const double got = rgb[(std::size_t(f) * plane + i) * 3 + c];
                const double want = input[f][c * plane + i];
                max_err = std::max(max_err, std::fabs(got - want));
            }
    EXPECT_LT(max_err, 1200.0);  // 10-bit video range and the codec's quantisation
}

TEST(ProRes444Writer, RefusesWhatItCannotWrite) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(accel_prores444_open("/nonexistent-dir/x.mov", 16, 16, 24.0f), -1);
    EXPECT_EQ(accel_prores444_open("/tmp/x.mov", 16, 16, 0.0f), -1);
    EXPECT_EQ(accel_prores444_open("/tmp/x.mov", 0, 16, 24.0f), -1);
    testing::internal::GetCapturedStderr();
    std::uint16_t px[3] = {};
    EXPECT_EQ(accel_prores444_write_frame(px), -1);
}
