// Clips that index their frames pass over one that cannot be read or decoded
// and go on with the next, for the families whose reader owns its index.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/formats/frame_source.h"
#include "core/formats/io/bad_frames.h"
#include "tests/fixtures/ari_builder.h"
#include "tests/fixtures/cineform_bayer.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/prores_clip.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/zraw_builder.h"

using namespace testkit;

namespace {

using Frames = std::vector<std::vector<std::uint8_t>>;

constexpr int kWidth = 64, kHeight = 8;

Frames zraw_frames() {
    Frames f;
    for (std::uint32_t i = 0; i < 3; ++i)
        f.push_back(zraw_encode_frame(ari_test_samples(kWidth, kHeight, 11, i), kWidth, kHeight));
    return f;
}

std::vector<std::uint8_t> zraw_clip(const Frames &frames) {
    ZrawMovieSpec spec;
    spec.width = kWidth;
    spec.height = kHeight;
    spec.samples = frames;
    return build_zraw_movie(spec);
}

Frames cineform_frames() {
    Frames f;
    for (std::uint32_t i = 0; i < 3; ++i) {
        SceneParams sp;
        sp.width = kWidth;
        sp.height = kHeight;
        sp.frames = 1;
        sp.seed = 7 + i;
        std::vector<std::uint16_t> m = make_scene(sp).clean[0];
        for (auto &v : m) v >>= 4;
        BayerSampleSpec spec;
        bayer_channels(m, kWidth, kHeight, &spec);
        f.push_back(build_bayer_sample(spec));
    }
    return f;
}

std::vector<std::uint8_t> cineform_clip(const Frames &frames) {
    MovieSpec m;
    m.codec = "CFHD";
    m.width = kWidth;
    m.height = kHeight;
    m.samples = frames;
    return build_movie(m);
}

// Reads every frame of the clip: the codes and the frames read.
void read_all(const std::string &path, std::vector<std::int32_t> *codes,
              std::vector<std::vector<std::uint16_t>> *frames) {
    FrameSource src;
    ASSERT_EQ(frame_source_open(&src, path.c_str()), 0) << path;
    std::vector<std::uint16_t> out(std::size_t{src.width} * src.height);
    // Bounded: a source that never passes over its frame would loop.
    for (int i = 0; i < 6 && src.frame_index < src.frame_count; ++i) {
        std::fill(out.begin(), out.end(), 0);
        codes->push_back(frame_source_read(&src, out.data()));
        frames->push_back(out);
    }
    frame_source_close(&src);
}

}  // namespace

TEST(DamagedFrames, AreSkippedAndTheNextFramesRead) {
    struct Case {
        const char *what;
        const char *suffix;
        Frames (*frames)();
        std::vector<std::uint8_t> (*clip)(const Frames &);
        std::function<void(std::vector<std::uint8_t> &)> damage;
        // The reason the reader gives after the frame it passes over.
        const char *why;
    };
    const Case cases[] = {
        {"zraw frame below its header", ".zraw", zraw_frames, zraw_clip,
         [](std::vector<std::uint8_t> &f) { f.resize(40); },
         "not a ZRAW clip, or a frame too short to be one"},
        {"zraw frame of no bytes", ".zraw", zraw_frames, zraw_clip,
         [](std::vector<std::uint8_t> &f) { f.clear(); },
         "the clip cannot be read or has no such frame"},
        {"encrypted zraw frame", ".zraw", zraw_frames, zraw_clip,
         [](std::vector<std::uint8_t> &f) { f[0] = 0x45, f[1] = 0xA3, f[2] = 0x2D, f[3] = 0xEF; },
         "the frame is encrypted"},
        {"cineform sample cut to its first pairs", ".mov", cineform_frames, cineform_clip,
         [](std::vector<std::uint8_t> &f) { f.resize(16); },
         "the movie or sample cannot be read or decoded"},
        {"cineform sample of no bytes", ".mov", cineform_frames, cineform_clip,
         [](std::vector<std::uint8_t> &f) { f.clear(); },
         "the movie or sample cannot be read or decoded"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        const Frames good = c.frames();
        const std::string clean = dir.file(std::string("clean") + c.suffix);
        write_file(clean, c.clip(good));
        Frames bad = good;
        c.damage(bad[1]);
        const std::string damaged = dir.file(std::string("damaged") + c.suffix);
        write_file(damaged, c.clip(bad));

        std::vector<std::int32_t> clean_codes, codes;
        std::vector<std::vector<std::uint16_t>> clean_frames, frames;
        LogCapture captured;
        read_all(clean, &clean_codes, &clean_frames);
        read_all(damaged, &codes, &frames);
        const std::string err = captured.take();
        ASSERT_EQ(clean_codes, (std::vector<std::int32_t>{0, 0, 0})) << c.what;
        ASSERT_EQ(codes, (std::vector<std::int32_t>{0, FRAME_SOURCE_BAD_FRAME, 0}))
            << c.what << "\n"
            << err;
        EXPECT_EQ(frames[0], clean_frames[0]) << c.what;
        EXPECT_EQ(frames[2], clean_frames[2]) << c.what;
        EXPECT_NE(clean_frames[2], clean_frames[0]) << c.what;
        EXPECT_NE(err.find("frame 1 of " + damaged + ": " + c.why + "\n"), std::string::npos)
            << c.what << "\n"
            << err;
    }
}

// A movie whose index comes first but whose frames the file no longer holds
// in full says so at open, and the frames past the end are passed over.
TEST(DamagedFrames, AClipCutShortAfterItsIndexSaysSo) {
    TempDir dir;
    const Frames frames = cineform_frames();
    MovieSpec m;
    m.codec = "CFHD";
    m.width = kWidth;
    m.height = kHeight;
    m.samples = frames;
    m.moov_first = true;
    std::vector<std::uint8_t> bytes = build_movie(m);
    bytes.resize(bytes.size() - frames[2].size() / 2);  // inside the last frame
    const std::string path = dir.file("cut.mov");
    write_file(path, bytes);
    std::vector<std::int32_t> codes;
    std::vector<std::vector<std::uint16_t>> out;
    LogCapture captured;
    read_all(path, &codes, &out);
    const std::string err = captured.take();
    EXPECT_EQ(codes, (std::vector<std::int32_t>{0, 0, FRAME_SOURCE_BAD_FRAME}));
    EXPECT_NE(err.find(path + " is cut short: 1 of its 3 frames lie past the end of the file and "
                              "are missing; the other 2 are read"),
              std::string::npos)
        << err;
}

// The sources of one run share what they found: a damaged frame is decoded
// and reported by the first source that meets it and passed over by the
// others. Outside a run every source reads it afresh.
TEST(DamagedFrames, ARunReportsEachDamagedFrameOnce) {
    TempDir dir;
    const std::string path = dir.file("clip.mov");
    ASSERT_TRUE(write_prores_clip(path, make_scene({.width = 256, .height = 32, .frames = 3})));
    std::vector<std::uint8_t> bytes = read_file(path);
    // Frames start 4 bytes before their "prrf" tag; damage the middle of frame 1.
    std::vector<std::size_t> starts;
    for (std::size_t i = 4; i + 4 <= bytes.size(); ++i)
        if (std::equal(bytes.begin() + static_cast<long>(i),
                       bytes.begin() + static_cast<long>(i) + 4, "prrf"))
            starts.push_back(i - 4);
    ASSERT_EQ(starts.size(), 3u);
    const std::size_t mid = (starts[1] + starts[2]) / 2;
    for (std::size_t i = mid - 32; i < mid + 32; ++i) bytes[i] ^= 0xFF;
    write_file(path, bytes);

    auto read_twice = [&] {
        LogCapture captured;
        for (int source = 0; source < 2; ++source) {
            std::vector<std::int32_t> codes;
            std::vector<std::vector<std::uint16_t>> frames;
            read_all(path, &codes, &frames);
            EXPECT_EQ(codes, (std::vector<std::int32_t>{0, FRAME_SOURCE_BAD_FRAME, 0}));
        }
        const std::string err = captured.take();
        std::size_t said = 0;
        for (std::size_t at = err.find("decode failed at frame 1"); at != std::string::npos;
             at = err.find("decode failed at frame 1", at + 1))
            ++said;
        return said;
    };
    {
        const BadFrameRun run;
        EXPECT_EQ(read_twice(), 1u);
    }
    EXPECT_EQ(read_twice(), 2u);
}
