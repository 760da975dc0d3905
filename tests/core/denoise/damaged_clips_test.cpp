// Damaged clips of every reader, run end to end (identity filter): the frames
// each output holds and what the run reports. A run that gives fewer frames
// than the clip lists, or stands in for some, says which and why; the command
// line turns that report into status 3.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/denoise/denoise.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/byte_io.h"
#include "tests/fixtures/ari_builder.h"
#include "tests/fixtures/braw_builder.h"
#include "tests/fixtures/fake_bridge.h"
#include "tests/fixtures/mxf_builder.h"
#include "tests/fixtures/prores_clip.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

constexpr int kW = 64, kH = 32, kFrames = 10;

using Bytes = std::vector<std::uint8_t>;

std::size_t find(const Bytes &b, const Bytes &what, std::size_t from = 0) {
    const auto it =
        std::search(b.begin() + static_cast<long>(from), b.end(), what.begin(), what.end());
    return it == b.end() ? std::string::npos : static_cast<std::size_t>(it - b.begin());
}

// The movie with sample n's entry of its (only) sample-size table set to
// more bytes than the file holds.
Bytes oversized_sample(Bytes movie, int n) {
    const std::size_t stsz = find(movie, {'s', 't', 's', 'z'});
    EXPECT_NE(stsz, std::string::npos);
    if (stsz != std::string::npos)
        be_store_u32(&movie[stsz + 4 + 12 + 4 * static_cast<std::size_t>(n)], 0x7FFFFF00u);
    return movie;
}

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
    return find(mxf, spec.frames[static_cast<std::size_t>(n)]);
}

Bytes mxf_cut_inside(int frame, std::int64_t duration) {
    const MxfSpec spec = mxf_spec(duration);
    Bytes b = build_mxf(spec);
    b.resize(mxf_frame_at(b, spec, frame) + spec.frames[0].size() / 2);
    return b;
}

struct Outcome {
    DenoiseResult rc;
    int frames_out;
    DenoiseRunReport report;
    std::string err;
};

Outcome run(const std::string &in, const std::string &out) {
    FakeBridge bridge;
    DenoiseCConfig cfg{};
    cfg.window_size = 3;
    Outcome o{};
    testing::internal::CaptureStderr();
    o.rc = denoise_file_reported(in.c_str(), out.c_str(), &cfg, nullptr, nullptr, &o.report);
    FrameSource src;
    o.frames_out =
        frame_source_open(&src, out.c_str()) == 0 ? static_cast<int>(src.frame_count) : -1;
    frame_source_close(&src);
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

}  // namespace

TEST(DamagedClips, EachReaderGivesItsFramesAndSaysWhatIsMissing) {
    TempDir dir;
    const Bytes prores = prores_clip(dir);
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
        {"MXF, first element 40 bytes too long",
         ".mxf",
         [] {
             const MxfSpec spec = mxf_spec(0);
             Bytes b = build_mxf(spec);
             const std::size_t at = mxf_frame_at(b, spec, 0);
             be_store_u32(&b[at - 4], static_cast<std::uint32_t>(spec.frames[0].size() + 40));
             return b;
         },
         kFrames,
         {},
         0,
         0,
         "each is read up to it"},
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
        ASSERT_EQ(o.rc, DENOISE_OK) << o.err;
        EXPECT_EQ(o.frames_out, c.frames_out) << o.err;
        EXPECT_EQ(o.report.replaced_frames, c.replaced) << o.err;
        EXPECT_EQ(o.report.missing_from, c.missing_from);
        EXPECT_EQ(o.report.missing_count, c.missing_count);
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
        // Anything short of every frame is said in the result line.
        EXPECT_EQ(denoise_replaced_frames_text(o.report).empty(),
                  c.replaced.empty() && c.missing_count == 0);
        std::remove(out.c_str());
    }
}

TEST(DamagedClips, MissingFramesAreSaidInTheResultLine) {
    DenoiseRunReport r;
    r.missing_from = 5;
    r.missing_count = 5;
    EXPECT_EQ(denoise_replaced_frames_text(r),
              "frames 5 to 9 (5) are missing: the file ends before them, though the clip lists "
              "them");
    r.replaced_frames = {4};
    r.missing_from = 9;
    r.missing_count = 1;
    EXPECT_EQ(denoise_replaced_frames_text(r),
              "1 frame (4, counted from 0) could not be read and was replaced by a neighbouring "
              "frame; frame 9 is missing: the file ends before it, though the clip lists it");
}
