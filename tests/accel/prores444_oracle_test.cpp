/*
 * Writes small movies through the ProRes 4444 bridge and reads them back with ffprobe and ffmpeg
 * as child processes, so the writer is judged by an independent decoder. The bridge calls pass no
 * handle: open, write_frame and close share one current movie and must come in that order, and the
 * file is inspected only after close. One test checks stream tags and pixels within a tolerance,
 * one checks exact Y'CbCr codes on flat patches, and one checks refused calls and their log lines.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>

#include "accel/accel_bridge.h"
#include "accel/prores444_bridge.h"
#include "core/formats/format_catalogue.h"
#include "core/formats/io/child_process.h"
#include "core/formats/io/tool_paths.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// Returns the first stream's entry. -count_frames makes ffprobe decode the stream and count, which
// fills nb_read_frames independently of what the container claims.
nlohmann::json probe(const std::string &path) {
    ChildResult r = run_child(
        {tool_path_ffprobe(), "-v", "error", "-show_streams", "-count_frames", "-of", "json", path},
        30000);
    EXPECT_EQ(r.exit_status, 0);
    return nlohmann::json::parse(r.output)["streams"][0];
}

// Returns the frames one after another as interleaved R, G, B samples. The vector is sized by the
// bytes that arrived, so callers must check its length before indexing. The plain copy relies on a
// little-endian host, as rgb48le is.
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
    accel_install_bridge();  // the platform writer's lines join the core's log
    LogCapture captured;
    ASSERT_EQ(accel_prores444_open(path.c_str(), w, h, 23.976f), 0);
    std::vector<std::vector<std::uint16_t>> input;
    for (int f = 0; f < frames; ++f) {
        // Planar input: all of R, then all of G, then all of B.
        std::vector<std::uint16_t> rgb(3 * plane);
        for (std::size_t i = 0; i < plane; ++i) {
            const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
            // The ramps stay inside 16 bits: red peaks at 4000 + 50400 + 200 = 54600, green at
            // 8000 + 46500 = 54500, and blue falls no lower than 30000 - 18900 = 11100. Larger
            // frames would need smaller steps.
            rgb[i] = static_cast<std::uint16_t>(4000 + 800 * x + 100 * f);
            rgb[plane + i] = static_cast<std::uint16_t>(8000 + 1500 * y);
            rgb[2 * plane + i] = static_cast<std::uint16_t>(30000 - 300 * x);
        }
        ASSERT_EQ(accel_prores444_write_frame(rgb.data()), 0);
        input.push_back(std::move(rgb));
    }
    // Closing comes before the log and the file are read, since the line with the frame count is
    // expected by then.
    accel_prores444_close();
    const std::string err = captured.take();
    EXPECT_NE(err.find("ProRes444Writer: initialized 64×32 ProRes 4444 → " + path),
              std::string::npos);
    EXPECT_NE(err.find("ProRes444Writer: wrote 3 frames successfully"), std::string::npos);
    // The slot is empty again.
    EXPECT_EQ(accel_prores444_write_frame(input[0].data()), -1);
    accel_prores444_close();

    const nlohmann::json s = probe(path);
    // A missing key reads as "(absent)", so the comparison fails with a readable text instead of
    // an exception.
    auto field = [&](const char *k) { return s.value(k, std::string("(absent)")); };
    EXPECT_EQ(field("codec_name"), "prores");
    EXPECT_EQ(field("codec_tag_string"), "ap4h");
    EXPECT_EQ(s["width"], w);
    EXPECT_EQ(s["height"], h);
    EXPECT_EQ(field("profile"), "4444");
    // The window's offer of this output names the profile written.
    EXPECT_STREQ(input_format_record(INPUT_FORMAT_R3D)->window_outputs[0].label,
                 ("ProRes " + field("profile")).c_str());
    // The float 23.976 has to end up as the exact NTSC fraction, not as a rounded decimal rate.
    EXPECT_EQ(field("r_frame_rate"), "24000/1001");
    EXPECT_EQ(field("nb_read_frames"), "3");
    EXPECT_EQ(field("color_primaries"), "smpte432");
    EXPECT_EQ(field("color_transfer"), "linear");
    EXPECT_EQ(field("color_space"), "bt2020nc");

    // 6 bytes a pixel, three samples of 16 bits: 3 * 64 * 32 * 6 = 36864 bytes.
    const auto rgb = decode_rgb48(path, frames * w * h * 6);
    ASSERT_EQ(rgb.size(), std::size_t(frames) * plane * 3);
    double max_err = 0;
    for (int f = 0; f < frames; ++f)
        for (std::size_t i = 0; i < plane; ++i)
            for (int c = 0; c < 3; ++c) {
                // ffmpeg's samples are interleaved by pixel while the input is planar, hence the
                // two different index forms.
                const double got = rgb[(std::size_t(f) * plane + i) * 3 + c];
                const double want = input[f][c * plane + i];
                max_err = std::max(max_err, std::fabs(got - want));
            }
    EXPECT_LT(max_err, 1200.0);  // 10-bit video range and the codec's quantisation
}

// The frame's Y'CbCr levels are BT.2020 video range exactly: 16 x 16 patches
// of flat colour (which the codec keeps exactly) decoded by ffmpeg at its
// native 12 bits are four times the 10-bit codes worked out by hand from
// Y' = 0.2627 R + 0.6780 G + 0.0593 B, Y = 64 + 876 Y',
// Cb = 512 + 896 (B - Y') / 1.8814, Cr = 512 + 896 (R - Y') / 1.4746.
TEST(ProRes444Writer, LevelsAreBt2020VideoRange) {
    // Worked for pure red: Y' = 0.2627, so Y = 64 + 230.1 = 294, Cb = 512 - 125.1 = 387 and Cr =
    // 512 + 448 = 960.
    const struct Patch {
        std::uint16_t r, g, b;
        int y, cb, cr;
    } patches[] = {
        {65535, 65535, 65535, 940, 512, 512}, {0, 0, 0, 64, 512, 512},
        {65535, 0, 0, 294, 387, 960},         {0, 65535, 0, 658, 189, 100},
        {0, 0, 65535, 116, 960, 476},         {32768, 32768, 32768, 502, 512, 512},
        {40000, 20000, 10000, 394, 405, 654}, {1000, 50000, 30000, 544, 469, 188},
    };
    // Four patches across and two down use the eight table entries exactly; a larger frame would
    // index past the table.
    const int w = 64, h = 32, across = w / 16;
    const std::size_t plane = std::size_t(w) * h;
    std::vector<std::uint16_t> rgb(3 * plane);
    for (std::size_t i = 0; i < plane; ++i) {
        // Pixel 1300 is x = 20, y = 20, which gives 1 * 4 + 1 = 5, the mid grey.
        const Patch &p = patches[(i / w / 16) * across + (i % w) / 16];
        rgb[i] = p.r;
        rgb[plane + i] = p.g;
        rgb[2 * plane + i] = p.b;
    }
    TempDir dir;
    const std::string path = dir.file("levels.mov");
    LogCapture captured;
    ASSERT_EQ(accel_prores444_open(path.c_str(), w, h, 25.0f), 0);
    ASSERT_EQ(accel_prores444_write_frame(rgb.data()), 0);
    accel_prores444_close();
    captured.take();

    // Checked first because the decode below asks for this same format; with any other native
    // format ffmpeg would convert, and the codes would no longer be the stored ones.
    EXPECT_EQ(probe(path).value("pix_fmt", std::string()), "yuv444p12le");
    ChildResult r = run_child({tool_path_ffmpeg(), "-v", "error", "-i", path, "-f", "rawvideo",
                               "-pix_fmt", "yuv444p12le", "-"},
                              30000, plane * 6 + 16);
    ASSERT_EQ(r.exit_status, 0);
    // Must hold before the copy, which writes r.output.size() bytes into a buffer of plane * 6
    // bytes.
    ASSERT_EQ(r.output.size(), plane * 6);
    std::vector<std::uint16_t> yuv(plane * 3);
    std::memcpy(yuv.data(), r.output.data(), r.output.size());
    for (std::size_t i = 0; i < plane; ++i) {
        const std::size_t k = (i / w / 16) * across + (i % w) / 16;
        const Patch &p = patches[k];
        // ASSERT stops at the first wrong sample, so one bad patch does not print hundreds of
        // failures.
        ASSERT_EQ(yuv[i], 4 * p.y) << "patch " << k << " pixel " << i;
        ASSERT_EQ(yuv[plane + i], 4 * p.cb) << "patch " << k << " pixel " << i;
        ASSERT_EQ(yuv[2 * plane + i], 4 * p.cr) << "patch " << k << " pixel " << i;
    }
}

TEST(ProRes444Writer, RefusesWhatItCannotWrite) {
    // The writer's refusals reach the core's log as errors, the platform's
    // lines through the route the accelerators lay at start-up.
    accel_install_bridge();
    LogCapture log;
    // Three separate reasons to refuse: a directory that does not exist, a frame rate of zero and
    // a width of zero.
    EXPECT_EQ(accel_prores444_open("/nonexistent-dir/x.mov", 16, 16, 24.0f), -1);
    EXPECT_EQ(accel_prores444_open("/tmp/x.mov", 16, 16, 0.0f), -1);
    EXPECT_EQ(accel_prores444_open("/tmp/x.mov", 0, 16, 24.0f), -1);
    const std::vector<LogCapture::Line> lines = log.lines();
    // Exactly one line per refused open. ASSERT prints the whole log when the count differs.
    ASSERT_EQ(lines.size(), 3u) << log.text();
    for (const LogCapture::Line &l : lines) {
        EXPECT_EQ(l.level, LogLevel::Error) << l.text;
        // rfind with position 0 can only match at the start, so this tests the prefix and leaves
        // the reason after it free.
        EXPECT_EQ(l.text.rfind("ProRes444Writer: cannot create the movie: ", 0), 0u) << l.text;
    }
    std::uint16_t px[3] = {};
    // A refused open must leave no movie behind, so a write after it fails too.
    EXPECT_EQ(accel_prores444_write_frame(px), -1);
}
