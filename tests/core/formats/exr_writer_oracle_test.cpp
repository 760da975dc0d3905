// EXR files read back by the OpenEXR library and checked by exrheader.
#include <gtest/gtest.h>

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>

#include "core/formats/exr/exr_writer.h"
#include "core/formats/io/child_process.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

// Proves the written file two ways: the OpenEXR library decodes each pixel, and the exrheader
// program parses the header in a separate process. Neither shares code with the writer, so a
// mistake in the writer can't cancel itself out on reading.
TEST(ExrWriterOracle, OpenExrReadsTheHalvesWeWrote) {
    TempDir dir;
    const int w = 37, h = 11;
    // Samples are planar: three planes of 37 x 11 = 407 values in the order R, G, B, which is why
    // the height is tripled here.
    std::vector<std::uint16_t> rgb = dng_test_samples(w, h * 3, 16, 5);
    rgb[0] = 0;
    // 3 / 65535 is about 4.58e-5, below the smallest normal half 2^-14 (about 6.10e-5). The writer
    // turns it into zero where Imath::half gives the subnormal 0x0300, so the pixel check below
    // compares with exr_float_to_half and not with Imath.
    rgb[1] = 3;
    rgb[2] = 65535;
    const std::string path = dir.file("frame_000001.exr");
    ASSERT_EQ(exr_write(path.c_str(), rgb.data(), w, h), 0);

    Imf::InputFile in(path.c_str());
    const Imath::Box2i dw = in.header().dataWindow();
    EXPECT_EQ(dw.min.x, 0);
    EXPECT_EQ(dw.min.y, 0);
    // The data window's maximum is inclusive, so 37 x 11 pixels end at (36, 10).
    EXPECT_EQ(dw.max.x, w - 1);
    EXPECT_EQ(dw.max.y, h - 1);
    EXPECT_EQ(in.header().compression(), Imf::NO_COMPRESSION);
    int channels = 0;
    for (auto it = in.header().channels().begin(); it != in.header().channels().end(); ++it) {
        EXPECT_EQ(it.channel().type, Imf::HALF) << it.name();
        ++channels;
    }
    EXPECT_EQ(channels, 3);
    std::vector<Imath::half> plane[3];
    Imf::FrameBuffer fb;
    const char *names[3] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c) {
        plane[c].resize(static_cast<std::size_t>(w) * h);
        // Each channel gets its own tightly packed plane: 2 bytes from pixel to pixel and 74 from
        // row to row. The base pointer can be the plane's start because the data window begins at
        // (0, 0).
        fb.insert(names[c], Imf::Slice(Imf::HALF, reinterpret_cast<char *>(plane[c].data()),
                                       sizeof(Imath::half), sizeof(Imath::half) * w));
    }
    in.setFrameBuffer(fb);
    in.readPixels(0, h - 1);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < w * h; ++i) {
            const std::uint16_t v = rgb[static_cast<std::size_t>(c) * w * h + i];
            const Imath::half got = plane[c][static_cast<std::size_t>(i)];
            ASSERT_EQ(got.bits(), exr_float_to_half(static_cast<float>(v) / 65535.0f))
                << names[c] << " " << i;
        }
    // Our conversion is OpenEXR's own rounding above the normal range's floor.
    for (std::uint32_t v = 4; v < 65536; ++v) {
        const float f = static_cast<float>(v) / 65535.0f;
        ASSERT_EQ(exr_float_to_half(f), Imath::half(f).bits()) << v;
    }

    ChildResult r = run_child({"/usr/bin/exrheader", absolute_path(path)}, 30000);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("compression (type compression): none"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("dataWindow (type box2i): (0 0) - (36 10)"), std::string::npos)
        << r.output;
}
