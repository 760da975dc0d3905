#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/formats/frame_source.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/tool_paths.h"
#include "core/formats/prores_raw/mov_reader.h"
#include "core/formats/prores_raw/prores_raw_dec.h"
#include "tests/fixtures/fake_tools.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/prores_raw_frames.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;
using ::testing::HasSubstr;

namespace {

// Both the built movies and the output buffers of the native tests use this size, so the two must
// stay in step.
constexpr int kW = 256, kH = 32;

// Frames that differ from each other, so that a frame read from the wrong
// place shows.
std::vector<std::vector<std::uint8_t>> distinct_frames(int n) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < n; ++i) {
        // The other coefficients stay zero. The first goes from -12000 in frame 0 to 0 in frame 4,
        // and the second from 5 to 9.
        ProresBlock b{};
        b[0] = -12000 + 3000 * i;
        b[1] = 5 + i;
        frames.push_back(uniform_prores_frame(kW, kH, b));
    }
    return frames;
}

// Gives the expected picture by running the decoder straight on the stored bytes. Comparing with
// it tests that the reader found the right sample, not that the decoder's output is correct.
std::vector<std::uint16_t> direct_decode(const std::vector<std::uint8_t> &frame) {
    std::vector<std::uint16_t> out(kW * kH);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and
    // the buffer is still returned.
    EXPECT_EQ(
        prores_raw_decode_frame(frame.data(), static_cast<int>(frame.size()), out.data(), kW, kH),
        0);
    return out;
}

// The base movie for most tests, which then change single fields of the spec. The samples stay
// available in it for comparison after the file is written.
MovieSpec prores_movie(int frames) {
    MovieSpec spec;
    spec.samples = distinct_frames(frames);
    spec.width = kW;
    spec.height = kH;
    return spec;
}

// Atoms of the camera's white-balance table: meta (QuickTime form) with
// hdlr, keys and ilst, the table under the given key.
Atom wb_meta(const std::vector<std::array<float, 3>> &table,
             const std::string &key = "com.apple.proresraw.whitebalance.bycct.whitebalancefactors",
             bool iso_form = false) {
    // The handler payload is 8 zero bytes, the tag and 13 more zero bytes, 25 in all.
    std::vector<std::uint8_t> hdlr = {0, 0, 0, 0, 0, 0, 0, 0};
    put_tag(hdlr, "mdta");
    hdlr.insert(hdlr.end(), 13, 0);
    std::vector<std::uint8_t> keys = {0, 0, 0, 0};
    // Two keys are declared so that the table is not the first one. A reader that ignores the
    // key's position would pick up the make instead.
    put_be32(keys, 2);
    const std::string other = "com.apple.quicktime.make";
    for (const std::string *k : {&other, &key}) {
        // An entry's size counts its own 8 bytes of size and tag as well as the name, which has no
        // terminator: the 24 characters of the make key give 32.
        put_be32(keys, static_cast<std::uint32_t>(8 + k->size()));
        put_tag(keys, "mdta");
        keys.insert(keys.end(), k->begin(), k->end());
    }
    std::vector<std::uint8_t> value = {0, 0, 0, 1, 0, 0, 0, 0};  // data type and locale
    // The table is a 16-bit entry count, 16 zero bits and then 12 bytes per entry. With the 8
    // bytes before it, two entries give a value of 36 bytes.
    put_be16(value, static_cast<std::uint16_t>(table.size()));
    put_be16(value, 0);
    for (const auto &e : table) {
        // The temperature is stored as an integer, but the two gains as the bit patterns of
        // floats. Copying the bits through an integer lets put_be32 write them in big-endian
        // order.
        put_be32(value, static_cast<std::uint32_t>(e[0]));
        std::uint32_t r, b;
        std::memcpy(&r, &e[1], 4);
        std::memcpy(&b, &e[2], 4);
        put_be32(value, r);
        put_be32(value, b);
    }
    std::vector<std::uint8_t> make_value = {0, 0, 0, 1, 0, 0, 0, 0, 'X'};
    // An item's type is the number of its key, counted from 1, as four binary bytes rather than
    // letters. The explicit length of 4 is needed because the string would otherwise end at its
    // first zero byte.
    Atom ilst("ilst", {},
              {Atom(std::string("\0\0\0\1", 4), {}, {Atom("data", make_value)}),
               Atom(std::string("\0\0\0\2", 4), {}, {Atom("data", value)})});
    // The ISO form puts 4 bytes of version and flags before the children and the QuickTime form
    // does not, so the reader has to tell where the first child starts.
    Atom meta("meta",
              iso_form ? std::vector<std::uint8_t>{0, 0, 0, 0} : std::vector<std::uint8_t>{},
              {Atom("hdlr", hdlr), Atom("keys", keys), ilst});
    return meta;
}

}  // namespace

TEST(MovReader, NativeSampleTableLayouts) {
    TempDir dir;
    struct Case {
        const char *name;
        int per_chunk;
        bool co64, mdat64, moov_first;
    } cases[] = {
        {"one frame per chunk", 1, false, false, false},
        {"three frames per chunk", 3, false, false, true},
        {"co64 and 64-bit mdat", 2, true, true, false},
    };
    // Five frames at three or two a chunk leave a short last chunk, so the layouts also cover runs
    // that do not come out even.
    for (const Case &c : cases) {
        MovieSpec spec = prores_movie(5);
        spec.samples_per_chunk = c.per_chunk;
        spec.co64 = c.co64;
        spec.mdat_size64 = c.mdat64;
        spec.moov_first = c.moov_first;
        const std::string path = dir.file("clip.mov");
        write_file(path, build_movie(spec));

        LogCapture captured;
        FrameSource src;
        ASSERT_EQ(frame_source_open(&src, path.c_str()), 0) << c.name;
        const std::string err = captured.take();
        // Correct pictures alone would not prove the native path was used, so the log must name it
        // and must not mention the fallback.
        EXPECT_THAT(err, HasSubstr("native open")) << c.name;
        EXPECT_THAT(err, ::testing::Not(HasSubstr("FFmpeg"))) << c.name;
        EXPECT_EQ(src.format, INPUT_FORMAT_PRORES_RAW_MOV);
        EXPECT_EQ(src.width, static_cast<std::uint32_t>(kW));
        EXPECT_EQ(src.height, static_cast<std::uint32_t>(kH));
        EXPECT_EQ(src.frame_count, 5u);
        EXPECT_FLOAT_EQ(src.fps, 24000.0f / 1001.0f);
        std::vector<std::uint16_t> out(kW * kH);
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(frame_source_read(&src, out.data()), 0) << c.name << " frame " << i;
            EXPECT_EQ(out, direct_decode(spec.samples[static_cast<std::size_t>(i)])) << c.name;
            // The index counts frames already read, so it stands one past the frame just returned.
            EXPECT_EQ(src.frame_index, static_cast<std::uint32_t>(i + 1));
        }
        // A sixth read finds no frame and returns -1, the code for the end, which differs from the
        // one for a bad frame.
        EXPECT_EQ(frame_source_read(&src, out.data()), -1);
        frame_source_close(&src);
        EXPECT_EQ(src.context, nullptr);
    }
}

TEST(MovReader, FrameRateFromTimeScaleAndDurations) {
    TempDir dir;
    struct Case {
        std::uint32_t timescale, delta;
        int mdhd_version;
        double fps;
    } cases[] = {{24000, 1001, 0, 24000.0 / 1001},
                 {25, 1, 0, 25},
                 {30000, 1001, 1, 30000.0 / 1001},
                 {600, 10, 0, 60},
                 {90000, 0, 0, 0}};
    // The rate is the time scale divided by the sample duration: 600 / 10 gives 60. A duration of
    // 0 gives a rate of 0 instead of a division, and the open still succeeds. The 30000 / 1001
    // case stores its time scale in a version 1 header.
    for (const Case &c : cases) {
        MovieSpec spec = prores_movie(2);
        spec.timescale = c.timescale;
        spec.sample_delta = c.delta;
        spec.mdhd_version = c.mdhd_version;
        const std::string path = dir.file("rate.mov");
        write_file(path, build_movie(spec));
        MovReader r;
        LogCapture captured;
        ASSERT_EQ(mov_reader_open(&r, path.c_str()), 0);
        captured.take();
        EXPECT_NEAR(r.fps, c.fps, 1e-9) << c.timescale << "/" << c.delta;
        mov_reader_close(&r);
    }
}

// A clip cut short keeps every frame its index lists: those the file holds
// are read, the others are passed over, so a run keeps the clip's length.
TEST(MovReader, ClipCutShortKeepsTheFramesInTheFile) {
    TempDir dir;
    MovieSpec spec = prores_movie(4);
    // With the index ahead of the frame data, cutting the end of the file costs frame bytes but
    // leaves the sample tables whole.
    spec.moov_first = true;
    auto bytes = build_movie(spec);
    // Half of the last frame goes. The half that remains is of no use, so the whole frame counts
    // as past the end.
    bytes.resize(bytes.size() - spec.samples.back().size() / 2);
    const std::string path = dir.file("cut.mov");
    write_file(path, bytes);
    MovReader r;
    LogCapture captured;
    ASSERT_EQ(mov_reader_open(&r, path.c_str()), 0);
    EXPECT_THAT(captured.take(),
                HasSubstr("cut short: 1 of its 4 frames lie past the end of the file"));
    EXPECT_EQ(r.frame_count, 4u);
    std::vector<std::uint16_t> out(kW * kH);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(mov_reader_read_frame(&r, out.data()), 0);
    captured.take();
    // The incomplete frame gives the bad-frame code and the position still moves on, so the next
    // read reports the end rather than the same frame again.
    EXPECT_EQ(mov_reader_read_frame(&r, out.data()), FRAME_SOURCE_BAD_FRAME);
    captured.take();
    EXPECT_EQ(mov_reader_read_frame(&r, out.data()), -1);
    mov_reader_close(&r);
}

TEST(MovReader, CorruptFrameFailsTheReadWithAMessage) {
    TempDir dir;
    MovieSpec spec = prores_movie(2);
    // Bytes 4 to 7 of a frame hold its tag, after a 4-byte size. The size and the sample tables
    // stay valid, so the open succeeds and the fault shows when the frame is decoded.
    spec.samples[1][5] = 'X';  // not "prrf"
    const std::string path = dir.file("bad.mov");
    write_file(path, build_movie(spec));
    MovReader r;
    LogCapture captured;
    ASSERT_EQ(mov_reader_open(&r, path.c_str()), 0);
    std::vector<std::uint16_t> out(kW * kH);
    EXPECT_EQ(mov_reader_read_frame(&r, out.data()), 0);
    EXPECT_EQ(mov_reader_read_frame(&r, out.data()), FRAME_SOURCE_BAD_FRAME);
    EXPECT_THAT(captured.take(), HasSubstr("mov_reader: native decode failed at frame 1"));
    EXPECT_EQ(r.next_frame, 2u);  // passed over
    mov_reader_close(&r);
}

// Movies the native path cannot index go to ffmpeg, which is asked with the
// movie's absolute path.
TEST(MovReader, FallbackReadsRawFramesFromFfmpeg) {
    TempDir dir;
    FakeTools tools;
    tools.set_dimensions("32x16\n");
    tools.set_frame_count("3\n");
    std::vector<std::uint8_t> raw;
    // The fake output is three frames of 32 * 16 samples, 16 bits each with the low byte first.
    // Their values count up across frames without restarting.
    for (int i = 0; i < 3 * 32 * 16; ++i) {
        raw.push_back(static_cast<std::uint8_t>(i));
        raw.push_back(static_cast<std::uint8_t>(i >> 8));
    }
    tools.set_ffmpeg_output(raw);

    struct Case {
        const char *name;
        std::vector<std::uint8_t> bytes;
    };
    MovieSpec big = prores_movie(1);
    big.width = 0;  // no frame size in the sample description
    std::vector<Case> cases = {{"no moov", std::vector<std::uint8_t>(64, 0)},
                               {"width 0", build_movie(big)}};
    for (const Case &c : cases) {
        const std::string path = dir.file("fallback.mov");
        write_file(path, c.bytes);
        LogCapture captured;
        FrameSource src;
        ASSERT_EQ(frame_source_open(&src, path.c_str()), 0) << c.name;
        std::vector<std::uint16_t> out(32 * 16);
        for (int f = 0; f < 3; ++f) {
            ASSERT_EQ(frame_source_read(&src, out.data()), 0) << c.name;
            // Each frame holds 512 samples, so pixel 5 of frame 2 must be 2 * 512 + 5 = 1029. A
            // reader that lost its place in the pipe would give another number.
            EXPECT_EQ(out[5], static_cast<std::uint16_t>(f * 512 + 5));
        }
        // The pipe ends exactly on a frame boundary, which is a normal end. That is why the log
        // must hold no short-read message below.
        EXPECT_EQ(frame_source_read(&src, out.data()), -1);  // end of stream
        frame_source_close(&src);
        const std::string err = captured.take();
        EXPECT_THAT(err, HasSubstr("mov_reader: native open failed, falling back to FFmpeg"));
        EXPECT_THAT(err, HasSubstr("32x16, 3 frames (FFmpeg pipe)"));
        EXPECT_THAT(err, ::testing::Not(HasSubstr("short read")));
    }
    // The calls of both cases are checked together. A space followed by a slash shows an argument
    // that starts at the root.
    for (const std::string &call : tools.ffmpeg_calls()) EXPECT_THAT(call, HasSubstr(" /"));
    const std::string movie = dir.file("fallback.mov");
    for (const std::string &call : tools.ffprobe_calls()) EXPECT_THAT(call, HasSubstr(movie));
}

TEST(MovReader, FallbackFailuresAreReported) {
    TempDir dir;
    const std::string path = dir.file("x.mov");
    write_file(path, std::vector<std::uint8_t>(64, 0));
    struct Case {
        const char *name;
        const char *dims, *count;
        std::vector<std::uint8_t> ffmpeg_out;
        bool ffmpeg_runs;
        const char *message;
    } cases[] = {
        {"no size", "", "3", {}, false, "mov_reader: failed to probe dimensions from"},
        {"no frames counted",
         "32x16",
         "0",
         {},
         false,
         "mov_reader: failed to probe frame count from"},
        {"ffmpeg decodes nothing", "32x16", "3", {}, false, "mov_reader: ffmpeg decoded no frames"},
        {"first frame cut short", "32x16", "3", std::vector<std::uint8_t>(100, 1), true,
         "mov_reader: short read at frame 0 (got 100 of 1024 bytes)"},
    };
    // The cases follow the order of the open: size, frame count, then the first frame. Each one
    // gives good answers up to its own step, so the message tells which step failed.
    for (const Case &c : cases) {
        FakeTools tools;
        tools.set_dimensions(c.dims);
        tools.set_frame_count(c.count);
        if (c.ffmpeg_runs) tools.set_ffmpeg_output(c.ffmpeg_out);
        MovReader r;
        LogCapture captured;
        // The last two cases fail in the open, not in a later read, because the open already takes
        // the first frame from ffmpeg. A frame is 32 * 16 * 2 = 1024 bytes.
        EXPECT_EQ(mov_reader_open(&r, path.c_str()), -1) << c.name;
        EXPECT_THAT(captured.take(), HasSubstr(c.message)) << c.name;
        // A failed open leaves no pipe behind, and the reader is not closed here.
        EXPECT_EQ(r.pipe, nullptr);
    }
    // A later frame cut short.
    FakeTools tools;
    tools.set_dimensions("32x16");
    tools.set_frame_count("2");
    // One whole frame and 10 bytes of the next: the open succeeds, and the shortage appears at the
    // second read.
    tools.set_ffmpeg_output(std::vector<std::uint8_t>(1024 + 10, 7));
    MovReader r;
    LogCapture captured;
    ASSERT_EQ(mov_reader_open(&r, path.c_str()), 0);
    std::vector<std::uint16_t> out(32 * 16);
    EXPECT_EQ(mov_reader_read_frame(&r, out.data()), 0);
    // A pipe that ends inside a frame gives -1, not the bad-frame code that a damaged frame gives
    // on the native path.
    EXPECT_EQ(mov_reader_read_frame(&r, out.data()), -1);
    EXPECT_THAT(captured.take(), HasSubstr("short read at frame 1 (got 10 of 1024 bytes)"));
    mov_reader_close(&r);
}

// Between two entries the gains are interpolated linearly over temperature. For 3200 and 5600 the
// weight is (5000 - 3200) / 2400 = 0.75, so r = 1.8 + 0.75 * 0.4 = 2.1 and b = 1.5 - 0.75 * 0.4 =
// 1.2. When all entries lie on one side of 5000, the nearest one is used as it is.
TEST(MovReader, WhiteBalanceGainsAt5000K) {
    TempDir dir;
    struct Case {
        const char *name;
        std::vector<std::array<float, 3>> table;
        float r, b;
    } cases[] = {
        {"interpolated", {{3200, 1.8f, 1.5f}, {5600, 2.2f, 1.1f}}, 2.1f, 1.2f},
        {"single entry above", {{6500, 2.5f, 1.25f}}, 2.5f, 1.25f},
        {"single entry below", {{3200, 1.6f, 2.0f}}, 1.6f, 2.0f},
        {"all above: first entry", {{5600, 2.0f, 1.4f}, {6500, 2.3f, 1.2f}}, 2.0f, 1.4f},
        {"all below: last entry", {{2800, 1.2f, 2.4f}, {4300, 1.7f, 1.9f}}, 1.7f, 1.9f},
    };
    for (const Case &c : cases) {
        // The same table is tried directly in moov, inside udta, and directly in moov in the ISO
        // form. All three must give the same gains.
        for (int where = 0; where < 3; ++where) {
            MovieSpec spec = prores_movie(1);
            Atom meta = wb_meta(
                c.table, "com.apple.proresraw.whitebalance.bycct.whitebalancefactors", where == 2);
            if (where == 1)
                spec.extra_moov.push_back(Atom("udta", {}, {meta}));
            else
                spec.extra_moov.push_back(meta);
            spec.mdat_size64 = true;
            const std::string path = dir.file("wb.mov");
            write_file(path, build_movie(spec));
            float r = 0, b = 0;
            LogCapture captured;
            EXPECT_EQ(probe_wb_gains(path.c_str(), &r, &b), 0) << c.name;
            EXPECT_THAT(captured.take(), HasSubstr("WB gains at 5000K"));
            EXPECT_NEAR(r, c.r, 1e-5) << c.name << " " << where;
            EXPECT_NEAR(b, c.b, 1e-5) << c.name << " " << where;
        }
    }
    // No table: 1.0 and -1.
    MovieSpec spec = prores_movie(1);
    // The table itself is well formed and has an entry at exactly 5000, so the key's name is the
    // sole reason to ignore it.
    spec.extra_moov.push_back(
        wb_meta({{5000, 2.0f, 2.0f}}, "com.apple.proresraw.other.key.of.the.same.length.abcdefgh"));
    const std::string path = dir.file("nowb.mov");
    write_file(path, build_movie(spec));
    float r = 0, b = 0;
    EXPECT_EQ(mov_reader_wb_gains(path.c_str(), &r, &b), -1);
    // Both variables were 0 before the call, so the neutral gains were written by the failing call
    // itself. A caller can use them without looking at the result.
    EXPECT_EQ(r, 1.0f);
    EXPECT_EQ(b, 1.0f);
    // A movie without any metadata and a file that does not exist give the same -1 as an unknown
    // key.
    write_file(path, build_movie(prores_movie(1)));
    EXPECT_EQ(mov_reader_wb_gains(path.c_str(), &r, &b), -1);
    EXPECT_EQ(mov_reader_wb_gains(dir.file("absent.mov").c_str(), &r, &b), -1);
}

TEST(MovReader, FindAtom) {
    TempDir dir;
    MovieSpec spec = prores_movie(1);
    spec.mdat_size64 = true;
    const auto bytes = build_movie(spec);
    const std::string path = dir.file("a.mov");
    write_file(path, bytes);
    std::FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    const std::int64_t moov =
        mov_find_atom(f, 0, static_cast<std::int64_t>(bytes.size()), fourcc("moov"));
    ASSERT_GT(moov, 0);
    // This search returns the start of the atom, where its size is stored, so the tag is 4 bytes
    // further on. mov_index_find_atom returns the start of the payload instead.
    EXPECT_EQ(be_load_u32(&bytes[static_cast<std::size_t>(moov) + 4]), fourcc("moov"));
    // The 8 header bytes fit before this end but the content does not. Here the whole atom has to
    // fit, whereas mov_index_find_atom asks less.
    EXPECT_EQ(mov_find_atom(f, 0, moov + 8, fourcc("moov")), -1);  // runs past end
    EXPECT_EQ(mov_find_atom(f, 0, static_cast<std::int64_t>(bytes.size()), fourcc("free")), -1);
    std::fclose(f);
    // The search in memory follows the same convention and points at the atom's start, so both
    // searches must agree on the position.
    const std::uint8_t *p = mov_find_atom_in_buffer(bytes.data(), bytes.size(), fourcc("moov"));
    EXPECT_EQ(p, bytes.data() + moov);
    // Given just the first 20 bytes, the search must stop at that length and return null, even
    // though the buffer goes on.
    EXPECT_EQ(mov_find_atom_in_buffer(bytes.data(), 20, fourcc("moov")), nullptr);
}
