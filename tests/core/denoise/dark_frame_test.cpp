#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/denoise/dark_frame.h"
#include "core/formats/frame_source.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/memory_source.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using Frame = std::vector<u16>;

FrameSource open_frames(int w, int h, std::vector<Frame> frames, std::set<int> fail = {}) {
    testkit::MemorySourceSpec ms;
    ms.width = w;
    ms.height = h;
    ms.frames = std::move(frames);
    ms.fail_reads = std::move(fail);
    FrameSource src;
    testkit::memory_source_open(&src, ms);
    return src;
}

// A folder "shot" in dir of `count` W x H DNG frames at 100, each with the
// hot pixels hot(f, samples) sets in frame f; the frames' samples in clip.
template <typename Hot>
void write_shot(const testkit::TempDir &dir, int W, int H, int count, Hot &&hot,
                std::vector<Frame> *clip) {
    const std::string folder = dir.file("shot");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (int f = 0; f < count; ++f) {
        testkit::DngFixture spec = testkit::dng_fixture(W, H, 16);
        spec.samples.assign(W * H, 100);
        hot(f, spec.samples);
        clip->push_back(spec.samples);
        char name[32];
        std::snprintf(name, sizeof name, "/f_%04d.dng", f + 1);
        testkit::write_dng(folder + name, spec);
    }
}

TEST(DarkFrameLoad, AveragesEveryFrameTruncating) {
    FrameSource src = open_frames(2, 2, {{1, 2, 3, 65535}, {2, 2, 4, 65535}, {2, 2, 4, 65534}});
    u16 *dark = dark_frame_load_source(&src, "dark.mov", 2, 2);
    ASSERT_NE(dark, nullptr);
    EXPECT_EQ(Frame(dark, dark + 4), (Frame{1, 2, 3, 65534}));
    std::free(dark);
    frame_source_close(&src);

    // One frame is the dark frame; a read failure ends the average early.
    src = open_frames(2, 2, {{5, 6, 7, 8}, {100, 100, 100, 100}}, {1});
    dark = dark_frame_load_source(&src, "dark.mov", 2, 2);
    ASSERT_NE(dark, nullptr);
    EXPECT_EQ(Frame(dark, dark + 4), (Frame{5, 6, 7, 8}));
    std::free(dark);
    frame_source_close(&src);
}

TEST(DarkFrameLoad, RefusesAnotherSizeOrNoFrame) {
    FrameSource src = open_frames(2, 2, {{1, 2, 3, 4}});
    EXPECT_EQ(dark_frame_load_source(&src, "dark.mov", 4, 2), nullptr);
    frame_source_close(&src);
    src = open_frames(2, 2, {{1, 2, 3, 4}}, {0});
    EXPECT_EQ(dark_frame_load_source(&src, "dark.mov", 2, 2), nullptr);
    frame_source_close(&src);
    EXPECT_EQ(dark_frame_load("/nonexistent/dark.mov", 2, 2), nullptr);
}

TEST(DarkFrameAutoEstimate, HotOnlyWellAboveTheSameColourMedian) {
    // 10 x 10 frames: three candidate pixels with uniform same-colour
    // surroundings (500 over 0, 700 over 300, 1000 over 250).
    const int W = 10, H = 10;
    Frame f(W * H, 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (y % 2 == 0 && x % 2 == 1) f[y * W + x] = 300;  // one colour at 300
            if (y % 2 == 1 && x % 2 == 1) f[y * W + x] = 250;  // another at 250
        }
    // Apart from each other: neighbours that stand out too would make them
    // one detail of the picture.
    f[2 * W + 2] = 500;   // colour at 0
    f[2 * W + 7] = 700;   // colour at 300
    f[7 * W + 5] = 1000;  // colour at 250
    // The minimum over frames: a second frame brighter everywhere but one pixel.
    Frame g = f;
    for (auto &v : g) v = static_cast<u16>(v + 50);
    g[7 * W + 5] = 1000;
    FrameSource src = open_frames(W, H, {g, f});
    Frame map(W * H, 0);
    std::uint32_t count = 99;
    ASSERT_EQ(dark_frame_auto_estimate_source(&src, map.data(), &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(map[7 * W + 5], 750);
    EXPECT_EQ(map[2 * W + 2], 0);
    EXPECT_EQ(map[2 * W + 7], 0);
    frame_source_close(&src);

    // The first frame must be readable.
    src = open_frames(W, H, {f}, {0});
    EXPECT_EQ(dark_frame_auto_estimate_source(&src, map.data(), nullptr), -1);
    frame_source_close(&src);
    EXPECT_EQ(dark_frame_auto_estimate("/nonexistent/clip.mov", map.data(), nullptr), -1);
}

// A hot pixel is one sample: two or more bright samples side by side, in
// any direction and of any colours, are a detail of the picture; so is a
// star, whose light a lens spreads onto its direct neighbours, however
// little.
TEST(DarkFrameAutoEstimate, BrightSamplesTogetherAreNeverHot) {
    const int W = 16, H = 16;
    struct Case {
        std::vector<std::pair<int, int>> bright;  // (x, y), at 30000
        std::uint32_t hot;
        u16 around = 2000;  // the star's four direct neighbours
    };
    for (const Case &c : {Case{{{7, 7}}, 1}, Case{{{7, 7}, {8, 7}}, 0}, Case{{{7, 7}, {7, 8}}, 0},
                          Case{{{7, 7}, {8, 8}}, 0}, Case{{{8, 7}, {7, 8}}, 0},
                          Case{{{6, 7}, {7, 7}, {8, 7}}, 0}, Case{{{7, 7}}, 0, 6200}}) {
        SCOPED_TRACE(testing::Message()
                     << c.bright.size() << " at " << c.bright[0].first << " " << c.around);
        Frame f(W * H, 2000);
        for (auto [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}})
            f[(7 + dy) * W + 7 + dx] = c.around;
        for (auto [x, y] : c.bright) f[y * W + x] = 30000;
        FrameSource src = open_frames(W, H, {f, f});
        Frame map(W * H, 0);
        std::uint32_t count = 99;
        ASSERT_EQ(dark_frame_auto_estimate_source(&src, map.data(), &count), 0);
        frame_source_close(&src);
        EXPECT_EQ(count, c.hot);
        EXPECT_EQ(map[7 * W + 7], c.hot ? 28000 : 0);
    }
}

// An estimated hot pixel loses its excess, but never more than it stands
// above its same-colour neighbours in the frame at hand: where something
// bright passes over it, the picture keeps its light.
TEST(EstimatedHotRepair, TakesNoMoreThanThePixelStandsOut) {
    const int W = 8, H = 8;
    const std::vector<EstimatedHot> hot = {{3 * W + 3, 5000}, {0, 5000}};
    struct Case {
        u16 around, at;
        u16 repaired;
    };
    for (const Case c : {Case{1000, 6000, 1000}, Case{1000, 9000, 4000}, Case{1000, 3000, 1000},
                         Case{1000, 800, 800}}) {
        SCOPED_TRACE(c.at);
        Frame f(W * H, c.around);
        f[3 * W + 3] = c.at;
        f[0] = c.at;  // a corner: three same-colour neighbours
        estimated_hot_repair(f.data(), W, H, hot);
        EXPECT_EQ(f[3 * W + 3], c.repaired);
        EXPECT_EQ(f[0], c.repaired);
        EXPECT_EQ(f[3 * W + 4], c.around);
    }
}

TEST(DarkFrameAutoEstimate, SamplesUpToThirtyFramesEvenlySpaced) {
    // 90 frames: step 3, frames 0, 3, ..., 87 are used; frame 88 is darker
    // at one pixel but is never read for the minimum.
    const int W = 6, H = 6;
    std::vector<Frame> frames(90, Frame(W * H, 1000));
    frames[88][0] = 10;
    frames[87][1] = 20;
    FrameSource src = open_frames(W, H, frames);
    Frame map(W * H, 0);
    ASSERT_EQ(dark_frame_auto_estimate_source(&src, map.data(), nullptr), 0);
    EXPECT_EQ(src.frame_index, 88u);
    frame_source_close(&src);
}

TEST(DarkFrameAutoEstimate, SeveralReadersOfASeekableClipFindWhatOneReaderFinds) {
    // 90 frames of a DNG folder: frames 0, 3, ..., 87 are sampled, shared
    // among several readers that seek. Hot pixel A is dimmest in frame 0 (the
    // first reader's), B in frame 87 (the last reader's); B is dimmer still in
    // frame 88, which is not sampled.
    const int W = 16, H = 8;
    const int a = 2 * W + 6, b = 4 * W + 4;
    testkit::TempDir dir;
    const std::string folder = dir.file("shot");
    std::vector<Frame> clip;
    ASSERT_NO_FATAL_FAILURE(write_shot(
        dir, W, H, 90,
        [&](int f, Frame &s) {
            s[a] = f == 0 ? 900 : 3000;
            s[b] = f == 87 ? 1500 : f == 88 ? 600 : 2000;
        },
        &clip));
    Frame map(W * H, 0);
    std::uint32_t count = 0;
    ASSERT_EQ(dark_frame_auto_estimate(folder.c_str(), map.data(), &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(map[a], 800);
    EXPECT_EQ(map[b], 1400);

    FrameSource src;
    ASSERT_EQ(frame_source_open(&src, folder.c_str()), 0);
    Frame one(W * H, 0);
    std::uint32_t one_count = 0;
    ASSERT_EQ(dark_frame_auto_estimate_source(&src, one.data(), &one_count), 0);
    frame_source_close(&src);
    EXPECT_EQ(one_count, count);
    EXPECT_EQ(one, map);
}

// A caller that reads a range of the clip itself hands in the sampled frames
// of that range: the estimate then finds what it finds reading them all, and
// the first sampled frame, when the caller's, must come from the caller.
TEST(DarkFrameAutoEstimate, FramesLeftToTheCallerCountAsRead) {
    // 40 frames of a DNG folder: step 1, frames 0..29 are sampled. Hot pixel
    // A is dimmest in frame 0, B in frame 12 and C in frame 29.
    const int W = 16, H = 8;
    const int a = 2 * W + 6, b = 4 * W + 4, c = 6 * W + 10;
    testkit::TempDir dir;
    const std::string folder = dir.file("shot");
    std::vector<Frame> clip;
    ASSERT_NO_FATAL_FAILURE(write_shot(
        dir, W, H, 40,
        [&](int f, Frame &s) {
            s[a] = f == 0 ? 900 : 3000;
            s[b] = f == 12 ? 1500 : 2000;
            s[c] = f == 29 ? 1100 : 2500;
        },
        &clip));
    Frame whole(W * H, 0);
    std::uint32_t whole_count = 0;
    ASSERT_EQ(dark_frame_auto_estimate(folder.c_str(), whole.data(), &whole_count), 0);
    ASSERT_EQ(whole_count, 3u);
    EXPECT_EQ(whole[b], 1400);

    struct Case {
        std::int64_t from, to;
        bool hand_first;
    };
    for (const Case k :
         {Case{0, 15, true}, Case{10, 25, true}, Case{25, 40, true}, Case{0, 15, false}}) {
        SCOPED_TRACE(testing::Message() << k.from << ".." << k.to << " " << k.hand_first);
        DarkFrameEstimate estimate;
        ASSERT_EQ(estimate.read(folder.c_str(), k.from, k.to), 0);
        EXPECT_FALSE(estimate.wants(k.from - 1));
        EXPECT_FALSE(estimate.wants(35));  // in range or not, never sampled
        for (std::int64_t f = k.from; f < k.to; ++f) {
            EXPECT_EQ(estimate.wants(f), f < 30);
            if (f > 0 || k.hand_first) estimate.take(f, clip[static_cast<std::size_t>(f)].data());
        }
        Frame map(W * H, 0);
        std::uint32_t count = 0;
        if (!k.hand_first) {
            EXPECT_EQ(estimate.finish(map.data(), &count), -1);
            continue;
        }
        ASSERT_EQ(estimate.finish(map.data(), &count), 0);
        EXPECT_EQ(count, whole_count);
        EXPECT_EQ(map, whole);
    }
}

TEST(DarkFrameSubtract, FloorsAtSixteen) {
    Frame f = {10, 1000, 5000, 16, 17, 0};
    const Frame d = {0, 990, 1000, 0, 0, 65535};
    dark_frame_subtract(f.data(), d.data(), 3, 2);
    EXPECT_EQ(f, (Frame{16, 16, 4000, 16, 17, 16}));
}

}  // namespace
