/*
 * Checks the EXR writer byte by byte, without the OpenEXR library. The float to half conversion is
 * tested first on its own, since the pixel values expected in the one-pixel file rest on it. That
 * file is then walked from its header through the offset table to its single scan line. The last
 * test covers refused arguments and failing writes, including what is left in errno and in the
 * log.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "core/formats/exr/exr_writer.h"
#include "core/formats/io/byte_io.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

// 4 / 65535 lies just above 2^-14 and gives the smallest normal half, 0x0400, while 3 falls below
// it and becomes zero. 65534 / 65535 is nearer to 1 than to the half before it, so it shares
// 0x3C00 with 65535.
TEST(ExrWriter, HalfConversion) {
    const struct {
        std::uint16_t sample, half;
    } cases[] = {{0, 0x0000},     {3, 0x0000},     {4, 0x0400},     {65535, 0x3C00},
                 {32766, 0x3800}, {32768, 0x3800}, {65534, 0x3C00}, {16384, 0x3400}};
    for (const auto &c : cases)
        EXPECT_EQ(exr_float_to_half(static_cast<float>(c.sample) / 65535.0f), c.half) << c.sample;
    // Ties go to the even mantissa; a carry raises the exponent.
    EXPECT_EQ(exr_float_to_half(1.0f + 0x1p-11f), 0x3C00);
    // 1.5 mantissa steps of 2^-10 is a tie between 1 and 2, and the even 2 wins.
    EXPECT_EQ(exr_float_to_half(1.0f + 3 * 0x1p-11f), 0x3C02);
    // The value is past the midpoint between the largest half under 2 and 2 itself, so the full
    // mantissa 0x3FF carries into the exponent.
    EXPECT_EQ(exr_float_to_half(2.0f - 0x1p-12f), 0x4000);
    EXPECT_EQ(exr_float_to_half(-1.0f), 0xBC00);
}

TEST(ExrWriter, OnePixelFile) {
    TempDir dir;
    const std::uint16_t rgb[3] = {65535, 32766, 4};  // R, G, B
    ASSERT_EQ(exr_write(dir.file("a.exr").c_str(), rgb, 1, 1), 0);
    const auto f = read_file(dir.file("a.exr"));
    ASSERT_GT(f.size(), 8u);
    EXPECT_EQ(le_load_u32(f.data()), 20000630u);
    EXPECT_EQ(le_load_u32(f.data() + 4), 2u);
    const std::string text(f.begin(), f.end());
    // The length is given because the text holds zero bytes: 11 for the name and 6 for the type,
    // each with its terminator. The 4-byte attribute size follows at +17 and the box at +21.
    const std::size_t dw = text.find(std::string("dataWindow\0box2i\0", 17));
    ASSERT_NE(dw, std::string::npos);
    EXPECT_EQ(le_load_u32(f.data() + dw + 17), 16u);
    // For one pixel the inclusive maximum equals the minimum, so all four numbers are zero.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(le_load_u32(f.data() + dw + 21 + 4 * i), 0u);
    // The header ends with a zero byte, then one offset and one 14-byte line.
    const std::size_t table = f.size() - 14 - 8;
    EXPECT_EQ(f[table - 1], 0);
    // Offsets count from the start of the file, so the only entry points just past itself.
    EXPECT_EQ(le_load_u64(f.data() + table), table + 8);
    const std::uint8_t *line = f.data() + table + 8;
    EXPECT_EQ(le_load_u32(line), 0u);
    EXPECT_EQ(le_load_u32(line + 4), 6u);
    // EXR stores channels sorted by name, so the R, G, B input comes out as B, G, R.
    EXPECT_EQ(le_load_u16(line + 8), 0x0400);   // B
    EXPECT_EQ(le_load_u16(line + 10), 0x3800);  // G
    EXPECT_EQ(le_load_u16(line + 12), 0x3C00);  // R
}

TEST(ExrWriter, BadArgumentsAndFailedWrites) {
    TempDir dir;
    const std::uint16_t rgb[12] = {};
    struct stat st;
    EXPECT_EQ(exr_write(dir.file("w0.exr").c_str(), rgb, 0, 2), -1);
    EXPECT_EQ(exr_write(dir.file("h0.exr").c_str(), rgb, 2, 0), -1);
    EXPECT_EQ(exr_write(dir.file("null.exr").c_str(), nullptr, 2, 2), -1);
    EXPECT_EQ(exr_write(nullptr, rgb, 2, 2), -1);
    // The arguments must be refused before the file is created, so no empty file may be left
    // behind.
    EXPECT_NE(stat(dir.file("w0.exr").c_str(), &st), 0);
    EXPECT_NE(stat(dir.file("null.exr").c_str(), &st), 0);
    LogCapture captured;
    EXPECT_EQ(exr_write(dir.file("no/such/a.exr").c_str(), rgb, 2, 2), -1);
    // Cleared so that the ENOSPC below can only come from this call. /dev/full opens normally and
    // fails when data reaches it, which tests the write path and not the open.
    errno = 0;
    EXPECT_EQ(exr_write("/dev/full", rgb, 2, 2), -1);
    EXPECT_EQ(errno, ENOSPC);  // left for the caller to name the frame
    const std::string err = captured.take();
    EXPECT_NE(err.find("exr_writer: cannot open '" + dir.file("no/such/a.exr") + "' for writing\n"),
              std::string::npos);
}
