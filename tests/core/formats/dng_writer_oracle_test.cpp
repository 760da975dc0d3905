// DNG files written from source templates, read back by dcraw, LibRaw and
// libtiff: the raw samples at the source's CFA phase, the source's tags.
#include <gtest/gtest.h>

#include "core/formats/dng/dng_writer.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/child_process.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/raw_oracle.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// Runs raw-identify on the file and returns the text from "Filter pattern: " up to the end of that
// line, so two files can be compared as plain strings. The result is empty when the label does not
// occur in the output.
std::string filter_pattern(const std::string &path) {
    ChildResult r = run_child({"/usr/bin/raw-identify", "-v", absolute_path(path)}, 30000);
    const std::size_t at = r.output.find("Filter pattern: ");
    return at == std::string::npos ? std::string()
                                   : r.output.substr(at, r.output.find('\n', at) - at);
}

}  // namespace

TEST(DngWriterOracle, DecodersSeeOurSamplesAtTheSourcePhase) {
    // One source layout per row. Apart from what, which only labels failure messages, and linear,
    // which decides whether a table is built, the fields are copied straight into the DngFixture.
    struct Case {
        const char *what;
        int bits;
        bool be, sub, exif, tiles, ljpeg, linear;
        int previews;
        bool preview_first;
        std::uint32_t cfa;
    };
    // Between them the rows cover 12, 14 and 16 bits, both byte orders, strips and tiles, and all
    // four cfa values 0 to 3.
    const Case cases[] = {
        {"LE single IFD", 16, false, false, false, false, false, false, 0, false, 0},
        {"BE sub-IFD with Exif", 12, true, true, true, false, false, false, 0, false, 2},
        {"multi-entry SubIFDs", 14, false, true, true, false, false, false, 2, true, 3},
        {"BE tiled lossless JPEG", 12, true, false, false, true, true, false, 0, false, 1},
        {"linearization table", 12, false, false, true, false, false, true, 0, false, 3},
    };
    for (const Case &c : cases) {
        // Source and output share the file name clip_0001.dng, so they need separate folders: the
        // writer refuses to overwrite a source frame.
        TempDir src, out;
        DngFixture d;
        d.width = 48;
        d.height = 32;
        d.bits = c.bits;
        d.samples = dng_test_samples(d.width, d.height, c.bits, 11);
        d.big_endian = c.be;
        d.in_sub_ifd = c.sub;
        d.exif = c.exif;
        d.tiles = c.tiles;
        d.ljpeg = c.ljpeg;
        d.previews = c.previews;
        d.preview_first = c.preview_first;
        d.cfa = c.cfa;
        d.black_level = 64;
        // The table needs one entry for each possible sample: 4096 at 12 bits, the last being 4095
        // * 3 / 2 = 6142.
        if (c.linear)
            for (int v = 0; v < (1 << c.bits); ++v)
                d.linearization.push_back(static_cast<std::uint16_t>(v * 3 / 2));
        write_dng(src.file("clip_0001.dng"), d);

        // What the denoise driver does: read the frame, then write it with the
        // source's template, bit depth and CFA pattern.
        LogCapture captured;
        FrameSource fs;
        ASSERT_EQ(frame_source_open(&fs, src.file("clip_0001.dng").c_str()), 0) << c.what;
        std::vector<std::uint16_t> frame(std::size_t{fs.width} * fs.height);
        ASSERT_EQ(frame_source_read(&fs, frame.data()), 0);
        std::uint32_t bits = 0, cfa = 0;
        const char *first = nullptr;
        // The frame source supplies the depth, the CFA phase and the path that the template is
        // opened from. That path is used while fs is still open.
        ASSERT_EQ(frame_source_dng_info(&fs, &bits, &cfa, &first), 0);
        DngTemplate *t = dng_template_open(first);
        ASSERT_NE(t, nullptr) << c.what;
        const std::string path = out.file("clip_0001.dng");
        ASSERT_EQ(dng_write_frame(t, frame.data(), static_cast<int>(fs.width),
                                  static_cast<int>(fs.height), path.c_str(), static_cast<int>(bits),
                                  static_cast<int>(cfa)),
                  0)
            << c.what;
        dng_template_free(t);
        frame_source_close(&fs);
        // Messages logged while reading and writing are discarded; this test judges the files
        // alone.
        captured.take();

        // The written samples, seen by each decoder, equal the source's as the
        // same decoder sees them (left-justified unless a linearization table
        // maps them), every row and column of every phase.
        const int shift = c.linear ? 0 : 16 - c.bits;
        // Both decoders have the same signature, so one loop serves them. At 12 bits shift is 4,
        // and a source sample 0x0ABC must come out as 0xABC0. With a table both files decode to
        // the same linear values, hence no shift.
        for (const auto &[name, decode] :
             {std::pair{"dcraw", &dcraw_raw}, std::pair{"LibRaw", &libraw_raw}}) {
            // dcraw 9.28 applies no linearization table of more than 4096 entries.
            if (c.linear && name == std::string("dcraw")) continue;
            RawImage s, o;
            ASSERT_TRUE(decode(src.file("clip_0001.dng"), &s)) << c.what << " " << name;
            ASSERT_TRUE(decode(path, &o)) << c.what << " " << name;
            // The sizes are settled first because a differing width would make the sample
            // comparison below meaningless.
            ASSERT_EQ(o.width, s.width);
            ASSERT_EQ(o.height, s.height);
            std::vector<std::uint16_t> expect(s.samples.size(), 0);
            for (std::uint32_t y = 0; y < s.height; ++y)
                for (std::uint32_t x = 0; x < s.width; ++x)
                    expect[y * s.width + x] =
                        static_cast<std::uint16_t>(s.samples[y * s.width + x] << shift);
            EXPECT_EQ(o.samples, expect) << c.what << " (" << name << ")";
        }
        // Equal raw samples say nothing about the pattern the file declares, so that is compared
        // separately.
        EXPECT_EQ(filter_pattern(path), filter_pattern(src.file("clip_0001.dng"))) << c.what;

        // libtiff's view of the tags: any "Error" or "Warning" in its text fails the case.
        const std::string info = tiffinfo_text(path);
        EXPECT_EQ(info.find("Error"), std::string::npos) << info;
        EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
        // The output is 16-bit and uncompressed whatever the source was, the 12-bit lossless JPEG
        // tiles included.
        EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << info;
        EXPECT_NE(info.find("Compression Scheme: None"), std::string::npos);
        EXPECT_NE(info.find("Make: Calmgrain"), std::string::npos);
        EXPECT_NE(info.find("UniqueCameraModel: Calmgrain Fixture"), std::string::npos);
        // Only sources built with an Exif IFD can show these two values in the output.
        if (c.exif) {
            EXPECT_NE(info.find("ISOSpeedRatings: 800"), std::string::npos) << info;
            EXPECT_NE(info.find("DateTimeOriginal: 2024:01:02 03:04:05"), std::string::npos);
        }
        if (c.sub) {
            EXPECT_NE(info.find("SubIFD Offsets:"), std::string::npos) << info;
        }
    }
}
