// Damaged clips of every reader, run end to end (identity filter): the frames
// each output holds and what the run reports. A run that gives fewer frames
// than the clip lists, or stands in for some, says which and why; the command
// line turns that report into status 3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/denoise/denoise.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/byte_io.h"
#include "tests/fixtures/ari_builder.h"
#include "tests/fixtures/braw_builder.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/fake_bridge.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/mxf_builder.h"
#include "tests/fixtures/prores_clip.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/zraw_builder.h"

using namespace testkit;

namespace {

// Scenes, frame folders and expected counts share these numbers. A case's frame numbers must stay
// below kFrames.
constexpr int kW = 64, kH = 32, kFrames = 10;

using Bytes = std::vector<std::uint8_t>;

// Gives the offset of the first match at or after from, or npos when there is none. It compares
// plain bytes and knows nothing of boxes or elements; from must not exceed b.size(), as it is
// added to begin().
std::size_t find(const Bytes &b, const Bytes &what, std::size_t from = 0) {
    const auto it =
        std::search(b.begin() + static_cast<long>(from), b.end(), what.begin(), what.end());
    return it == b.end() ? std::string::npos : static_cast<std::size_t>(it - b.begin());
}

// The movie with sample n's entry of its (only) sample-size table set to
// more bytes than the file holds.
Bytes oversized_sample(Bytes movie, int n) {
    // The match is on the box type. After its 4 bytes come 12 more (version and flags, common
    // size, entry count), then one big-endian 32-bit size per sample: the entry of sample 5 starts
    // 4 + 12 + 20 = 36 bytes after the match.
    const std::size_t stsz = find(movie, {'s', 't', 's', 'z'});
    EXPECT_NE(stsz, std::string::npos);
    // EXPECT_NE notes the failure but does not return, so the write needs its own check against
    // npos.
    if (stsz != std::string::npos)
        be_store_u32(&movie[stsz + 4 + 12 + 4 * static_cast<std::size_t>(n)], 0x7FFFFF00u);
    return movie;
}

// Returns the finished clip as bytes, so that a case can damage a copy in memory before it is
// written out again under the case's own name.
Bytes prores_clip(const TempDir &dir) {
    const std::string path = dir.file("source.mov");
    EXPECT_TRUE(
        write_prores_clip(path, make_scene({.width = kW, .height = kH, .frames = kFrames})));
    return read_file(path);
}

Bytes braw_clip() {
    MovieSpec spec;
    spec.codec = "brhq";
    spec.width = kW;
    spec.height = kH;
    return build_braw_clip(
        encode_braw_frames(braw_layout(kW, kH, 1, 1, 32),
                           make_scene({.width = kW, .height = kH, .frames = kFrames}).noisy),
        spec);
}

// A ZRAW clip whose chunk offsets of frames 1 on point 64 bytes late.
Bytes zraw_shifted_offsets() {
    ZrawMovieSpec spec;
    spec.width = kW;
    spec.height = kH;
    const SceneClip scene = make_scene({.width = kW, .height = kH, .frames = kFrames});
    for (const auto &f : scene.noisy) {
        std::vector<std::uint16_t> s = f;
        // Brings the 16-bit scene values down to 12 bits before they are encoded: 65535 becomes
        // 4095. The loop works on a copy, as the scene is const.
        for (auto &v : s) v >>= 4;
        spec.samples.push_back(zraw_encode_frame(s, kW, kH));
    }
    Bytes b = build_zraw_movie(spec);
    const std::size_t stco = find(b, {'s', 't', 'c', 'o'});
    EXPECT_NE(stco, std::string::npos);
    // Starts at 1 so that frame 0 is still found where it lies. The npos test is part of the loop
    // condition, so nothing is patched when the box is not found.
    for (std::size_t i = 1; stco != std::string::npos && i < kFrames; ++i) {
        // After the 4 bytes of the type come version and flags and the entry count, 8 bytes
        // together, then one 32-bit chunk offset each. Entry 1 is thus 16 bytes after the match.
        // Shifting entry i damages frame i alone only while each frame has a chunk to itself.
        std::uint8_t *entry = &b[stco + 4 + 8 + 4 * i];
        be_store_u32(entry, be_load_u32(entry) + 64);
    }
    return b;
}

// Each frame is made with its own index as seed, so that its bytes differ from the others':
// mxf_frame_at finds a frame by its content. A duration of 0 stands for a clip that does not say
// how many frames it has.
MxfSpec mxf_spec(std::int64_t duration) {
    MxfSpec s;
    for (int i = 0; i < kFrames; ++i)
        s.frames.push_back(
            ari_file(AriSpec{}, ari_test_samples(kW, kH, 12, static_cast<std::uint32_t>(i))));
    s.container_duration = duration;
    return s;
}

// Where frame n's element value starts in an MXF the builder wrote.
std::size_t mxf_frame_at(const Bytes &mxf, const MxfSpec &spec, int n) {
    // Searches for the frame's whole content, so it must be called with the spec the file was
    // built from and before that frame's bytes are damaged.
    return find(mxf, spec.frames[static_cast<std::size_t>(n)]);
}

// frame counts from 0. With frame 4, frames 0 to 3 stay whole, frame 4 keeps its first half and 5
// to 9 are gone; whether the run can call those missing depends on duration.
Bytes mxf_cut_inside(int frame, std::int64_t duration) {
    const MxfSpec spec = mxf_spec(duration);
    Bytes b = build_mxf(spec);
    b.resize(mxf_frame_at(b, spec, frame) + spec.frames[0].size() / 2);
    return b;
}

// A folder of kFrames frame files of the reader's kind ("dng" or "ari"),
// with frame 0 replaced by what first gives (its bytes from the good frame).
std::string frame_folder(const TempDir &dir, const std::string &name, const std::string &kind,
                         const std::function<Bytes(Bytes)> &first) {
    const std::string folder = dir.file(name);
    std::filesystem::create_directory(folder);
    for (int i = 0; i < kFrames; ++i) {
        const auto seed = static_cast<std::uint32_t>(i + 1);
        Bytes b = kind == "dng" ? make_dng(dng_fixture(kW, kH, 12, seed))
                                : ari_file(AriSpec{}, ari_test_samples(kW, kH, 12, seed));
        char file[32];
        // File numbers start at 1 and frames at 0, so frame 3 is the file ending in 0004. The
        // leading zeros keep the names in frame order when sorted.
        std::snprintf(file, sizeof file, "/A001_%04d.%s", i + 1, kind.c_str());
        write_file(folder + file, i == 0 ? first(b) : b);
    }
    return folder;
}

// What one run gave: its result code, the number of frames counted by reopening the output (-1
// when it does not open), the report, and the messages logged on the way.
struct Outcome {
    DenoiseResult rc;
    int frames_out;
    DenoiseRunReport report;
    std::string err;
};

// Denoises in to out with the fake bridge in place, then reads the output back with the project's
// own reader, so the frame count comes from the file and not from the report.
Outcome run(const std::string &in, const std::string &out) {
    FakeBridge bridge;
    DenoiseCConfig cfg{};
    cfg.window_size = 3;
    Outcome o{};
    // Capturing starts before the run and is taken after the output has been reopened, so err also
    // holds what the reader says of the output. The checks print it when they fail.
    LogCapture captured;
    o.rc = denoise_file_reported(in.c_str(), out.c_str(), &cfg, nullptr, nullptr, &o.report);
    FrameSource src;
    o.frames_out =
        frame_source_open(&src, out.c_str()) == 0 ? static_cast<int>(src.frame_count) : -1;
    frame_source_close(&src);
    o.err = captured.take();
    return o;
}

}  // namespace

TEST(DamagedClips, EachReaderGivesItsFramesAndSaysWhatIsMissing) {
    TempDir dir;
    // Built once, ahead of the table: the first case's lambda holds a reference to it and damages
    // a copy.
    const Bytes prores = prores_clip(dir);
    // Frame numbers in replaced and missing_from count from 0, while some texts in what and said
    // count from 1. A missing_count of 0 means that no frame is missing, and missing_from is then
    // 0 too.
    struct Case {
        const char *what;
        const char *suffix;
        std::function<Bytes()> bytes;
        int frames_out;
        std::vector<std::int32_t> replaced;
        std::int32_t missing_from, missing_count;
        const char *said;  // in the run's messages
    };
    const Case cases[] = {
        {"ProRes RAW, frame 5's size entry larger than the file",
         ".mov",
         [&] { return oversized_sample(prores, 5); },
         kFrames,
         {5},
         0,
         0,
         "frames lie past the end of the file"},
        {"Blackmagic RAW, frame 5's size entry larger than the file",
         ".braw",
         [] { return oversized_sample(braw_clip(), 5); },
         kFrames,
         {5},
         0,
         0,
         ""},
        {"ZRAW, frames 1 on read 64 bytes late",
         ".zraw",
         zraw_shifted_offsets,
         kFrames,
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         0,
         0,
         "coded rows do not end where its bytes do"},
        {"MXF, first element 40 bytes too long",
         ".mxf",
         [] {
             const MxfSpec spec = mxf_spec(0);
             Bytes b = build_mxf(spec);
             const std::size_t at = mxf_frame_at(b, spec, 0);
             // The four bytes before the value are the low end of the element's length. Adding 40
             // makes the element claim bytes of the one after it; the reader is expected to stop
             // where that one begins, so no frame is replaced.
             be_store_u32(&b[at - 4], static_cast<std::uint32_t>(spec.frames[0].size() + 40));
             return b;
         },
         kFrames,
         {},
         0,
         0,
         "each is read up to it"},
        {"MXF, frame 5's ARRI header without its magic",
         ".mxf",
         [] {
             const MxfSpec spec = mxf_spec(0);
             Bytes b = build_mxf(spec);
             // Breaks the first byte of the frame's header only. The element around it stays
             // whole, so the frame still counts and is replaced, not missing.
             b[mxf_frame_at(b, spec, 5)] = 'X';
             return b;
         },
         kFrames,
         {5},
         0,
         0,
         "mxf_reader: frame 5: cannot read its ARRI header"},
        {"MXF cut inside frame 5 of the 10 it lists",
         ".mxf",
         [] { return mxf_cut_inside(4, 10); },
         5,
         {4},
         5,
         5,
         "lists 10 frames but the file ends after 5"},
        {"MXF cut inside its last frame",
         ".mxf",
         [] { return mxf_cut_inside(9, 10); },
         kFrames,
         {9},
         0,
         0,
         "ends inside frame 10"},
        {"MXF cut inside frame 9, no duration given",
         ".mxf",
         [] { return mxf_cut_inside(8, 0); },
         9,
         {8},
         0,
         0,
         "ends inside frame 9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = dir.file(std::string("in") + c.suffix);
        const std::string out = dir.file("out.mov");
        write_file(in, c.bytes());
        const Outcome o = run(in, out);
        // Damage does not make the run fail: it ends with DENOISE_OK, and only the report and the
        // messages tell.
        ASSERT_EQ(o.rc, DENOISE_OK) << o.err;
        EXPECT_EQ(o.frames_out, c.frames_out) << o.err;
        EXPECT_EQ(o.report.replaced_frames, c.replaced) << o.err;
        // For the MXF cut inside frame 4 with 10 listed, four whole frames and one replaced make 5
        // in the output, and 5 to 9 are missing: from 5, count 5. Without a duration nothing tells
        // how many should follow, so none are called missing.
        EXPECT_EQ(o.report.missing_from, c.missing_from);
        EXPECT_EQ(o.report.missing_count, c.missing_count);
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
        // Anything short of every frame is said in the result line.
        EXPECT_EQ(denoise_replaced_frames_text(o.report).empty(),
                  c.replaced.empty() && c.missing_count == 0);
        // The cases share one output name; removing it keeps a later case from counting the frames
        // of an earlier one.
        std::remove(out.c_str());
    }
}

// A folder clip takes its frame size from the frames that agree, so a
// damaged or odd first file is replaced like any other, whether the folder or
// one of its files is named.
TEST(DamagedClips, AFolderClipOutvotesItsFirstFile) {
    TempDir dir;
    const auto cut = [](Bytes b) {
        // 64 x 32 samples of 12 bits need 3072 bytes, so 300 cannot hold the picture.
        b.resize(300);
        return b;
    };
    // Ignores the good frame and gives a complete DNG of another width. Nothing in the file is
    // broken; it is replaced because the other nine agree on 64.
    const auto narrow = [](Bytes) { return make_dng(dng_fixture(4, kH, 12, 9)); };
    struct Case {
        const char *what;
        std::string input;
    } cases[] = {
        {"DNG folder, first file cut short", frame_folder(dir, "cut", "dng", cut)},
        {"DNG folder, first file 4 samples wide", frame_folder(dir, "narrow", "dng", narrow)},
        {"DNG file named, its folder's first cut short",
         frame_folder(dir, "named", "dng", cut) + "/A001_0005.dng"},
        {"ARRIRAW folder, first header damaged",
         frame_folder(dir, "ari", "ari", [](Bytes b) { return Bytes(b.begin() + 8, b.end()); })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.file("out.mov");
        const Outcome o = run(c.input, out);
        ASSERT_EQ(o.rc, DENOISE_OK) << o.err;
        EXPECT_EQ(o.frames_out, kFrames);
        // Holds for the case that names A001_0005.dng as well: the whole folder is run, and the
        // replaced frame is the folder's first, not the file named.
        EXPECT_EQ(o.report.replaced_frames, std::vector<std::int32_t>{0}) << o.err;
        FrameSource src;
        ASSERT_EQ(frame_source_open(&src, out.c_str()), 0);
        EXPECT_EQ(src.width, static_cast<std::uint32_t>(kW));
        frame_source_close(&src);
        std::filesystem::remove_all(out);
    }
    // When no frame reads, the file the user named is the one spoken of.
    const std::string all_bad = dir.file("all_bad");
    std::filesystem::create_directory(all_bad);
    // Each file starts like a little-endian TIFF but stops after 6 bytes, inside the 4-byte offset
    // that ends the 8-byte header. With none readable there is no size to agree on.
    for (const char *name : {"/A_1.dng", "/A_2.dng", "/A_3.dng"})
        write_file(all_bad + name, {'I', 'I', 42, 0, 1, 2});
    // Names the second file, so that the message checked below cannot be met by one about the
    // folder's first.
    const Outcome o = run(all_bad + "/A_2.dng", dir.file("none.mov"));
    EXPECT_EQ(o.rc, DENOISE_ERR_INPUT);
    EXPECT_NE(o.err.find("dng_reader: cannot read " + all_bad + "/A_2.dng"), std::string::npos)
        << o.err;
}

// A movie clip whose first frame's header is damaged takes its frame size
// from the frames after it, as a folder does, and replaces that frame.
TEST(DamagedClips, AMovieClipOutvotesADamagedFirstHeader) {
    TempDir dir;
    MxfSpec mxf = mxf_spec(0);
    // Both clips are damaged before they are built and keep their frame lengths, so the containers
    // around the frames stay correct and only the frame's own header is at fault.
    std::fill_n(mxf.frames[0].begin() + 20, 4, 0);  // the ARRI header's width
    std::vector<Bytes> braw_frames =
        encode_braw_frames(braw_layout(kW, kH, 1, 1, 32),
                           make_scene({.width = kW, .height = kH, .frames = kFrames}).noisy);
    braw_frames[0][4] = 'x';  // the "bmdf" tag
    MovieSpec braw_spec;
    braw_spec.codec = "brhq";
    braw_spec.width = kW;
    braw_spec.height = kH;
    const struct {
        const char *what;
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"MXF", "in.mxf", build_mxf(mxf)},
        {"Blackmagic RAW", "in.braw", build_braw_clip(braw_frames, braw_spec)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The inputs stay in dir, as in.braw is read once more after the loop.
        write_file(dir.file(c.name), c.bytes);
        const Outcome o = run(dir.file(c.name), dir.file("out.mov"));
        ASSERT_EQ(o.rc, DENOISE_OK) << o.err;
        EXPECT_EQ(o.frames_out, kFrames);
        EXPECT_EQ(o.report.replaced_frames, std::vector<std::int32_t>{0}) << o.err;
        std::filesystem::remove_all(dir.file("out.mov"));
    }
    // Written as Blackmagic RAW, the encoder takes its settings from a frame
    // that reads.
    FakeBridge bridge;
    DenoiseCConfig cfg{};
    cfg.window_size = 3;
    // run() has no setting for the output format, so this part sets up its own bridge,
    // configuration and log capture.
    cfg.output_format = OUTPUT_FORMAT_BRAW;
    LogCapture captured;
    EXPECT_EQ(denoise_file(dir.file("in.braw").c_str(), dir.file("out.braw").c_str(), &cfg, nullptr,
                           nullptr),
              DENOISE_OK);
    FrameSource src;
    ASSERT_EQ(frame_source_open(&src, dir.file("out.braw").c_str()), 0) << captured.take();
    // The damaged first frame has a place in the output too, so the count is the full 10.
    EXPECT_EQ(src.frame_count, static_cast<std::uint32_t>(kFrames));
    frame_source_close(&src);
}

// A numbered sequence with a file deleted, or a folder in a frame's place,
// keeps every later frame in its place: the missing frame is replaced like
// a damaged one, and named in the report.
TEST(DamagedClips, AGapInANumberedSequenceIsReplacedAndNamed) {
    TempDir dir;
    const std::string dng = frame_folder(dir, "dng", "dng", [](Bytes b) { return b; });
    std::filesystem::remove(dng + "/A001_0004.dng");
    const std::string ari = frame_folder(dir, "ari", "ari", [](Bytes b) { return b; });
    std::filesystem::remove(ari + "/A001_0006.ari");
    // The name is there, but it is not a file that can be read as a frame. It must count as a gap
    // just like the deleted file.
    std::filesystem::create_directory(ari + "/A001_0006.ari");
    const struct {
        const char *what;
        std::string input, output;
        SequenceGap gap;
    } cases[] = {
        {"DNG written as DNG", dng, dir.file("dng_out"), {3, "A001_0004.dng"}},
        {"ARRIRAW written as ProRes RAW", ari, dir.file("ari_out.mov"), {5, "A001_0006.ari"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(c.input, c.output);
        ASSERT_EQ(o.rc, DENOISE_OK) << o.err;
        EXPECT_EQ(o.frames_out, kFrames);
        // A gap goes into sequence_gaps and not into replaced_frames, which is for frames that
        // were there but could not be read.
        EXPECT_TRUE(o.report.replaced_frames.empty()) << o.err;
        // An assertion that stops the test, because the next lines index the first gap.
        ASSERT_EQ(o.report.sequence_gaps.size(), 1u);
        EXPECT_EQ(o.report.sequence_gaps[0].frame, c.gap.frame);
        EXPECT_EQ(o.report.sequence_gaps[0].name, c.gap.name);
        EXPECT_EQ(denoise_replaced_frames_text(o.report),
                  "the numbered sequence lacks " + c.gap.name + " (frame " +
                      std::to_string(c.gap.frame) +
                      ", counted from 0): it was replaced by a neighbouring frame");
    }
    // Each DNG output file keeps its source's name, the gap's included, and
    // the frames after the gap hold the source's frames of their numbers.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("dng_out/A001_0004.dng")));
    // Reads a whole clip into memory until the reader gives FRAME_SOURCE_ERR. A clip that does not
    // open gives an empty list, which the size checks below catch.
    const auto frames_of = [](const std::string &path) {
        std::vector<std::vector<std::uint16_t>> frames;
        FrameSource src;
        if (frame_source_open(&src, path.c_str()) != 0) return frames;
        std::vector<std::uint16_t> f(std::size_t(src.width) * src.height);
        while (frame_source_read(&src, f.data()) != FRAME_SOURCE_ERR) frames.push_back(f);
        frame_source_close(&src);
        return frames;
    };
    const auto in = frames_of(dng), out = frames_of(dir.file("dng_out"));
    // The source folder holds only nine DNG files, yet its reader gives ten frames, one of them
    // for the gap. Without that, the indices compared below would not match the file numbers.
    ASSERT_EQ(in.size(), std::size_t(kFrames));
    ASSERT_EQ(out.size(), std::size_t(kFrames));
    // Starts just after the gap at frame 3. The samples can be compared exactly because the run's
    // filter changes nothing.
    for (int i = 4; i < kFrames; ++i) EXPECT_EQ(out[i], in[i]) << i;
    // A report filled in by hand shows the wording for several gaps, and that unreadable frames
    // come first, with a semicolon between the two parts.
    DenoiseRunReport r;
    r.sequence_gaps = {{3, "f_4.dng"}, {7, "f_8.dng"}};
    r.replaced_frames = {1};
    EXPECT_EQ(denoise_replaced_frames_text(r),
              "1 frame (1, counted from 0) could not be read and was replaced by a neighbouring "
              "frame; the numbered sequence lacks 2 files, f_4.dng, f_8.dng (frames 3, 7, "
              "counted from 0): each was replaced by a neighbouring frame");
}

TEST(DamagedClips, MissingFramesAreSaidInTheResultLine) {
    DenoiseRunReport r;
    // The last missing frame is missing_from + missing_count - 1, here 5 + 5 - 1 = 9.
    r.missing_from = 5;
    r.missing_count = 5;
    EXPECT_EQ(denoise_replaced_frames_text(r),
              "frames 5 to 9 (5) are missing: the file ends before them, though the clip lists "
              "them");
    // The same report, now with a replaced frame and a single missing one: the text names frame 9
    // alone instead of a range, and follows the part on replaced frames.
    r.replaced_frames = {4};
    r.missing_from = 9;
    r.missing_count = 1;
    EXPECT_EQ(denoise_replaced_frames_text(r),
              "1 frame (4, counted from 0) could not be read and was replaced by a neighbouring "
              "frame; frame 9 is missing: the file ends before it, though the clip lists it");
}
