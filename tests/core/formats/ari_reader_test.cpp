/*
 * Checks ARRIRAW reading from the bytes up: headers parsed from memory, packed samples turned into
 * 16-bit ones, and whole folders of frames opened and read. The builder fixture makes both the
 * input and the expected samples, seeded so that a frame can be told by its contents. The reader
 * tests write frames into a temporary folder and use either the AriReader calls or the general
 * FrameSource calls, in the order open, read, close. Log output is captured so that messages can
 * be checked, and bad input must end in an error code.
 */
#include "core/formats/arri/ari_reader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/formats/frame_source.h"
#include "tests/fixtures/ari_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

std::vector<std::uint8_t> header_of(const AriSpec &spec, std::uint32_t data_size) {
    return ari_header(spec, data_size);
}

// Steps one character past each hit, so overlapping matches count too: "aa" occurs twice in "aaa".
int count_of(const std::string &hay, const std::string &needle) {
    int n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(AriHeader, ParsesFieldsAndRefusesBadHeaders) {
    AriSpec spec;
    spec.width = 2880;
    spec.height = 1620;
    spec.camera = std::string(70, 'C');  // longer than the field keeps
    spec.offset_68 = 12345;              // not where the data starts
    AriHeader h;
    ASSERT_EQ(ari_parse_header(header_of(spec, 7000000).data(), &h), 0);
    EXPECT_EQ(h.width, 2880u);
    EXPECT_EQ(h.height, 1620u);
    // The parser must report 4096 here, not the 12345 planted in offset_68.
    EXPECT_EQ(h.data_offset, 4096u);
    EXPECT_EQ(h.data_size, 7000000u);
    EXPECT_EQ(h.wb_kelvin, 5600u);
    EXPECT_EQ(h.exposure_index, 800u);
    // The 70 characters are cut to 63, and strlen finds a terminating zero right after them.
    EXPECT_EQ(std::strlen(h.camera), 63u);
    EXPECT_STREQ(h.software, "Alexa Plus 4:3 XT");

    struct Case {
        const char *what;
        void (*edit)(std::vector<std::uint8_t> &);
    };
    // Each edit damages one field of a good header. The fields are little-endian: the header size
    // starts at byte 8, so 0xFF 0x0F is 4095; the width at byte 20, so 0x02 0x40 is 16386; the
    // height at byte 24, so 0x01 0x40 is 16385. The width above the limit is even, so the limit
    // and not the odd-width rule has to refuse it.
    const Case bad[] = {
        {"magic", [](std::vector<std::uint8_t> &b) { b[0] = 'X'; }},
        {"header size 0", [](std::vector<std::uint8_t> &b) { b[8] = b[9] = 0; }},
        {"header size 4095", [](std::vector<std::uint8_t> &b) { b[8] = 0xFF, b[9] = 0x0F; }},
        {"width 0", [](std::vector<std::uint8_t> &b) { std::memset(&b[20], 0, 4); }},
        {"width 16386", [](std::vector<std::uint8_t> &b) { b[20] = 0x02, b[21] = 0x40; }},
        {"odd width", [](std::vector<std::uint8_t> &b) { b[20] |= 1; }},
        {"height 0", [](std::vector<std::uint8_t> &b) { std::memset(&b[24], 0, 4); }},
        {"height 16385", [](std::vector<std::uint8_t> &b) { b[24] = 0x01, b[25] = 0x40; }},
    };
    for (const Case &c : bad) {
        auto b = header_of(spec, 7000000);
        c.edit(b);
        // Planted so that the zero checked below can only come from the parser, which clears the
        // width when it refuses a header.
        h.width = 99;
        EXPECT_EQ(ari_parse_header(b.data(), &h), -2) << c.what;
        EXPECT_EQ(h.width, 0u) << c.what;
    }
    // The largest frame still parses.
    spec.width = spec.height = 16384;
    // A data size of 0 does not stop the header from parsing.
    EXPECT_EQ(ari_parse_header(header_of(spec, 0).data(), &h), 0);
}

TEST(AriHeader, BitDepthFromDataSize) {
    AriSpec spec;
    spec.width = 100;
    spec.height = 10;
    AriHeader h;
    // 100 x 10 samples of 12 bits take 1000 + 500 bytes, and 1024 bytes on top are tolerated. At
    // 2524 bytes the frame still counts as 12-bit; one byte more makes it 13-bit.
    const std::uint32_t limit = 1000 + 500 + 1024;
    ASSERT_EQ(ari_parse_header(header_of(spec, limit).data(), &h), 0);
    EXPECT_EQ(h.bit_depth, 12u);
    ASSERT_EQ(ari_parse_header(header_of(spec, limit + 1).data(), &h), 0);
    EXPECT_EQ(h.bit_depth, 13u);
}

TEST(AriHeader, MosaicFromCameraAndSoftware) {
    struct Case {
        const char *camera, *software;
        AriMosaic mosaic;
        bool known;
    };
    // Large-format names (LF, 65) mean GBRG, and the software field decides when the camera field
    // is empty. A name that is not recognised, ALEXA 35 among them, falls back to GRBG with
    // known_camera 0, so a default can be told from a match.
    const Case cases[] = {
        {"ALEXA", "Alexa Plus 4:3 XT", ARI_MOSAIC_GRBG, true},
        {"ALEXA XT", "", ARI_MOSAIC_GRBG, true},
        {"ALEXA Mini", "", ARI_MOSAIC_GRBG, true},
        {"AMIRA", "", ARI_MOSAIC_GRBG, true},
        {"", "Alexa Plus 4:3 SXT", ARI_MOSAIC_GRBG, true},
        {"ALEXA LF", "", ARI_MOSAIC_GBRG, true},
        {"ALEXALF", "Alexa LF Plus W", ARI_MOSAIC_GBRG, true},
        {"ALEXA Mini LF", "", ARI_MOSAIC_GBRG, true},
        {"ALEXA65", "Alexa65  XT", ARI_MOSAIC_GBRG, true},
        {"", "alexa_lf", ARI_MOSAIC_GBRG, true},
        // The two fields are not run together.
        {"ALEXA", "LF", ARI_MOSAIC_GRBG, true},
        {"ALEXA 35", "", ARI_MOSAIC_GRBG, false},
        {"Prototype", "", ARI_MOSAIC_GRBG, false},
        {"", "", ARI_MOSAIC_GRBG, false},
    };
    for (const Case &c : cases) {
        AriSpec spec;
        spec.camera = c.camera;
        spec.software = c.software;
        AriHeader h;
        ASSERT_EQ(ari_parse_header(header_of(spec, 0).data(), &h), 0);
        EXPECT_EQ(h.mosaic, c.mosaic) << c.camera << "/" << c.software;
        EXPECT_EQ(h.known_camera != 0, c.known) << c.camera << "/" << c.software;
    }
    // An unset software field (0xFF bytes) reads as empty.
    AriSpec spec;
    auto b = header_of(spec, 0);
    // Bytes 760 to 823 are the software field. With all of them 0xFF it holds no terminating zero,
    // so the parser has to recognise the filler rather than copy it.
    std::memset(&b[760], 0xFF, 64);
    AriHeader h;
    ASSERT_EQ(ari_parse_header(b.data(), &h), 0);
    EXPECT_STREQ(h.software, "");
}

// Worked by hand: the pair (left 0x123, right 0xABC) is stored right first,
// 0xABC 0x123 then 8 zero bits, as the little-endian word 0xABC12300; when
// fewer than four bytes remain, they are taken in byte order instead.
TEST(AriUnpack, PairOrderWordsAndTail) {
    // Filled by hand instead of parsed: the unpacker sees these three fields set and the rest
    // zero.
    AriHeader h{};
    h.width = 2;
    h.height = 1;
    h.bit_depth = 12;
    const std::uint8_t word[4] = {0x00, 0x23, 0xC1, 0xAB};
    const std::uint8_t tail[3] = {0xAB, 0xC1, 0x23};
    std::uint16_t out[2] = {};
    ASSERT_EQ(ari_unpack(word, 4, &h, out, 2), 0);
    // Samples come out left-aligned in 16 bits: the 12-bit 0x123 becomes 0x1230.
    EXPECT_EQ(out[0], 0x1230);
    EXPECT_EQ(out[1], 0xABC0);
    out[0] = out[1] = 0;
    ASSERT_EQ(ari_unpack(tail, 3, &h, out, 2), 0);
    EXPECT_EQ(out[0], 0x1230);
    EXPECT_EQ(out[1], 0xABC0);
    // One byte short: nothing is written.
    out[0] = out[1] = 7;
    EXPECT_EQ(ari_unpack(tail, 2, &h, out, 2), -1);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(ari_unpack(word, 4, &h, out, 1), -1);  // stride below the width
}

TEST(AriUnpack, RoundTripsEveryLayout) {
    struct Case {
        int width, height, bits;
        bool pad;
    };
    // Widths that keep rows on word boundaries and widths that do not; data
    // ending on a whole word and on a tail of single bytes.
    const Case cases[] = {{64, 6, 12, true},  {8, 3, 12, false}, {10, 5, 12, true},
                          {10, 5, 12, false}, {6, 7, 12, false}, {32, 4, 13, true},
                          {10, 5, 13, true},  {14, 3, 13, false}};
    // A 10 x 5 frame at 12 bits has rows of 120 bits, so its second row starts inside a 32-bit
    // word. Its 600 bits make 75 bytes: 18 whole words and, when unpadded, a tail of 3 bytes.
    for (const Case &c : cases) {
        const auto s = ari_test_samples(c.width, c.height, c.bits, 7);
        const auto data = ari_pack(s, c.width, c.height, c.bits, c.pad);
        AriHeader h{};
        h.width = static_cast<std::uint32_t>(c.width);
        h.height = static_cast<std::uint32_t>(c.height);
        h.bit_depth = static_cast<std::uint32_t>(c.bits);
        // Three spare samples per row, pre-filled with 0xEEEE, set the stride apart from the
        // width; the first of them shows whether a row was written past its end.
        const int stride = c.width + 3;
        std::vector<std::uint16_t> out(static_cast<std::size_t>(stride) * c.height, 0xEEEE);
        ASSERT_EQ(ari_unpack(data.data(), data.size(), &h, out.data(), stride), 0);
        for (int y = 0; y < c.height; ++y) {
            // The expected shift is 16 - bits: 4 for 12-bit samples, 3 for 13-bit ones.
            for (int x = 0; x < c.width; ++x)
                ASSERT_EQ(out[static_cast<std::size_t>(y) * stride + x],
                          s[static_cast<std::size_t>(y) * c.width + x] << (16 - c.bits))
                    << c.width << "x" << c.height << "/" << c.bits << " at " << x << "," << y;
            EXPECT_EQ(out[static_cast<std::size_t>(y) * stride + c.width], 0xEEEE);
        }
        // One byte less than the header's frame needs is refused.
        EXPECT_EQ(ari_unpack(data.data(), ari_frame_bytes(&h) - 1, &h, out.data(), stride), -1);
    }
}

TEST(AriUnpack, RephasesToRggb) {
    for (bool gbrg : {false, true}) {
        // Rows of 16 samples fill six 32-bit words exactly; rows of 10 take 120 bits, so the next
        // row starts inside a word.
        for (int width : {16, 10}) {
            const int height = 6;
            const auto s = ari_test_samples(width, height, 12, 3);
            const auto data = ari_pack(s, width, height, 12);
            AriHeader h{};
            h.width = static_cast<std::uint32_t>(width);
            h.height = height;
            h.bit_depth = 12;
            h.mosaic = gbrg ? ARI_MOSAIC_GBRG : ARI_MOSAIC_GRBG;
            std::vector<std::uint16_t> out(s.size(), 0xEEEE);
            ASSERT_EQ(ari_unpack_rggb(data.data(), data.size(), &h, out.data(), width), 0);
            EXPECT_EQ(out, ari_expected_rggb(s, width, height, 12, gbrg)) << gbrg << " " << width;
        }
    }
}

TEST(AriReader, FolderInNaturalOrderFromAnyFrame) {
    TempDir dir;
    AriSpec spec;
    spec.width = 16;
    spec.height = 4;
    spec.camera = "ALEXA Mini LF";
    const char *names[] = {"A_0002.ari", "A_0010.ARI", "A_0001.ari"};
    // Each file is seeded with its own number, so the samples show which file a read came from.
    const std::uint32_t seeds[] = {2, 10, 1};
    for (int i = 0; i < 3; ++i)
        write_file(dir.file(names[i]), ari_file(spec, ari_test_samples(16, 4, 12, seeds[i])));
    // Not frames: another system's companion file and other files.
    write_file(dir.file("._A_0003.ari"), {0, 5, 22, 7});
    write_file(dir.file("notes.txt"), {'x'});

    // The path of one frame stands for its whole folder. The upper-case extension counts; the two
    // files written last do not.
    EXPECT_EQ(ari_probe_frame_count(dir.file("A_0010.ARI").c_str()), 3);
    EXPECT_EQ(probe_frame_count(dir.path().c_str()), 3);
    std::uint32_t w = 0, h = 0;
    ASSERT_EQ(probe_dimensions(dir.file("A_0002.ari").c_str(), &w, &h), 0);
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(h, 4u);

    LogCapture captured;
    FrameSource src;
    // Opening A_0010 must still start the clip at A_0001, as the reads below check.
    ASSERT_EQ(frame_source_open(&src, dir.file("A_0010.ARI").c_str()), 0);
    const std::string err = captured.take();
    EXPECT_NE(err.find("ari_reader: opened 3 frames, 16x4, 12-bit, camera=ALEXA Mini LF, EI=800, "
                       "WB=5600K\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(src.format, INPUT_FORMAT_ARRIRAW);
    EXPECT_EQ(src.frame_count, 3u);
    EXPECT_EQ(src.fps, 0.0f);
    std::vector<std::uint16_t> out(64);
    for (std::uint32_t seed : {1u, 2u, 10u}) {
        ASSERT_EQ(frame_source_read(&src, out.data()), 0);
        // The last argument selects GBRG, which the LF camera name implies.
        EXPECT_EQ(out, ari_expected_rggb(ari_test_samples(16, 4, 12, seed), 16, 4, 12, true));
    }
    EXPECT_EQ(src.frame_index, 3u);
    // A read past the last frame fails and leaves the index where it was.
    EXPECT_NE(frame_source_read(&src, out.data()), 0);
    EXPECT_EQ(src.frame_index, 3u);
    frame_source_close(&src);
    EXPECT_EQ(src.context, nullptr);
}

TEST(AriReader, DataStartsAtTheHeaderSize) {
    TempDir dir;
    AriSpec spec;
    spec.width = 8;
    spec.height = 2;
    // The samples lie at 8192. A reader that went by offset_68 would start 4096 bytes too early
    // and decode header bytes.
    spec.header_size = 8192;
    spec.offset_68 = 4096;
    const auto s = ari_test_samples(8, 2, 12, 5);
    write_file(dir.file("F_1.ari"), ari_file(spec, s));
    AriReader r;
    LogCapture captured;
    ASSERT_EQ(ari_reader_open(&r, dir.file("F_1.ari").c_str()), 0);
    captured.take();
    std::vector<std::uint16_t> out(16);
    ASSERT_EQ(ari_reader_read_frame(&r, out.data()), 0);
    EXPECT_EQ(out, ari_expected_rggb(s, 8, 2, 12, false));
    ari_reader_close(&r);
    EXPECT_EQ(r.frame_count, 0);
}

// A frame that cannot be read whole fails; it never hands back samples of an
// earlier frame or writes past the clip's frame size.
TEST(AriReader, BadLaterFramesFail) {
    TempDir dir;
    AriSpec spec;
    spec.width = 16;
    spec.height = 4;
    spec.camera = "Prototype";
    spec.software = "";
    const auto s = ari_test_samples(16, 4, 12, 9);
    const auto good = ari_file(spec, s);
    write_file(dir.file("C_1.ari"), good);
    auto cut = good;
    cut.resize(cut.size() - 5);
    write_file(dir.file("C_2.ari"), cut);  // truncated
    AriSpec small_size = spec;
    // The 64 samples take 96 bytes; this header states 95, although the samples are written in
    // full.
    small_size.data_size = 16 * 4 * 3 / 2 - 1;
    write_file(dir.file("C_3.ari"), ari_file(small_size, s));  // data size below the samples
    AriSpec wider = spec;
    wider.width = 32;
    write_file(dir.file("C_4.ari"), ari_file(wider, ari_test_samples(32, 4, 12, 9)));
    // 100 bytes are not even a whole header.
    write_file(dir.file("C_5.ari"), std::vector<std::uint8_t>(good.begin(), good.begin() + 100));
    AriSpec far = spec;
    far.header_size = 1u << 30;  // data beyond the end of the file
    write_file(dir.file("C_6.ari"), ari_header(far, 96));
    write_file(dir.file("C_7.ari"), good);

    LogCapture captured;
    AriReader r;
    ASSERT_EQ(ari_reader_open(&r, dir.file("C_1.ari").c_str()), 0);
    // The clip's frame takes the first 64 samples. The other 64 are a guard, large enough for all
    // 32 x 4 samples of C_4, so an overrun would show at out[64] without leaving the buffer.
    std::vector<std::uint16_t> out(64 + 64, 0);
    ASSERT_EQ(ari_reader_read_frame(&r, out.data()), 0);
    for (int i = 2; i <= 6; ++i) {
        // Refilled before each read, so the guard value always tells about that read alone.
        std::fill(out.begin(), out.end(), 0x5A5A);
        EXPECT_EQ(ari_reader_read_frame(&r, out.data()), FRAME_SOURCE_BAD_FRAME) << "C_" << i;
        // next_frame counts from 0: after C_2 it is 2, the index of C_3.
        EXPECT_EQ(r.next_frame, i);  // passed over: the next read is the next file
        EXPECT_EQ(out[64], 0x5A5A);
    }
    // C_7 is whole, so five failures in a row must leave the reader usable.
    ASSERT_EQ(ari_reader_read_frame(&r, out.data()), 0);
    // Drops the guard half, since vectors compare equal only at equal length.
    out.resize(64);
    EXPECT_EQ(out, ari_expected_rggb(s, 16, 4, 12, false));
    const std::string err = captured.take();
    ari_reader_close(&r);
    // The unknown camera is named once, at open.
    EXPECT_EQ(count_of(err, "unknown camera \"Prototype\""), 1) << err;
}

TEST(AriReader, OpenFailures) {
    TempDir dir;
    LogCapture captured;
    AriReader r;
    EXPECT_EQ(ari_reader_open(&r, dir.path().c_str()), -1);  // no frames
    EXPECT_EQ(ari_probe_frame_count(dir.path().c_str()), -1);
    AriSpec odd;
    // The header parser refuses an odd width, and each way of opening or probing the file has to
    // pass that on as -1.
    odd.width = 15;
    write_file(dir.file("O_1.ari"), ari_file(odd, ari_test_samples(15, 32, 12, 1)));
    EXPECT_EQ(ari_reader_open(&r, dir.file("O_1.ari").c_str()), -1);
    FrameSource src;
    EXPECT_EQ(frame_source_open(&src, dir.file("O_1.ari").c_str()), -1);
    EXPECT_EQ(src.context, nullptr);
    std::uint32_t w = 3, h = 4;
    EXPECT_EQ(probe_dimensions(dir.file("O_1.ari").c_str(), &w, &h), -1);
    AriHeader hdr;
    EXPECT_EQ(ari_read_header_file(dir.file("absent.ari").c_str(), &hdr), -1);
    const std::string err = captured.take();
    EXPECT_NE(err.find("ari_reader: failed to parse frame header: " + dir.file("O_1.ari")),
              std::string::npos);
}

// A 53 KB frame whose header claims 8192x8192 samples is refused when the clip
// opens, before any frame buffer is sized by it.
TEST(AriReader, ClaimedFrameSizeIsCheckedAtOpen) {
    TempDir dir;
    AriSpec big;
    big.width = 8192;
    big.height = 8192;
    // The claim is consistent in itself: 67,108,864 samples x 3 / 2 = 100,663,296 bytes. Only a
    // comparison with the real length of the file can expose it.
    big.data_size = 8192 * 8192 * 3 / 2;
    std::vector<std::uint8_t> file = ari_header(big, static_cast<std::uint32_t>(big.data_size));
    file.resize(53 * 1024, 0x5A);
    write_file(dir.file("A_1.ari"), file);
    FrameSource src;
    LogCapture captured;
    EXPECT_EQ(frame_source_open(&src, dir.file("A_1.ari").c_str()), -1);
    const std::string err = captured.take();
    EXPECT_NE(err.find("claims 8192x8192 12-bit samples (100663296 bytes), more image data than "
                       "the file holds (54272 bytes)"),
              std::string::npos)
        << err;
}
