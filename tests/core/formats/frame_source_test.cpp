/*
 * Checks the frame source interface: opening by path, reading, closing, and the ReaderSource
 * template that fits a reader to it. Files that can't be read are tried first, then a source held
 * in memory goes through its whole life. For the template a fake reader records which frame
 * numbers it is asked for, and traits classes pass its calls on. The fake is set up through a
 * static object copied at open, so each case must reset that object before opening, and a static
 * count of live readers shows whether each one was closed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/formats/frame_source.h"
#include "core/formats/r3d/r3d_reader.h"
#include "core/formats/reader_source.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/memory_source.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

TEST(FrameSource, R3dAndNrawAreRecognisedAndRefused) {
    TempDir dir;
    // Both suffixes lead to the same reader, and the capital R3D shows that case doesn't matter.
    for (const char *name : {"clip.R3D", "clip.nraw"}) {
        std::string path = dir.file(name);
        write_file(path, std::vector<std::uint8_t>(64, 0));
        LogCapture captured;
        FrameSource src;
        EXPECT_EQ(frame_source_open(&src, path.c_str()), -1);
        // The format is reported even though the open fails, so a caller can tell a known but
        // unreadable file from an unknown one.
        EXPECT_EQ(src.format, INPUT_FORMAT_R3D);
        EXPECT_EQ(src.context, nullptr);
        // Odd starting values show that a failed size probe leaves its outputs alone.
        std::uint32_t w = 7, h = 9;
        EXPECT_EQ(probe_dimensions(path.c_str(), &w, &h), -1);
        EXPECT_EQ(w, 7u);
        EXPECT_EQ(h, 9u);
        EXPECT_EQ(probe_frame_count(path.c_str()), -1);
        std::string err = captured.take();
        EXPECT_NE(err.find("r3d_reader: RED SDK not integrated. Download from "),
                  std::string::npos);
        EXPECT_NE(err.find(" (free).\n"), std::string::npos);
    }
    EXPECT_EQ(r3d_sdk_available(), 0);
    R3dReader *r = nullptr;
    EXPECT_EQ(r3d_reader_open(nullptr, "a.r3d"), -1);
    // A path without the right suffix gives -2, apart from the -1 for a null argument. "a.r3dx"
    // shows that the suffix must match to its end.
    EXPECT_EQ(r3d_reader_open(&r, "noext"), -2);
    EXPECT_EQ(r3d_reader_open(&r, "a.r3dx"), -2);
    EXPECT_EQ(r3d_reader_get_info(nullptr, nullptr), -1);
}

TEST(FrameSource, UnknownInputsFailEverywhere) {
    TempDir dir;
    std::string path = dir.file("clip.mp4");
    write_file(path, {1, 2, 3});
    FrameSource src;
    // A stale value, to show that a failed open still resets the whole source.
    src.width = 99;
    EXPECT_EQ(frame_source_open(&src, path.c_str()), -1);
    EXPECT_EQ(src.format, INPUT_FORMAT_UNKNOWN);
    EXPECT_EQ(src.width, 0u);
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(probe_frame_count(path.c_str()), -1);
    EXPECT_EQ(probe_dimensions(path.c_str(), &w, &h), -1);
    float r = 0, b = 0;
    // Unlike the size probe, this one writes its outputs on failure: both gains go from 0 to the
    // neutral 1.0.
    EXPECT_EQ(probe_wb_gains(path.c_str(), &r, &b), -1);
    EXPECT_EQ(r, 1.0f);
    EXPECT_EQ(b, 1.0f);
    // A path that cannot be examined is not recognised, whatever its suffix.
    EXPECT_EQ(frame_source_open(&src, dir.file("absent.braw").c_str()), -1);
    EXPECT_EQ(src.format, INPUT_FORMAT_UNKNOWN);
}

TEST(FrameSource, LifeCycle) {
    MemorySourceSpec spec;
    spec.width = 4;
    spec.height = 2;
    // Each frame holds 4 x 2 = 8 samples, all equal to one number, so a single sample tells which
    // frame was read.
    spec.frames = {std::vector<std::uint16_t>(8, 1), std::vector<std::uint16_t>(8, 2)};
    FrameSource src;
    memory_source_open(&src, spec);
    std::vector<std::uint16_t> out(8);
    EXPECT_EQ(frame_source_read_rgb(&src, out.data()), -1);  // a Bayer source
    ASSERT_EQ(frame_source_read(&src, out.data()), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(src.frame_index, 1u);
    ASSERT_EQ(frame_source_read(&src, out.data()), 0);
    EXPECT_EQ(out[7], 2);
    EXPECT_NE(frame_source_read(&src, out.data()), 0);  // past the end

    // The close count is shared by all memory sources, so the test compares it with the value
    // before. Closing twice must reach the reader once.
    const int closes = memory_source_close_count();
    frame_source_close(&src);
    frame_source_close(&src);
    EXPECT_EQ(memory_source_close_count(), closes + 1);
    EXPECT_EQ(src.read_frame, nullptr);
    EXPECT_EQ(frame_source_read(&src, out.data()), -1);
    frame_source_close(nullptr);

    spec.rgb = true;
    // An RGB frame has three samples per pixel: 4 x 2 x 3 = 24.
    spec.frames = {std::vector<std::uint16_t>(24, 3)};
    memory_source_open(&src, spec);
    std::vector<std::uint16_t> rgb(24);
    EXPECT_EQ(frame_source_read(&src, rgb.data()), -1);  // an RGB source
    EXPECT_EQ(frame_source_read_rgb(&src, rgb.data()), 0);
    frame_source_close(&src);
}

namespace {

// A reader of frames whose every sample is the frame number; frame `bad`
// fails once, and `skip` makes it keep its own position, passing one frame
// after each it delivers.
struct FakeReader {
    bool rgb = false;
    bool skip = false;
    // 99 lies beyond any frame asked for here, so it means that no read fails.
    std::uint32_t bad = 99;
    std::uint32_t position = 0;
    // Width, height, frame count, rate and RGB flag. The flag is replaced by the reader's own rgb
    // when the traits report the shape.
    SourceShape shape{2, 2, 6, 25.0f, false};
    std::vector<std::uint32_t> asked;
    // Goes up in open and down in close, so a value other than 0 after a test means a reader was
    // leaked or closed twice.
    static inline int live = 0;
};

struct FakeTraits {
    using Reader = FakeReader;
    // The pattern for the next reader. Open copies it, so later changes don't touch a reader
    // already open, and settings stay until a test resets them.
    static inline FakeReader next;
    static FakeReader *open(const char *path) {
        if (std::string(path) == "missing") return nullptr;
        ++FakeReader::live;
        return new FakeReader(next);
    }
    static SourceShape shape(const FakeReader &r) {
        SourceShape s = r.shape;
        s.rgb = r.rgb;
        return s;
    }
    // The number is recorded before the failure check, so failed requests show up in `asked` too.
    // The bad mark is cleared on failure, which lets a retry of the same frame succeed.
    static std::int32_t fill(FakeReader &r, std::uint32_t n, std::uint16_t *out, int planes) {
        r.asked.push_back(n);
        if (n == r.bad) {
            r.bad = 99;
            return -3;
        }
        // 4 is the sample count of a 2 x 2 plane, so a test that reads must keep the default
        // shape; the larger shapes below are only used for refused opens.
        std::fill(out, out + 4 * planes, static_cast<std::uint16_t>(n));
        // Moves only after a successful read. With skip, frame 0 leaves the position at 2, as if
        // frame 1 had been passed over.
        r.position = n + (r.skip ? 2 : 1);
        return 0;
    }
    static std::int32_t read(FakeReader &r, std::uint32_t n, std::uint16_t *out) {
        return fill(r, n, out, 1);
    }
    static std::int32_t read_rgb(FakeReader &r, std::uint32_t n, std::uint16_t *out) {
        return fill(r, n, out, 3);
    }
    static void close(FakeReader *r) {
        --FakeReader::live;
        delete r;
    }
};

// The same reader with a position hook. Its presence makes the source take its index from the
// reader instead of adding one.
struct PositionedTraits : FakeTraits {
    static std::uint32_t position(const FakeReader &r) { return r.position; }
};

}  // namespace

TEST(ReaderSource, AdvancesOnlyOnSuccessAndHonoursAReaderPosition) {
    struct Case {
        bool positioned;
        bool skip;
        // The second entry is the read that fails, so it appears twice. Without the hook the
        // numbers run 0, 1, 1, 2; with it and skip, frame 0 moves the position to 2, the retry
        // asks for 2 again, and the next read asks for 4.
        std::vector<std::uint32_t> asked;  // frame numbers the reader was asked for
    };
    const Case cases[] = {
        {false, false, {0, 1, 1, 2}},
        {false, true, {0, 1, 1, 2}},  // without a position hook every read counts one
        {true, true, {0, 2, 2, 4}},
    };
    for (const Case &c : cases) {
        FakeTraits::next = FakeReader{};
        FakeTraits::next.skip = c.skip;
        FakeTraits::next.bad = c.asked[1];  // the second read fails once
        FrameSource src{};
        const auto open =
            c.positioned ? ReaderSource<PositionedTraits>::open : ReaderSource<FakeTraits>::open;
        ASSERT_EQ(open(&src, "clip"), 0);
        EXPECT_EQ(src.width, 2u);
        EXPECT_EQ(src.frame_count, 6u);
        EXPECT_EQ(src.fps, 25.0f);
        EXPECT_EQ(src.is_rgb, 0);
        std::vector<std::uint16_t> out(4);
        EXPECT_EQ(frame_source_read(&src, out.data()), 0);
        const std::uint32_t after_first = src.frame_index;
        EXPECT_EQ(frame_source_read(&src, out.data()), -3);  // the reader's own code
        EXPECT_EQ(src.frame_index, after_first);
        EXPECT_EQ(frame_source_read(&src, out.data()), 0);
        EXPECT_EQ(out[1], c.asked[2]);
        EXPECT_EQ(frame_source_read(&src, out.data()), 0);
        // Has to come before the close, which deletes the reader along with its record.
        EXPECT_EQ(static_cast<FakeReader *>(src.context)->asked, c.asked);
        EXPECT_EQ(frame_source_read(&src, nullptr), -1);
        frame_source_close(&src);
        EXPECT_EQ(FakeReader::live, 0);
        EXPECT_EQ(src.context, nullptr);
    }
}

TEST(ReaderSource, TheShapeChoosesBayerOrRgbAndAFailedOpenLeavesNothing) {
    for (bool rgb : {false, true}) {
        FakeTraits::next = FakeReader{};
        FakeTraits::next.rgb = rgb;
        FrameSource src{};
        ASSERT_EQ(ReaderSource<FakeTraits>::open(&src, "clip"), 0);
        EXPECT_EQ(src.is_rgb, rgb ? 1 : 0);
        // Filled with 7 because frame 0 writes zeros: a sample that is still 7 was not touched.
        std::vector<std::uint16_t> out(12, 7);
        // The refused call of the pair must not use up a frame, so the matching one still reads
        // frame 0.
        EXPECT_EQ(frame_source_read(&src, out.data()), rgb ? -1 : 0);
        EXPECT_EQ(frame_source_read_rgb(&src, out.data()), rgb ? 0 : -1);
        EXPECT_EQ(out[11], rgb ? 0 : 7);  // RGB fills three planes, Bayer one
        frame_source_close(&src);
    }
    FrameSource src{};
    EXPECT_EQ(ReaderSource<FakeTraits>::open(&src, "missing"), -1);
    EXPECT_EQ(src.context, nullptr);
    EXPECT_EQ(src.read_frame, nullptr);
    EXPECT_EQ(FakeReader::live, 0);

    // Shapes no run can read are refused at open, the reader closed; an RGB
    // frame needs no 2 x 2 cell.
    const struct {
        // Each shape breaks one rule. The no-frames rule holds for RGB as well, while the cell
        // rule is tried on Bayer shapes only.
        SourceShape shape;
        const char *said;
    } refused[] = {
        {{64, 32, 0, 25.0f, false}, "it holds no frames"},
        {{64, 32, 0, 25.0f, true}, "it holds no frames"},
        {{1, 1, 3, 25.0f, false}, "its frame size 1x1 is smaller than one 2x2 cell"},
        {{64, 1, 3, 25.0f, false}, "its frame size 64x1 is smaller than one 2x2 cell"},
        {{0, 32, 3, 25.0f, false}, "its frame size 0x32 is empty"},
    };
    for (const auto &c : refused) {
        FakeTraits::next = FakeReader{};
        FakeTraits::next.shape = c.shape;
        // Copied separately because the traits take the RGB flag from the reader and overwrite the
        // one in the shape.
        FakeTraits::next.rgb = c.shape.rgb;
        LogCapture captured;
        EXPECT_EQ(ReaderSource<FakeTraits>::open(&src, "clip"), -1) << c.said;
        // rfind with start 0 can only match at the beginning, so this checks that the log starts
        // with the message.
        EXPECT_EQ(
            captured.take().rfind(std::string("frame_source: cannot read clip: ") + c.said, 0), 0u);
        EXPECT_EQ(src.context, nullptr);
        // The reader was already open when its shape was found unusable, so the refusal has to
        // close it.
        EXPECT_EQ(FakeReader::live, 0);
    }
    FakeTraits::next = FakeReader{};
    // The 1 x 1 size refused above for Bayer is accepted for RGB.
    FakeTraits::next.shape = {1, 1, 3, 25.0f, true};
    FakeTraits::next.rgb = true;
    ASSERT_EQ(ReaderSource<FakeTraits>::open(&src, "clip"), 0);
    frame_source_close(&src);
}
