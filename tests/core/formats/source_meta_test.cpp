// What readers tell of their clips at open, and sinks that learn of their
// source only through that record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/formats/dng/dng_sink.h"
#include "core/formats/dng/dng_timecode.h"
#include "core/formats/format_catalogue.h"
#include "core/formats/frame_source.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "tests/fixtures/ari_builder.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/prores_clip.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// 00:59:59:22 at 29.97 frames a second, drop-frame flag clear.
const std::vector<std::uint8_t> kFirstCode = {0x22, 0x59, 0x59, 0x00, 0, 0, 0, 0};

SourceMeta meta_of(const std::string &path) {
    FrameSource src;
    LogCapture captured;
    const std::int32_t rc = frame_source_open(&src, path.c_str());
    captured.take();
    EXPECT_EQ(rc, 0) << path;
    SourceMeta meta = src.meta;
    frame_source_close(&src);
    return meta;
}

// Two 12-bit GRBG frames; the first carries the clip's rate, white balance
// and time code.
std::vector<std::string> write_dng_clip(const TempDir &dir) {
    std::vector<std::string> files;
    for (int i = 0; i < 2; ++i) {
        DngFixture f = dng_fixture(16, 8, 12, 3 + i);
        f.cfa = 1;
        if (i == 0) {
            f.frame_rate = {30000, 1001};
            f.as_shot_neutral = {1, 2, 1, 1, 1, 4};  // R 0.5, G 1, B 0.25
            f.time_codes = kFirstCode;
        }
        files.push_back(dir.file("clip/A_" + std::to_string(i + 1) + ".dng"));
        write_dng(files.back(), f);
    }
    return files;
}

}  // namespace

TEST(SourceMeta, ReadersTellWhatTheirClipsHold) {
    TempDir dir;
    ::mkdir(dir.file("clip").c_str(), 0755);
    const std::vector<std::string> dng = write_dng_clip(dir);
    const SourceMeta d = meta_of(dng[0]);
    EXPECT_EQ(d.path, dng[0]);
    EXPECT_EQ(d.dng_files, dng);
    EXPECT_EQ(d.dng_template, dng[0]);
    EXPECT_EQ(d.bits, 12u);
    EXPECT_EQ(d.cfa, 1u);
    EXPECT_DOUBLE_EQ(d.fps, 30000.0 / 1001.0);
    EXPECT_FLOAT_EQ(d.wb_r_over_g, 2.0f);
    EXPECT_FLOAT_EQ(d.wb_b_over_g, 4.0f);
    EXPECT_EQ(d.time_codes, kFirstCode);
    EXPECT_TRUE(d.prores_raw_header.empty());
    EXPECT_FALSE(d.movie_metadata);

    ::mkdir(dir.file("ari").c_str(), 0755);
    AriSpec spec;
    spec.camera = "ALEXA Mini";
    spec.exposure_index = 1280;
    write_file(dir.file("ari/A001.ari"),
               ari_file(spec, ari_test_samples(spec.width, spec.height, 12, 1)));
    const SourceMeta a = meta_of(dir.file("ari/A001.ari"));
    EXPECT_EQ(a.camera, "ALEXA Mini");
    EXPECT_EQ(a.iso, 1280u);
    EXPECT_TRUE(a.dng_files.empty());
    EXPECT_EQ(a.bits, 16u);

    // A ProRes RAW movie lends its first frame's header and its metadata.
    const std::string mov = dir.file("clip.mov");
    ASSERT_TRUE(write_prores_clip(mov, make_scene({.width = 256, .height = 32, .frames = 2})));
    std::vector<std::uint8_t> header;
    ASSERT_EQ(prores_raw_header_from_mov(mov.c_str(), &header), 0);
    const SourceMeta m = meta_of(mov);
    EXPECT_EQ(m.prores_raw_header, header);
    EXPECT_TRUE(m.movie_metadata);
    EXPECT_TRUE(m.camera.empty());
}

// A DNG output is made from the record alone: frames named as their source
// files, each with its own time code or the first one's moved on.
TEST(SourceMeta, ADngSinkNeedsNothingButTheRecord) {
    TempDir dir;
    ::mkdir(dir.file("clip").c_str(), 0755);
    SourceMeta meta;
    meta.dng_files = write_dng_clip(dir);
    meta.dng_template = meta.dng_files[0];
    meta.fps = 30000.0 / 1001.0;
    meta.time_codes = kFirstCode;
    meta.bits = 12;
    meta.cfa = 1;
    const OutputChoice choice{OUTPUT_FORMAT_DNG, 16, 8, 29.97f, 12, 1};
    SinkFailure why = SinkFailure::Alloc;
    LogCapture captured;
    std::unique_ptr<BayerSink> sink = dng_sink_open(choice, meta, dir.file("out"), &why);
    ASSERT_TRUE(sink) << captured.take();
    const std::vector<std::uint16_t> frame(16 * 8, 4096);
    EXPECT_TRUE(sink->write(frame.data(), 0));
    EXPECT_TRUE(sink->write(frame.data(), 1));
    EXPECT_TRUE(sink->finish(true));
    captured.take();
    std::vector<std::uint8_t> first, second;
    ASSERT_EQ(dng_read_time_codes(dir.file("out/A_1.dng").c_str(), &first), DNG_OK);
    ASSERT_EQ(dng_read_time_codes(dir.file("out/A_2.dng").c_str(), &second), DNG_OK);
    EXPECT_EQ(first, kFirstCode);
    // 00:59:59:23: the next frame.
    EXPECT_EQ(second, (std::vector<std::uint8_t>{0x23, 0x59, 0x59, 0x00, 0, 0, 0, 0}));
}
