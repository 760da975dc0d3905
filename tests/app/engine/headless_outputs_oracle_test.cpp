// The real program never loses an earlier output: a write that fails keeps
// the frames done under a name of their own, and a frame sequence never lands
// in a folder of other files. Movies are counted by ffprobe.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/formats/frame_source.h"
#include "core/formats/io/child_process.h"
#include "tests/fixtures/app/SoundClip.h"
#include "tests/fixtures/braw_builder.h"
#include "tests/fixtures/cineform_clips.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/prores_clip.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/sample_clip.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

struct Ran {
    int status;
    std::string err;
};

// The real program, with a file-size limit when limit_bytes is not 0.
Ran calmgrain(std::vector<std::string> args, long limit_bytes = 0) {
    args.insert(args.begin(), std::string(CG_BINARY_DIR) + "/calmgrain");
    if (limit_bytes)
        args.insert(args.begin(),
                    {"/usr/bin/prlimit", "--fsize=" + std::to_string(limit_bytes), "--"});
    ChildResult r = run_child(args, 120000, 1 << 20, /*merge_stderr=*/true);
    return {r.exit_status, r.output};
}

int frames_in(const std::string &path) {
    FrameSource src;
    if (frame_source_open(&src, path.c_str()) != 0) return -1;
    const int n = static_cast<int>(src.frame_count);
    frame_source_close(&src);
    return n;
}

int ffprobe_frames(const std::string &path) {
    const std::string n = probe_value(run_ffprobe(path), "nb_frames");
    return n.empty() ? -1 : std::stoi(n);
}

void write_dng_folder(const std::string &folder, int frames, int w, int h) {
    ::mkdir(folder.c_str(), 0755);
    for (int i = 0; i < frames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/A001_%04d.dng", i + 1);
        write_dng(folder + name, dng_fixture(w, h, 12, static_cast<std::uint32_t>(i + 1)));
    }
}

// The last progress line of a run's messages ("" when there is none).
std::string last_progress_line(const std::string &text) {
    std::string last;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, 6, "Frame ") == 0) last = text.substr(at, end - at);
        at = end + 1;
    }
    return last;
}

}  // namespace

// Through a pipe the last progress line is the count the run ended on: every
// frame of a whole run, whatever its kind of source.
TEST(HeadlessOutputs, ThroughAPipeTheLastProgressLineCountsEveryFrame) {
    TempDir dir;
    const std::string rgb = dir.file("rgb.mov"), shot = dir.file("shot"), raw = dir.file("raw.mov");
    ASSERT_TRUE(ffmpeg_make_cineform(rgb, 128, 64, 6, 30));
    write_dng_folder(shot, 30, 64, 32);
    ASSERT_TRUE(write_prores_clip(raw, make_scene({.width = 64, .height = 32, .frames = 30})));
    for (const std::string &input : {rgb, shot, raw}) {
        SCOPED_TRACE(input);
        const Ran r = calmgrain({"--headless", "--input", input, "--window", "3"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(last_progress_line(r.err).rfind("Frame 30/30 (100%)", 0), 0u) << r.err;
    }
}

// A write that fails part-way (the file-size limit stands in for a full disk)
// ends the run with -4 and the reason, leaves the earlier output as it was and
// keeps the frames done as a valid, shorter clip beside it. A limit below one
// frame file fails a sequence at its first frame: nothing is kept.
TEST(HeadlessOutputs, AFailedWriteNeverReplacesAnEarlierOutput) {
    TempDir dir;
    const SceneClip clip = make_scene({.width = 256, .height = 128, .frames = 12});
    const std::string mov = dir.file("clip.mov"), braw = dir.file("clip.braw");
    const std::string rgb = dir.file("rgb.mov"), shot = dir.file("shot");
    ASSERT_TRUE(write_prores_clip(mov, clip));
    MovieSpec spec;
    spec.codec = "brhq";
    spec.width = 256;
    spec.height = 128;
    write_file(braw, build_braw_clip(
                         encode_braw_frames(braw_layout(256, 128, 2, 2, 32), clip.noisy), spec));
    ASSERT_TRUE(ffmpeg_make_cineform(rgb, 256, 128, 6, 12));
    write_dng_folder(shot, 12, 256, 128);

    struct Case {
        const char *what;
        std::string input, format, output;
        long limit;
        bool sequence;
        bool keeps;  // the frames done are kept beside the earlier output
    } cases[] = {
        {"ProRes RAW", mov, "mov", "out_prores.mov", 150000, false, true},
        {"CineForm", mov, "cfhd", "out_cf.mov", 150000, false, true},
        {"Blackmagic RAW", braw, "braw", "out.braw", 120000, false, true},
        // The platform's muxer cannot close a movie with no room left.
        {"ProRes 4444", rgb, "mov", "out_444.mov", 200000, false, false},
        {"CinemaDNG", shot, "dng", "out_dng", 20000, true, false},
        {"OpenEXR", rgb, "exr", "out_exr", 20000, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.file(c.output);
        if (c.sequence) {
            ::mkdir(out.c_str(), 0755);
            write_file(out + "/A001_0001.dng", {7});
        } else {
            write_file(out, {1, 2, 3});
        }
        const auto before = folder_tree(dir.path());
        const Ran r = calmgrain({"--headless", "--input", c.input, "--output-format", c.format,
                                 "--window", "3", "--output", out},
                                c.limit);
        EXPECT_EQ(r.status, 252) << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("FAILED with code -4 after "), std::string::npos) << r.err;
        const auto after = folder_tree(dir.path());
        for (const auto &[path, bytes] : before) EXPECT_EQ(after.at(path), bytes) << path;
        std::size_t added = 0;
        for (const auto &[path, bytes] : after) added += before.count(path) ? 0 : 1;
        if (!c.keeps) {
            EXPECT_EQ(added, 0u) << r.err;
            EXPECT_NE(r.err.find("; no frame was written\n"), std::string::npos) << r.err;
            continue;
        }
        const std::string stem = c.output.substr(0, c.output.rfind('.'));
        const std::string kept = dir.file(stem + "_incomplete" + c.output.substr(stem.size()));
        EXPECT_EQ(added, 1u) << r.err;
        EXPECT_NE(r.err.find("; the frames done are in " + kept + "\n"), std::string::npos)
            << r.err;
        const int n = ffprobe_frames(kept);
        EXPECT_GE(n, 1) << r.err;
        EXPECT_LT(n, 12) << r.err;
        if (c.input != rgb) {
            EXPECT_EQ(frames_in(kept), n);
        }
    }
}

// A CinemaDNG output never mixes with other frames: a second run, or a run
// whose output names another camera's folder, writes a folder of its own
// beside it and says where; the folder there keeps every file.
TEST(HeadlessOutputs, ASequenceNeverLandsInAFolderOfOtherFiles) {
    TempDir dir;
    const std::string roll_a = dir.file("rollA"), roll_b = dir.file("rollB");
    write_dng_folder(roll_a, 6, 64, 32);
    write_dng_folder(roll_b, 4, 64, 32);  // the same file names as rollA's first four
    const auto b_before = folder_tree(roll_b);

    Ran r = calmgrain({"--headless", "--input", roll_a, "--window", "3", "--output", roll_b});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(folder_tree(roll_b) == b_before);
    EXPECT_NE(r.err.find("DONE in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("s → " + dir.file("rollB_2") + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(frames_in(dir.file("rollB_2")), 6);

    // The default output twice, the second time of fewer frames: the first
    // output keeps its six frames, the second has its three and no stale one.
    r = calmgrain({"--headless", "--input", roll_a, "--window", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = calmgrain({"--headless", "--input", roll_a, "--window", "3", "--frames", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(frames_in(dir.file("rollA_denoised")), 6);
    EXPECT_EQ(frames_in(dir.file("rollA_denoised_2")), 3);
    EXPECT_NE(r.err.find("s → " + dir.file("rollA_denoised_2") + "\n"), std::string::npos) << r.err;
}

// A run stopped by SIGINT keeps the frames done as a shorter movie that
// carries the sound and timecode of those frames, cut to their length.
TEST(HeadlessOutputs, AStoppedRunKeepsTheSoundOfItsFrames) {
    TempDir dir;
    const std::string clip = dir.file("clip.mov"), out = dir.file("out.mov");
    constexpr double kRate = 24000.0 / 1001.0;
    const int frames = 400;
    ASSERT_TRUE(make_sample_clip(clip, frames, "256x128", 120000));
    ASSERT_TRUE(addSoundAndTimecode(clip, frames / kRate));
    ChildProcess p;
    ASSERT_TRUE(p.start({std::string(CG_BINARY_DIR) + "/calmgrain", "--headless", "--input", clip,
                         "--window", "5", "--output", out, "--verbose"},
                        false, /*merge_stderr=*/true));
    std::string text;
    char buf[4096];
    // Stopped once a few frames are done.
    while (text.find("denoise_core: frame 3 (") == std::string::npos) {
        const std::size_t n = p.read(buf, sizeof buf, 120000);
        ASSERT_TRUE(n > 0) << text;
        text.append(buf, n);
    }
    ::kill(p.pid(), SIGINT);
    for (std::size_t n; (n = p.read(buf, sizeof buf, 120000)) > 0;) text.append(buf, n);
    ASSERT_EQ(p.wait(120000), 130) << text;
    const std::string kept = dir.file("out_incomplete.mov");
    ASSERT_NE(text.find("; the frames done are in " + kept + "\n"), std::string::npos) << text;
    // The last progress line counts the frames the shorter movie holds.
    EXPECT_EQ(
        last_progress_line(text).rfind(
            "Frame " + std::to_string(ffprobe_frames(kept)) + "/" + std::to_string(frames), 0),
        0u)
        << text;
    const std::vector<ProbedStream> streams = probeStreams(kept);
    ASSERT_EQ(streams.size(), 3u) << text;
    EXPECT_EQ(streams[0].type, "video");
    EXPECT_LT(streams[0].duration, frames / kRate - 0.01);
    EXPECT_EQ(streams[1].type, "audio");
    EXPECT_NEAR(streams[1].duration, streams[0].duration, 0.05);
    EXPECT_EQ(streams[2].timecode, "01:00:00:00");
}
