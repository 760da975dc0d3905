// The written clip as ffprobe reads it: its structure is QuickTime's, which
// an independent demuxer checks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/formats/braw/braw_writer.h"
#include "core/formats/io/child_process.h"
#include "core/formats/io/tool_paths.h"
#include "tests/fixtures/braw_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

nlohmann::json ffprobe(const std::string &path) {
    const ChildResult r =
        run_child({tool_path_ffprobe(), "-v", "error", "-show_streams", "-show_packets",
                   "-show_format", "-of", "json", absolute_path(path)},
                  30000);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    return nlohmann::json::parse(r.output);
}

// The 64 x 32 frames of a clip of n frames and the description of a source movie
// holding them.
struct SmallClip {
    std::vector<std::vector<std::uint8_t>> frames;
    MovieSpec spec;
};

SmallClip small_clip(int n) {
    const SceneClip scene = make_scene({.width = 64, .height = 32, .frames = n});
    SmallClip clip;
    clip.frames = encode_braw_frames(braw_layout(64, 32, 2, 1, 32), scene.noisy);
    clip.spec.width = 64;
    clip.spec.height = 32;
    return clip;
}

// Writes the 64 x 32 frames as a clip at out that keeps what it keeps of
// src; returns the writer's log.
std::string write_clip(const std::string &out, const std::string &src,
                       const std::vector<std::vector<std::uint8_t>> &frames, double fps) {
    LogCapture captured;
    BrawWriter w;
    EXPECT_EQ(braw_writer_open(&w, out.c_str(), 64, 32, fps), 0);
    EXPECT_EQ(braw_writer_copy_source_atoms(&w, src.c_str()), 0);
    for (const auto &f : frames)
        EXPECT_EQ(braw_writer_write_frame(&w, f.data(), static_cast<std::uint32_t>(f.size())), 0);
    EXPECT_EQ(braw_writer_finish(&w), 0);
    return captured.take();
}

}  // namespace

TEST(BrawWriterOracle, FfprobeReadsTheClip) {
    TempDir dir;
    auto [frames, spec] = small_clip(3);

    // The source carries a title in udta and a custom sample entry.
    spec.extra_moov = {Atom(
        "udta",
        Atom("\xA9nam", {0, 9, 0, 0, 'd', 'e', 'n', 'o', 'i', 's', 'e', 'd', '!'}).serialize())};
    spec.sample_entry_extra = Atom("bver", {0, 0, 0, 7}).serialize();
    const std::string src = dir.file("src.braw");
    write_file(src, build_braw_clip(frames, spec));

    const std::string out = dir.file("out.braw");
    EXPECT_NE(write_clip(out, src, frames, 24.0).find("braw_writer: wrote 3 frames, mdat="),
              std::string::npos);

    const nlohmann::json j = ffprobe(out);
    ASSERT_EQ(j["streams"].size(), 1u);
    const auto &s = j["streams"][0];
    EXPECT_EQ(s["codec_type"], "video");
    EXPECT_EQ(s["codec_tag_string"], "brhq");
    EXPECT_EQ(s["width"], 64);
    EXPECT_EQ(s["height"], 32);
    EXPECT_EQ(s["nb_frames"], "3");
    EXPECT_EQ(s["r_frame_rate"], "24/1");
    EXPECT_EQ(j["format"]["tags"]["title"], "denoised!");
    ASSERT_EQ(j["packets"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto &p = j["packets"][i];
        EXPECT_EQ(std::stoull(p["size"].get<std::string>()), frames[i].size());
        EXPECT_EQ(std::stoull(p["pos"].get<std::string>()) % 8192, 0u);
    }
    EXPECT_EQ(j["packets"][0]["pos"], "8192");

    // The copied sample description keeps the source's extension atom.
    const std::vector<std::uint8_t> bytes = read_file(out);
    const std::vector<std::uint8_t> bver = spec.sample_entry_extra;
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), bver.begin(), bver.end()), bytes.end());
    const std::string co64 = "co64";
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), co64.begin(), co64.end()), bytes.end());
}

// A source whose sample description is damaged (an entry size of 0, a frame
// size no frame has) still gives a clip ffprobe reads as what it holds.
TEST(BrawWriterOracle, ADamagedSourceDescriptionIsNotCopied) {
    TempDir dir;
    const auto [frames, spec] = small_clip(2);
    std::vector<std::uint8_t> src_bytes = build_braw_clip(frames, spec);
    const std::string tag = "brhq";
    const auto at = std::search(src_bytes.begin(), src_bytes.end(), tag.begin(), tag.end());
    ASSERT_NE(at, src_bytes.end());
    const std::size_t entry = static_cast<std::size_t>(at - src_bytes.begin()) - 4;
    std::fill_n(src_bytes.begin() + static_cast<std::ptrdiff_t>(entry), 4, 0);
    src_bytes[entry + 32] = 0xEA;  // 60000 x 60000
    src_bytes[entry + 33] = 0x60;
    src_bytes[entry + 34] = 0xEA;
    src_bytes[entry + 35] = 0x60;
    const std::string src = dir.file("src.braw");
    write_file(src, src_bytes);

    const std::string out = dir.file("out.braw");
    write_clip(out, src, frames, 25.0);
    const nlohmann::json j = ffprobe(out);
    ASSERT_EQ(j["streams"].size(), 1u);
    const auto &s = j["streams"][0];
    EXPECT_EQ(s["codec_tag_string"], "brhq");
    EXPECT_EQ(s["width"], 64);
    EXPECT_EQ(s["height"], 32);
    EXPECT_EQ(s["nb_frames"], "2");
    EXPECT_EQ(j["packets"].size(), 2u);
}
