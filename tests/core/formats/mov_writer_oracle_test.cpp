// Our written movies as Debian's ffprobe and mediainfo see them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>

#include "core/formats/cineform/cineform_sink.h"
#include "core/formats/dng/dng_timecode.h"
#include "core/formats/format_catalogue.h"
#include "core/formats/io/child_process.h"
#include "core/formats/prores_raw/mov_writer.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "core/formats/prores_raw/prores_raw_sink.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// The width must be a multiple of 16, or mov_writer_open refuses it. These numbers are both what
// is written and what the tools' reports are compared with.
constexpr int kW = 256, kH = 48, kFrames = 3;

// Encodes the noisy frames of a synthetic scene and writes them as a finished movie at path. A
// failed ASSERT in here ends only this helper; the calling test goes on and then fails on the
// tool's report.
void write_clip(const std::string &path, double fps,
                const std::vector<std::uint8_t> &time_code = {}) {
    SceneParams p;
    p.width = kW;
    p.height = kH;
    p.frames = kFrames;
    const SceneClip clip = make_scene(p);
    MovWriter w;
    ASSERT_EQ(mov_writer_open(&w, path.c_str(), kW, kH, fps), 0);
    // The track is handed over after the open and before the first frame, computed from the same
    // fps as the movie. Without a code the movie has a video stream alone, which the first test's
    // stream count relies on.
    if (!time_code.empty()) {
        QtTimecodeTrack track;
        ASSERT_TRUE(smpte_timecode_track(time_code.data(), fps, &track));
        mov_writer_set_time_code(&w, track);
    }
    std::vector<std::uint8_t> buf(prores_raw_max_frame_size(kW, kH));
    for (const auto &f : clip.noisy) {
        // The buffer holds the largest possible frame and is reused, so n, not buf.size(), is the
        // frame's length. It is checked to be positive before it is narrowed to 32 bits.
        const std::int64_t n = prores_raw_encode_frame(f.data(), kW, kH, buf.data(), buf.size());
        ASSERT_GT(n, 0);
        ASSERT_EQ(mov_writer_write_frame(&w, buf.data(), static_cast<std::uint32_t>(n)), 0);
    }
    ::testing::internal::CaptureStdout();
    // Closing writes the movie index, so it must come before a tool looks at the file. It also
    // prints a summary to stdout, hence the capture around it.
    ASSERT_EQ(mov_writer_close(&w), 0);
    ::testing::internal::GetCapturedStdout();
}

// A bad exit status is recorded but does not stop the helper. Output that is not JSON makes parse
// throw, which gtest reports as a failure of the calling test.
nlohmann::json run_json(const std::vector<std::string> &argv) {
    const ChildResult r = run_child(argv, 60000);
    EXPECT_EQ(r.exit_status, 0) << argv[0];
    return nlohmann::json::parse(r.output);
}

}  // namespace

TEST(MovWriterOracle, FfprobeSeesProResRawWithSizeCountAndRate) {
    TempDir dir;
    // The rate is the exact fraction expected: 59.94 must come out as 60000/1001, and 0 as the
    // default 3003/90000 per frame, which reduces to 30000/1001. The duration is three frames
    // long, at 25 fps 3/25 = 0.12 s.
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
        // ffprobe prints these counts as JSON strings, unlike width and height. The first comes
        // from the movie's index, the second from reading the packets, so together they show that
        // the index matches the data.
        EXPECT_EQ(s["nb_frames"], std::to_string(kFrames));
        EXPECT_EQ(s["nb_read_packets"], std::to_string(kFrames));
        EXPECT_EQ(s["r_frame_rate"], c.rate) << c.fps;
        EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), c.duration, 1e-6) << c.fps;
        EXPECT_NEAR(std::stod(j["format"]["duration"].get<std::string>()), c.duration, 1e-6);
    }
}

// An SMPTE code: frames, seconds, minutes, hours in BCD; flags on the frames.
std::vector<std::uint8_t> smpte(int h, int m, int s, int f, std::uint8_t flags = 0) {
    // Puts the tens in the high four bits and the units in the low four, so 23 becomes 0x23. It
    // holds for 0 to 99.
    auto b = [](int v) { return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10)); };
    // The flags share the frames byte, whose tens digit stays below 3 here, so 0x40 does not touch
    // it: frame 2 with 0x40 gives 0x42.
    return {static_cast<std::uint8_t>(b(f) | flags), b(s), b(m), b(h), 0, 0, 0, 0};
}

std::string ffprobe_time_code(const std::string &path) {
    const auto j =
        run_json({"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-of", "json", path});
    for (const auto &s : j["streams"])
        if (s["codec_tag_string"] == "tmcd") return s["tags"].value("timecode", "");
    // A text rather than an empty string, so that a failed comparison tells a missing track from a
    // track without a timecode tag.
    return "no timecode track";
}

TEST(MovWriterOracle, FfprobeReadsTheTimeCode) {
    TempDir dir;
    // ffprobe writes a semicolon before the frames of a drop-frame code. As frame counts,
    // 00:10:00;02 is 10*1800 - 2*9 + 2 = 17984 and 00:11:00;02 is 11*1800 - 2*10 + 2 = 19782; a
    // wrong number of dropped frames shows as another label.
    const struct {
        double fps;
        std::vector<std::uint8_t> code;
        const char *seen;
    } cases[] = {
        {25, smpte(1, 2, 3, 4), "01:02:03:04"},
        {24000.0 / 1001, smpte(23, 59, 59, 23), "23:59:59:23"},
        // Drop-frame numbering: minute 10 keeps its frames 0 and 1, minute 11
        // starts at 2.
        {30000.0 / 1001, smpte(0, 10, 0, 2, 0x40), "00:10:00;02"},
        {30000.0 / 1001, smpte(0, 11, 0, 2, 0x40), "00:11:00;02"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seen);
        const std::string path = dir.file("tc.mov");
        write_clip(path, c.fps, c.code);
        EXPECT_EQ(ffprobe_time_code(path), c.seen);
        const auto j = run_json({"/usr/bin/ffprobe", "-v", "error", "-show_streams",
                                 "-count_packets", "-of", "json", path});
        // The time code adds a second stream, and the video must stay first with all its packets.
        ASSERT_EQ(j["streams"].size(), 2u);
        EXPECT_EQ(j["streams"][0]["nb_read_packets"], std::to_string(kFrames));
    }
}

// A CinemaDNG sequence's movie starts at the time code of the first frame it
// holds, read from that frame's own file, whichever movie it is written as.
TEST(MovWriterOracle, ADngSequencesTimeCodeGoesIntoItsMovies) {
    TempDir dir;
    SourceMeta meta;
    for (int i = 0; i < 4; ++i) {
        DngFixture d = dng_fixture(8, 4, 12);
        // File i carries frame number 20 + i, so the code read back names the file it came from.
        d.time_codes = smpte(10, 0, 0, 20 + i);
        char name[16];
        std::snprintf(name, sizeof name, "f%d.dng", i);
        meta.dng_files.push_back(dir.file(name));
        write_dng(meta.dng_files.back(), d);
    }
    // The clip's own code is that of f0.dng. A sink that used it for a movie starting later would
    // give 20 instead of 22.
    meta.time_codes = smpte(10, 0, 0, 20);
    meta.fps = 25;
    const std::vector<std::uint16_t> frame(std::size_t{kW} * kH, 4096);
    for (const BayerSinkOpen open : {prores_raw_sink_open, cineform_sink_open}) {
        const OutputChoice choice{OUTPUT_FORMAT_AUTO, kW, kH, 25.0f, 12, 0};
        const std::string out = dir.file(open == prores_raw_sink_open ? "seq.mov" : "seq_cf.mov");
        SCOPED_TRACE(out);
        SinkFailure why;
        LogCapture captured;
        ::testing::internal::CaptureStdout();
        auto sink = open(choice, meta, out, &why);
        ASSERT_TRUE(sink);
        // Writing starts at source frame 2, so the start code has to come from f2.dng, 20 + 2 =
        // 22.
        for (int n = 2; n < 4; ++n) ASSERT_TRUE(sink->write(frame.data(), n));
        ASSERT_TRUE(sink->finish(true));
        ::testing::internal::GetCapturedStdout();
        captured.take();
        EXPECT_EQ(ffprobe_time_code(out), "10:00:00:22");
    }
}

TEST(MovWriterOracle, MediainfoSeesProResRawHq) {
    TempDir dir;
    const std::string path = dir.file("clip.mov");
    write_clip(path, 25.0);
    const auto j = run_json({"/usr/bin/mediainfo", "--Output=JSON", path});
    const auto &tracks = j["media"]["track"];
    // mediainfo lists a general track for the file first, then the video track. Its values are
    // strings, numbers included.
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
