// The probes against Debian's real ffprobe on builder-made movies.
#include <gtest/gtest.h>

#include "core/formats/io/ffprobe.h"
#include "tests/fixtures/prores_raw_frames.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// A data item of an ilst (UTF-8 text).
Atom text_item(std::uint32_t index, const std::string &text) {
    // The payload starts with a 4-byte type, 1 for UTF-8, and a 4-byte locale of zero; the text
    // follows without a terminator.
    std::vector<std::uint8_t> data = {0, 0, 0, 1, 0, 0, 0, 0};
    data.insert(data.end(), text.begin(), text.end());
    // In this form an item's atom type is no name but the 1-based number of its key, as a
    // big-endian 32-bit value. Only the low byte is set here, which is enough for a handful of
    // tags.
    std::string type(4, '\0');
    type[3] = static_cast<char>(index);
    return Atom(type, {}, {Atom("data", data)});
}

// moov/meta in the QuickTime form with "mdta" keys.
Atom keyed_meta(const std::vector<std::pair<std::string, std::string>> &tags) {
    // Version and flags, then a predefined field, both zero. The 13 zeros after the handler type
    // are 12 reserved bytes and an empty name.
    std::vector<std::uint8_t> hdlr = {0, 0, 0, 0, 0, 0, 0, 0};
    put_tag(hdlr, "mdta");
    hdlr.insert(hdlr.end(), 13, 0);
    std::vector<std::uint8_t> keys = {0, 0, 0, 0};
    put_be32(keys, static_cast<std::uint32_t>(tags.size()));
    Atom ilst("ilst");
    // Keys and items are built in one loop so that item n belongs to key n; the numbering starts
    // at 1, not 0.
    std::uint32_t index = 1;
    for (const auto &[k, v] : tags) {
        // An entry's size counts its own size field and the namespace tag:
        // "com.apple.quicktime.make" has 24 characters, so 32 is written.
        put_be32(keys, static_cast<std::uint32_t>(8 + k.size()));
        put_tag(keys, "mdta");
        keys.insert(keys.end(), k.begin(), k.end());
        ilst.children.push_back(text_item(index++, v));
    }
    return Atom("meta", {}, {Atom("hdlr", hdlr), Atom("keys", keys), ilst});
}

}  // namespace

TEST(FfprobeOracle, FrameCountAndSizeFromFfprobe) {
    TempDir dir;
    MovieSpec spec;
    ProresBlock b{};
    b[0] = 100;
    spec.samples.assign(4, uniform_prores_frame(512, 48, b));
    spec.width = 512;
    spec.height = 48;
    // Four samples make two chunks, so a count of chunks can't pass for the count of frames.
    spec.samples_per_chunk = 2;
    const std::string path = dir.file("count.mov");
    write_file(path, build_movie(spec));
    EXPECT_EQ(ffprobe_frame_count(path.c_str()), 4);
    std::uint32_t w = 0, h = 0;
    ASSERT_EQ(ffprobe_dimensions(path.c_str(), &w, &h), 0);
    EXPECT_EQ(w, 512u);
    EXPECT_EQ(h, 48u);
}

// ffprobe keeps the container's dotted key names in its JSON output, which
// the camera probe's markers are written for.
TEST(FfprobeOracle, CameraMetadataFromContainerKeys) {
    TempDir dir;
    MovieSpec spec;
    ProresBlock b{};
    spec.samples.assign(1, uniform_prores_frame(256, 16, b));
    spec.width = 256;
    spec.height = 16;
    // The tags go inside moov, and ffprobe has to match each item to its key by number before the
    // probe sees a name.
    spec.extra_moov.push_back(keyed_meta({{"com.apple.quicktime.make", "Panasonic"},
                                          {"com.apple.quicktime.model", "LUMIX S1H"},
                                          {"com.apple.quicktime.camera.iso", "1250"}}));
    const std::string path = dir.file("camera.mov");
    write_file(path, build_movie(spec));
    char camera[256];
    std::uint32_t iso = 0;
    ASSERT_EQ(probe_camera_metadata(path.c_str(), camera, 256, &iso), 0);
    // The probe joins make and model with one space.
    EXPECT_STREQ(camera, "Panasonic LUMIX S1H");
    EXPECT_EQ(iso, 1250u);
}
