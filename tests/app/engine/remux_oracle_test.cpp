// The remux checked with Debian's ffmpeg and ffprobe: the denoised video's
// packets and sample description survive byte for byte, and the source's
// first audio and timecode tracks start at the trim offset.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <string>
#include <vector>

#include "app/engine/Remux.h"
#include "core/formats/io/child_process.h"
#include "core/formats/io/tool_paths.h"
#include "tests/fixtures/app/SoundClip.h"
#include "tests/fixtures/cineform_clips.h"
#include "tests/fixtures/prores_clip.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

constexpr int kSampleRate = 48000;

// A source clip made by libavformat (through ffmpeg): a small picture at the
// given rate, 16-bit PCM stereo whose samples count up (so any offset can be
// checked sample-exactly) and a timecode track starting at 01:00:00:00.
bool makeSource(const std::string &path, const std::string &rate, double seconds, bool audio,
                bool timecode, bool secondAudio = false) {
    std::vector<std::string> args = {
        "-f", "lavfi", "-i",
        "testsrc=size=64x48:rate=" + rate + ":duration=" + std::to_string(seconds)};
    const std::string ramp = "aevalsrc=exprs='mod(n\\,30000)/32768|mod(n+7\\,30000)/32768':s=" +
                             std::to_string(kSampleRate) + ":d=" + std::to_string(seconds);
    if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", ramp});
    if (secondAudio)
        args.insert(args.end(),
                    {"-f", "lavfi", "-i",
                     "sine=frequency=1000:sample_rate=48000:duration=" + std::to_string(seconds)});
    args.insert(args.end(), {"-map", "0:v"});
    if (audio) args.insert(args.end(), {"-map", "1:a"});
    if (secondAudio) args.insert(args.end(), {"-map", "2:a"});
    args.insert(args.end(), {"-c:v", "mpeg4", "-c:a", "pcm_s16le"});
    if (timecode) args.insert(args.end(), {"-timecode", "01:00:00:00"});
    args.push_back(path);
    bool ok = false;
    run_ffmpeg(args, &ok);
    return ok;
}

// Our own denoised-movie stand-in: a ProRes RAW movie as the core writes it.
bool makeOutput(const std::string &path, int frames) {
    SceneParams p;
    p.width = 64;
    p.height = 32;
    p.frames = frames;
    return write_prores_clip(path, make_scene(p));
}

std::string videoFrameMd5(const std::string &path) {
    bool ok = false;
    const std::string out =
        run_ffmpeg({"-i", path, "-map", "0:v:0", "-c", "copy", "-f", "framemd5", "-"}, &ok);
    EXPECT_TRUE(ok) << path;
    // Only the packet lines: the header names the time base the muxer chose.
    std::string lines;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        if (!line.empty() && line[0] != '#') lines += line.substr(line.rfind(',') + 1) + "\n";
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

std::vector<std::int16_t> audioSamples(const std::string &path, int stream = 0) {
    bool ok = false;
    const std::string raw = run_ffmpeg({"-i", path, "-map", "0:a:" + std::to_string(stream), "-f",
                                        "s16le", "-acodec", "pcm_s16le", "-"},
                                       &ok);
    if (!ok) return {};
    std::vector<std::int16_t> s(raw.size() / 2);
    std::memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
}

// ffprobe's stream types in order, with each stream's timecode tag.
std::string streams(const std::string &path) {
    const ChildResult r =
        run_child({tool_path_ffprobe(), "-v", "error", "-show_entries",
                   "stream=codec_type:stream_tags=timecode", "-of", "csv=p=0", path},
                  60000);
    EXPECT_TRUE(r.started);
    return r.output;
}

// The first video track's stsd atom, found by walking the atoms.
std::vector<std::uint8_t> videoSampleDescription(const std::string &path) {
    const std::vector<std::uint8_t> b = read_file(path);
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
               (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
    };
    struct A {
        std::size_t start, size;
    };
    auto find = [&](std::size_t begin, std::size_t end, const char *type, std::size_t from) -> A {
        for (std::size_t at = from ? from : begin; at + 8 <= end;) {
            std::size_t size = be32(at);
            if (size == 1 && at + 16 <= end)
                size = (std::size_t(be32(at + 8)) << 32) | be32(at + 12);
            if (size < 8 || at + size > end) break;
            if (std::memcmp(&b[at + 4], type, 4) == 0) return {at, size};
            at += size;
        }
        return {0, 0};
    };
    const A moov = find(0, b.size(), "moov", 0);
    if (!moov.size) return {};
    std::size_t from = moov.start + 8;
    while (true) {
        const A trak = find(moov.start + 8, moov.start + moov.size, "trak", from);
        if (!trak.size) return {};
        const A mdia = find(trak.start + 8, trak.start + trak.size, "mdia", 0);
        const A hdlr = find(mdia.start + 8, mdia.start + mdia.size, "hdlr", 0);
        if (hdlr.size && std::memcmp(&b[hdlr.start + 16], "vide", 4) == 0) {
            const A minf = find(mdia.start + 8, mdia.start + mdia.size, "minf", 0);
            const A stbl = find(minf.start + 8, minf.start + minf.size, "stbl", 0);
            const A stsd = find(stbl.start + 8, stbl.start + stbl.size, "stsd", 0);
            return {b.begin() + stsd.start, b.begin() + stsd.start + stsd.size};
        }
        from = trak.start + trak.size;
    }
}

// Temporaries left in folder: the remux's staged ones (hidden, ".part") and
// any of the older "_remux_" form.
QStringList leftovers(const std::string &folder) {
    return QDir(QString::fromStdString(folder))
        .entryList({QStringLiteral("_remux_*"), QStringLiteral(".*.part")},
                   QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

}  // namespace

TEST(Remux, CarriesAudioAndTimecodeFromTheTrimStart) {
    struct Case {
        const char *rate;
        double fps;
        int startFrame;
        const char *timecode;  // expected at the output's start
    } cases[] = {
        {"24", 24.0, 0, "01:00:00:00"},
        {"24", 24.0, 48, "01:00:02:00"},
        {"24000/1001", 24000.0 / 1001.0, 72, "01:00:03:00"},
        {"24", 24.0, -5, "01:00:00:00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " from " + std::to_string(c.startFrame));
        TempDir dir;
        const std::string src = dir.file("src.mov"), out = dir.file("out.mov");
        ASSERT_TRUE(makeSource(src, c.rate, 4, true, true));
        ASSERT_TRUE(makeOutput(out, 12));
        const std::string md5 = videoFrameMd5(out);
        const auto stsd = videoSampleDescription(out);
        ASSERT_FALSE(stsd.empty());

        ASSERT_EQ(remuxAudioAndTimecode(QString::fromStdString(out), QString::fromStdString(src),
                                        c.startFrame),
                  RemuxOutcome::Replaced);
        EXPECT_EQ(videoFrameMd5(out), md5);
        EXPECT_EQ(videoSampleDescription(out), stsd);
        const std::string s = streams(out);
        EXPECT_NE(s.find("audio"), std::string::npos) << s;
        EXPECT_NE(s.find("data," + std::string(c.timecode)), std::string::npos) << s;

        // Sample-exact: the output's audio is the source's from the offset.
        const auto in = audioSamples(src), got = audioSamples(out);
        const std::size_t skip =
            2 *
            static_cast<std::size_t>(std::llround(std::max(c.startFrame, 0) / c.fps * kSampleRate));
        ASSERT_GT(got.size(), 2000u);
        ASSERT_GE(in.size(), skip + got.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), in.begin() + static_cast<long>(skip)));
        // As long as the video: 12 frames at 23.976.
        EXPECT_NEAR(got.size() / 2.0 / kSampleRate, 12 * 1001.0 / 24000.0, 0.01);
        EXPECT_TRUE(leftovers(dir.path()).isEmpty());
    }
}

TEST(Remux, CarriesWhicheverTrackTheSourceHas) {
    struct Case {
        bool audio, timecode, secondAudio;
        const char *want;  // stream types, in order
    } cases[] = {
        {true, false, false, "video\naudio\n"},
        {false, true, false, "video\ndata,01:00:00:00\n"},
        {true, false, true, "video\naudio\n"},  // only the first audio track
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string src = dir.file("src.mov"), out = dir.file("out.mov");
        ASSERT_TRUE(makeSource(src, "24", 2, c.audio, c.timecode, c.secondAudio));
        ASSERT_TRUE(makeOutput(out, 6));
        ASSERT_EQ(
            remuxAudioAndTimecode(QString::fromStdString(out), QString::fromStdString(src), 0),
            RemuxOutcome::Replaced)
            << c.want;
        std::string s = streams(out);
        // The video stream carries the timecode tag too; only the types count here.
        for (std::size_t p; (p = s.find("video,")) != std::string::npos;)
            s.erase(p + 5, s.find('\n', p) - p - 5);
        EXPECT_EQ(s, c.want);
    }
}

TEST(Remux, LeavesTheOutputUntouchedWhenThereIsNothingToDo) {
    TempDir dir;
    const std::string out = dir.file("out.mov");
    ASSERT_TRUE(makeOutput(out, 4));
    const auto before = read_file(out);
    struct stat st0 {};
    ASSERT_EQ(::stat(out.c_str(), &st0), 0);

    const std::string silent = dir.file("silent.mov");
    ASSERT_TRUE(makeSource(silent, "24", 1, false, false));
    const std::string garbage = dir.file("garbage.mov");
    write_file(garbage, std::vector<std::uint8_t>(4096, 0x5a));
    const std::string good = dir.file("good.mov");
    ASSERT_TRUE(makeSource(good, "24", 1, true, true));
    const QString qout = QString::fromStdString(out);

    EXPECT_EQ(remuxAudioAndTimecode(qout, QString::fromStdString(silent), 0),
              RemuxOutcome::NothingToCarry);
    EXPECT_EQ(remuxAudioAndTimecode(qout, QString::fromStdString(garbage), 0),
              RemuxOutcome::SourceUnreadable);
    EXPECT_EQ(remuxAudioAndTimecode(qout, QString::fromStdString(dir.file("missing.mov")), 0),
              RemuxOutcome::SourceUnreadable);
    // An output that is a folder of frames has no video track.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir.file("frames"))));
    EXPECT_EQ(remuxAudioAndTimecode(QString::fromStdString(dir.file("frames")),
                                    QString::fromStdString(good), 0),
              RemuxOutcome::NoVideo);
    // The new movie cannot be written (its folder is missing): nothing left.
    RemuxOptions unwritable;
    unwritable.temporaryPath = [&](const QString &) {
        return QString::fromStdString(dir.file("gone/_remux_x.mov"));
    };
    EXPECT_EQ(remuxAudioAndTimecode(qout, QString::fromStdString(good), 0, unwritable),
              RemuxOutcome::WriteFailed);
    EXPECT_EQ(read_file(out), before);
    struct stat st1 {};
    ASSERT_EQ(::stat(out.c_str(), &st1), 0);
    EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
    EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
    EXPECT_TRUE(leftovers(dir.path()).isEmpty());
}

TEST(Remux, ReadOnlyFolderKeepsTheOutput) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempDir dir;
    const std::string sub = dir.file("ro");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(sub)));
    const std::string src = dir.file("src.mov"), out = sub + "/out.mov";
    ASSERT_TRUE(makeSource(src, "24", 1, true, true));
    ASSERT_TRUE(makeOutput(out, 4));
    const auto before = read_file(out);
    ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);
    EXPECT_EQ(remuxAudioAndTimecode(QString::fromStdString(out), QString::fromStdString(src), 0),
              RemuxOutcome::WriteFailed);
    ::chmod(sub.c_str(), 0755);
    EXPECT_EQ(read_file(out), before);
    EXPECT_TRUE(leftovers(sub).isEmpty());
}

// A headless run keeps the clip's sound and timecode as a run in the window
// does: the same remux after the core's movie, read back by ffprobe.
TEST(Remux, HeadlessRunCarriesSoundAndTimecode) {
    TempDir dir;
    const std::string clip = dir.file("clip.mov"), out = dir.file("clip_out.mov");
    ASSERT_TRUE(makeOutput(clip, 12));
    ASSERT_TRUE(addSoundAndTimecode(clip, 12 / (24000.0 / 1001.0)));
    const ChildResult r = run_child({CG_BINARY_DIR "/calmgrain", "--headless", "--input", clip,
                                     "--output", out, "--frames", "8", "--window", "3"},
                                    600000, 1 << 20, true);
    ASSERT_EQ(r.exit_status, 0) << r.output;
    const std::vector<ProbedStream> s = probeStreams(out);
    ASSERT_EQ(s.size(), 3u) << streams(out);
    EXPECT_EQ(s[0].type, "video");
    EXPECT_EQ(s[1].type, "audio");
    EXPECT_EQ(s[1].codec, "pcm_s16le");
    EXPECT_NEAR(s[1].duration, 8 / (24000.0 / 1001.0), 0.01);
    EXPECT_EQ(s[2].type, "data");
    EXPECT_EQ(s[2].timecode, "01:00:00:00");
    EXPECT_TRUE(leftovers(dir.path()).isEmpty());
}

// Asked to stop, the remux ends between packets and leaves the movie as it
// was, with no temporary.
TEST(Remux, AStopLeavesTheMovieAsItWas) {
    TempDir dir;
    const std::string src = dir.file("src.mov"), out = dir.file("out.mov");
    ASSERT_TRUE(makeSource(src, "24", 1, true, true));
    ASSERT_TRUE(makeOutput(out, 4));
    const auto before = read_file(out);
    RemuxOptions stop;
    stop.stop = [] { return true; };
    EXPECT_EQ(
        remuxAudioAndTimecode(QString::fromStdString(out), QString::fromStdString(src), 0, stop),
        RemuxOutcome::Stopped);
    EXPECT_EQ(read_file(out), before);
    EXPECT_TRUE(leftovers(dir.path()).isEmpty());
}

// The sound copy of a headless run is under the run's own rules: past a
// file-size limit it fails, the status and the result line say so, the
// movie stays as the core wrote it and no temporary is left.
TEST(Remux, HeadlessSoundCopyPastAFileSizeLimitIsAFailure) {
    TempDir dir;
    const std::string clip = dir.file("clip.mov"), out = dir.file("clip_out.mov");
    ASSERT_TRUE(makeOutput(clip, 24));
    // A second of 48 kHz stereo PCM (192 kB) beside a movie of some 30 kB.
    ASSERT_TRUE(addSoundAndTimecode(clip, 24 / (24000.0 / 1001.0)));
    const ChildResult r = run_child(
        {"/bin/bash", "-c", "ulimit -f 100; exec \"$0\" \"$@\"", CG_BINARY_DIR "/calmgrain",
         "--headless", "--input", clip, "--output", out, "--window", "3"},
        600000, 1 << 20, true);
    EXPECT_EQ(r.exit_status, 252) << r.output;
    EXPECT_NE(r.output.find("s: the source's sound and timecode could not be written (File too "
                            "large); the movie is in " +
                            out + ", without the source's sound and timecode\n"),
              std::string::npos)
        << r.output;
    const std::vector<ProbedStream> s = probeStreams(out);
    ASSERT_EQ(s.size(), 1u) << streams(out);
    EXPECT_EQ(s[0].type, "video");
    EXPECT_TRUE(leftovers(dir.path()).isEmpty()) << leftovers(dir.path()).join(' ').toStdString();
}
