// The reader's frames against dcraw's and LibRaw's raw samples of the same
// files, moved to the RGGB phase and left-justified as the reader does.
#include <gtest/gtest.h>

#include "core/formats/dng/dng_reader.h"
#include "core/formats/frame_source.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/raw_oracle.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// What the reader must deliver given an oracle's raw samples of the file.
std::vector<std::uint16_t> rephased(const RawImage &raw, int bits, std::uint32_t cfa) {
    // Left-justifying puts a sample's top bit at bit 15: 12-bit samples move up by 4, 14-bit ones
    // by 2, and 16-bit ones stay as they are.
    const int shift = bits < 16 ? 16 - bits : 0;
    // The phase numbers follow the case names below: 1 is GRBG, whose red is one column in; 2 is
    // GBRG, whose red is one row down; 3 is BGGR, which needs both moves. 0 is already RGGB.
    const std::uint32_t dr = cfa == 2 || cfa == 3, dc = cfa == 1 || cfa == 3;
    std::vector<std::uint16_t> out(raw.samples.size(), 0);
    // The modulo brings the first row or column round to the far edge. With the even sizes used
    // here that keeps the colours in step: in a 24-row GBRG image, output row 23 takes source row
    // 24 % 24 = 0, which has the same parity as row 24.
    for (std::uint32_t y = 0; y < raw.height; ++y)
        for (std::uint32_t x = 0; x < raw.width; ++x)
            out[std::size_t{y} * raw.width + x] = static_cast<std::uint16_t>(
                raw.samples[std::size_t{(y + dr) % raw.height} * raw.width + (x + dc) % raw.width]
                << shift);
    return out;
}

// A failed read comes back as an empty vector, whatever the reader had already stored, so the
// caller needs only one check. The reader's messages are taken and dropped.
std::vector<std::uint16_t> read_with_reader(const std::string &path) {
    LogCapture captured;
    std::vector<std::uint16_t> f;
    if (read_first_dng_frame(path, &f) != 0) f.clear();
    captured.take();
    return f;
}

}  // namespace

// Each case writes one DNG, reads it with the reader, and compares the whole frame with other
// decoders' samples passed through rephased. A zero in rps, components, predictor or restart means
// that the case does not use that setting.
TEST(DngReaderOracle, MatchesDcrawAndLibRaw) {
    struct Case {
        const char *what;
        std::uint32_t w, h;
        int bits;
        bool be, tiles, ljpeg, sub;
        std::uint32_t cfa, rps;
        int components, predictor, restart;
    };
    // dcraw decodes nothing smaller than 22 x 22. LibRaw 0.20 misreads lossless
    // JPEG tiles whose width times the component count equals the image width,
    // so the tiled cases avoid that size.
    const Case cases[] = {
        {"16-bit LE strip, RGGB", 32, 24, 16, false, false, false, false, 0, 0, 0, 0, 0},
        {"16-bit BE strips, GRBG", 32, 24, 16, true, false, false, false, 1, 8, 0, 0, 0},
        {"12-bit LE, GBRG", 34, 24, 12, false, false, false, false, 2, 0, 0, 0, 0},
        {"12-bit BE sub-IFD, BGGR", 32, 26, 12, true, false, false, true, 3, 0, 0, 0, 0},
        {"14-bit LE", 32, 24, 14, false, false, false, false, 0, 0, 0, 0, 0},
        {"14-bit rows padded to bytes", 26, 24, 14, true, false, false, false, 3, 0, 0, 0, 0},
        {"16-bit tiles with edge tiles", 40, 36, 16, false, true, false, false, 2, 0, 0, 0, 0},
        {"12-bit BE tiles", 48, 32, 12, true, true, false, false, 1, 0, 0, 0, 0},
        {"14-bit tiles", 32, 32, 14, false, true, false, false, 0, 0, 0, 0, 0},
        {"LJPEG 16-bit strip, 2 components", 32, 24, 16, false, false, true, false, 0, 0, 2, 1, 0},
        {"LJPEG 12-bit tiles", 48, 40, 12, true, true, true, false, 3, 0, 2, 1, 0},
        {"LJPEG 14-bit tiles, 4 components", 80, 32, 14, false, true, true, true, 1, 0, 4, 1, 0},
        {"LJPEG 1 component, restarts", 32, 24, 12, false, false, true, false, 2, 0, 1, 1, 3},
        {"LJPEG predictor 2", 32, 24, 16, false, false, true, false, 0, 0, 2, 2, 0},
        {"LJPEG predictor 3", 32, 24, 12, true, false, true, false, 1, 0, 2, 3, 0},
        {"LJPEG predictor 4", 32, 24, 14, false, false, true, false, 2, 0, 2, 4, 0},
        {"LJPEG predictor 5", 32, 24, 16, true, false, true, false, 3, 0, 2, 5, 0},
        {"LJPEG predictor 6", 48, 24, 12, false, true, true, false, 0, 0, 2, 6, 0},
        {"LJPEG predictor 7", 32, 24, 16, false, false, true, false, 1, 0, 1, 7, 0},
    };
    for (const Case &c : cases) {
        // A folder of its own for each case matters because the reader opens all the DNG files
        // beside the one named.
        TempDir dir;
        DngFixture d;
        d.width = c.w;
        d.height = c.h;
        d.bits = c.bits;
        // The last argument changes with size and predictor: 32x24 gives 106 with predictor 2 and
        // 107 with predictor 3.
        d.samples = dng_test_samples(c.w, c.h, c.bits, c.w + c.h * 3 + c.predictor);
        d.big_endian = c.be;
        d.tiles = c.tiles;
        // Tiles are 16x16 in each tiled case, so 40x36 needs 3 across and 3 down, with only 8
        // columns and 4 rows of the image in the edge tiles.
        d.tile_width = d.tile_length = 16;
        d.ljpeg = c.ljpeg;
        d.in_sub_ifd = c.sub;
        d.cfa = c.cfa;
        d.rows_per_strip = c.rps;
        // Zero keeps the fixture's own component count and predictor; storing 0 would ask for a
        // lossless JPEG with no components.
        if (c.components) d.ljpeg_components = c.components;
        if (c.predictor) d.predictor = c.predictor;
        d.restart_rows = c.restart;
        const std::string path = dir.file("clip_0001.dng");
        write_dng(path, d);

        const std::vector<std::uint16_t> ours = read_with_reader(path);
        ASSERT_FALSE(ours.empty()) << c.what;
        if (c.tiles && !c.ljpeg) {
            // Neither dcraw 9.28 nor LibRaw 0.20 reads uncompressed tiles: libtiff does.
            RawImage lt;
            ASSERT_TRUE(tiffinfo_tiled_raw(path, c.w, c.h, 16, 16, c.bits, &lt)) << c.what;
            EXPECT_EQ(ours, rephased(lt, c.bits, c.cfa)) << c.what << " (libtiff)";
            continue;
        }
        RawImage dc;
        ASSERT_TRUE(dcraw_raw(path, &dc)) << c.what;
        // rephased wraps at the oracle's own width and height, so a decoder that cropped the image
        // would shift the wrap. Checking the size first reports that plainly instead of as
        // differing samples.
        ASSERT_EQ(dc.width, c.w) << c.what;
        ASSERT_EQ(dc.height, c.h) << c.what;
        EXPECT_EQ(ours, rephased(dc, c.bits, c.cfa)) << c.what << " (dcraw)";
        RawImage lr;
        ASSERT_TRUE(libraw_raw(path, &lr)) << c.what;
        EXPECT_EQ(ours, rephased(lr, c.bits, c.cfa)) << c.what << " (LibRaw)";
    }
}
