/*
 * Appends a made-up format to a copy of the built-in format table and takes one file through
 * match, open, read and close, so the record alone is what makes the format known. The record's
 * open hook installs the read and close hooks in the FrameSource, whose own frame index then
 * carries the read position from call to call. A second test walks the built-in table and checks
 * the fields its records have to fill in.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/formats/format_catalogue.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// A made-up format: a ".grain" file whose bytes are a 4x2 clip of as many
// frames as the file has bytes, every sample the frame's number.
constexpr InputFormat kGrain = 100;

std::int32_t grain_count(const char *path) {
    return static_cast<std::int32_t>(read_file(path).size());
}

std::int32_t grain_size(const char *, std::uint32_t *w, std::uint32_t *h) {
    *w = 4;
    *h = 2;
    return 0;
}

// Fills all 4 * 2 = 8 samples with the frame's number, so out must have room for 8. At the end it
// returns before writing or advancing, so a repeated read fails the same way.
std::int32_t grain_read(FrameSource *src, std::uint16_t *out) {
    if (src->frame_index >= src->frame_count) return -1;
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint16_t>(src->frame_index);
    ++src->frame_index;
    return 0;
}

void grain_close(FrameSource *) {}

std::int32_t grain_open(FrameSource *src, const char *path) {
    const std::int32_t n = grain_count(path);
    // An empty file has a count of 0 and is refused here, before any field of src is set.
    if (n < 1) return -1;
    grain_size(path, &src->width, &src->height);
    src->frame_count = static_cast<std::uint32_t>(n);
    src->read_frame = grain_read;
    src->close = grain_close;
    return 0;
}

const InputFormatRecord kGrainRecord = {.id = kGrain,
                                        .label = "Grain",
                                        .suffixes = {".grain"},
                                        .open = grain_open,
                                        .frame_count = grain_count,
                                        .dimensions = grain_size,
                                        .native_output = OUTPUT_FORMAT_PRORES_RAW};

}  // namespace

TEST(InputFormats, AMadeUpFormatIsOneRecord) {
    TempDir dir;
    write_file(dir.file("a.GRAIN"), {1, 2, 3});
    write_file(dir.file("b.dng"), {0});
    std::vector<InputFormatRecord> table(input_formats().begin(), input_formats().end());

    // Unknown to the built-in table, and the built-in formats keep their place.
    EXPECT_EQ(detect_format(dir.file("a.GRAIN").c_str()), INPUT_FORMAT_UNKNOWN);
    // Growing the vector may move its records, so r is taken only after this.
    table.push_back(kGrainRecord);
    const InputFormatRecord *r = input_format_match(table, dir.file("a.GRAIN").c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->label, "Grain");
    EXPECT_EQ(input_format_match(table, dir.file("b.dng").c_str())->id, INPUT_FORMAT_DNG);

    FrameSource src;
    ASSERT_EQ(frame_source_open_in(table, &src, dir.file("a.GRAIN").c_str()), 0);
    EXPECT_EQ(src.format, kGrain);
    EXPECT_EQ(src.frame_count, 3u);
    std::uint16_t frame[8];
    for (std::uint16_t f = 0; f < 3; ++f) {
        ASSERT_EQ(frame_source_read(&src, frame), 0);
        EXPECT_EQ(frame[7], f);
    }
    // frame_index is now 3, equal to frame_count, so the fourth read is refused.
    EXPECT_NE(frame_source_read(&src, frame), 0);
    frame_source_close(&src);

    // A failed open leaves the record zero apart from the format.
    write_file(dir.file("empty.grain"), {});
    EXPECT_EQ(frame_source_open_in(table, &src, dir.file("empty.grain").c_str()), -1);
    EXPECT_EQ(src.format, kGrain);
    EXPECT_EQ(src.read_frame, nullptr);
}

TEST(InputFormats, EveryBuiltInFormatHasItsHooks) {
    for (const InputFormatRecord &r : input_formats()) {
        // Compares addresses, so if two records shared an id at least one of them would fail.
        EXPECT_EQ(input_format_record(r.id), &r) << r.label;
        EXPECT_TRUE(r.open && r.frame_count && r.dimensions) << r.label;
        EXPECT_TRUE(r.suffixes[0] || r.folder) << r.label;
        EXPECT_NE(r.native_output, OUTPUT_FORMAT_AUTO) << r.label;
    }
}
