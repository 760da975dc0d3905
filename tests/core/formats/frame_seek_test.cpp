/*
 * Checks that seeking in a clip gives the same frames as reading it in order. Each case builds a
 * five-frame clip on disk, reads it through once for reference, then opens it again and jumps
 * about, comparing every frame and the position after it. The same steps run for a movie and for
 * two kinds of frame folder, so the rules for position and refusal are the same for all three.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/formats/frame_source.h"
#include "tests/fixtures/ari_builder.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/prores_clip.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

constexpr int kFrames = 5;

// Every frame of a clip read in order.
std::vector<std::vector<std::uint16_t>> readAll(const std::string &path) {
    // EXPECT is used because ASSERT can't return from a function that has a result. The buffer is
    // sized after the open, which is what sets width and height.
    FrameSource src;
    EXPECT_EQ(frame_source_open(&src, path.c_str()), 0) << path;
    std::vector<std::vector<std::uint16_t>> frames;
    std::vector<std::uint16_t> buf(std::size_t{src.width} * src.height);
    while (frame_source_read(&src, buf.data()) == 0) frames.push_back(buf);
    frame_source_close(&src);
    return frames;
}

}  // namespace

// Movies with a sample table and folders of frame files seek straight to a
// frame; what a seek delivers is the frame an in-order read delivers.
TEST(FrameSeek, SeekingReadsTheSameFrameAsReadingInOrder) {
    TempDir dir;
    struct Case {
        const char *name;
        std::function<std::string()> make;
    } cases[] = {
        {"ProRes RAW movie",
         [&] {
             SceneParams p;
             p.width = 64;
             p.height = 32;
             p.frames = kFrames;
             // Movement makes the frames differ; with a still scene a seek to the wrong frame
             // would go unnoticed.
             p.motion = Motion::Pan;
             const std::string path = dir.file("clip.mov");
             EXPECT_TRUE(write_prores_clip(path, make_scene(p)));
             return path;
         }},
        {"DNG folder",
         [&] {
             const std::string folder = dir.file("dng");
             ::mkdir(folder.c_str(), 0755);
             // A new seed per frame gives each file its own content. The single-digit numbers keep
             // name order and frame order the same, which holds only while kFrames is at most 10.
             for (int i = 0; i < kFrames; ++i)
                 write_dng(folder + "/f" + std::to_string(i) + ".dng",
                           dng_fixture(32, 16, 12, static_cast<std::uint32_t>(i + 1)));
             return folder;
         }},
        {"ARRIRAW folder",
         [&] {
             const std::string folder = dir.file("ari");
             ::mkdir(folder.c_str(), 0755);
             AriSpec spec;
             // Starting at 1000 gives every name the same number of digits, so sorting by name
             // keeps the frame order.
             for (int i = 0; i < kFrames; ++i)
                 write_file(folder + "/f" + std::to_string(1000 + i) + ".ari",
                            ari_file(spec, ari_test_samples(spec.width, spec.height, 12,
                                                            static_cast<std::uint32_t>(i + 7))));
             return folder;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture captured;
        const std::string path = c.make();
        const auto frames = readAll(path);
        ASSERT_EQ(frames.size(), std::size_t{kFrames});
        // Guards the test itself: if the first and last frames were equal, the comparisons below
        // would prove little.
        ASSERT_NE(frames[0], frames[kFrames - 1]);

        FrameSource src;
        ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
        ASSERT_NE(src.seek, nullptr);
        std::vector<std::uint16_t> buf(frames[0].size());
        // The order covers a jump to the last frame, a return to the first, a skip forward, a step
        // back to the frame just read, and a seek to where the source already stands.
        for (std::uint32_t n : {4u, 0u, 2u, 2u, 3u}) {
            ASSERT_EQ(frame_source_seek(&src, n), 0);
            EXPECT_EQ(src.frame_index, n);
            ASSERT_EQ(frame_source_read(&src, buf.data()), 0);
            EXPECT_EQ(buf, frames[n]) << "frame " << n;
            EXPECT_EQ(src.frame_index, n + 1);
        }
        // Past the clip: refused, the position stays.
        EXPECT_EQ(frame_source_seek(&src, kFrames), -1);
        EXPECT_EQ(src.frame_index, 4u);
        ASSERT_EQ(frame_source_read(&src, buf.data()), 0);
        EXPECT_EQ(buf, frames[4]);
        frame_source_close(&src);
        // Closing clears the hook, so a later seek on the closed source is refused and not passed
        // to a reader that is gone.
        EXPECT_EQ(src.seek, nullptr);
        EXPECT_EQ(frame_source_seek(&src, 0), -1);
        captured.take();
    }
    EXPECT_EQ(frame_source_seek(nullptr, 0), -1);
}
