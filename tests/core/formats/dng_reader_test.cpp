/*
 * Exercises the DNG reader on files generated by the DNG fixtures, through its own functions and
 * through the frame source built over it. Most tests set up a DngFixture, write it to a temporary
 * folder, read it back, and compare the frame with dng_expected_frame or with values worked out by
 * hand. Others alter the bytes of a well-formed file with patch_entry or a resize and look for the
 * reader's message in the captured log. Because opening one DNG takes in its whole folder, cases
 * get separate folders, and a source must be opened before it is read and closed after a
 * successful open.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/formats/dng/dng_reader.h"
#include "core/formats/frame_source.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// Opens path as a frame source and reads its first frame; the stderr text in *err.
int read_first(const std::string &path, std::vector<std::uint16_t> *out,
               std::string *err = nullptr) {
    // Capture starts before the read so that messages from opening and from decoding both land in
    // the text. err may be null, in which case the text is dropped.
    LogCapture captured;
    const int rc = read_first_dng_frame(path, out);
    const std::string e = captured.take();
    if (err) *err = e;
    return rc;
}

// A clip of two frames of d in dir, opened as a frame source (its log taken).
int open_two_frame_clip(const TempDir &dir, const DngFixture &d, FrameSource *src) {
    // Naming a_1.dng opens a_2.dng as well, since the reader takes the whole folder. On success
    // the source stays open and the caller has to close it.
    write_dng(dir.file("a_1.dng"), d);
    write_dng(dir.file("a_2.dng"), d);
    LogCapture captured;
    return frame_source_open(src, dir.file("a_1.dng").c_str());
}

DngFixture fixture(std::uint32_t w, std::uint32_t h, int bits, std::uint32_t seed = 1) {
    return dng_fixture(w, h, bits, seed);
}

}  // namespace

// Unlike the comparison with outside decoders, this one uses the fixture's own expected frame, so
// it can include sizes below 22x22 and 10-bit samples.
TEST(DngReader, DecodesEveryLayoutDepthOrderAndPhase) {
    struct Case {
        const char *what;
        std::uint32_t w, h;
        int bits;
        bool be, tiles, ljpeg;
        std::uint32_t cfa, rps, tile;
        int components, predictor, restart;
    };
    // Several sizes are picked for their remainders. Six 14-bit samples take 84 bits, so each row
    // is padded to 11 bytes; 9 rows in strips of 4 leave a last strip of one row; 40x20 in 16x16
    // tiles needs 3 by 2, with 8 columns and 4 rows used at the edges.
    const Case cases[] = {
        {"16-bit LE strip", 16, 8, 16, false, false, false, 0, 0, 0, 0, 0, 0},
        {"16-bit BE strips", 16, 9, 16, true, false, false, 1, 4, 0, 0, 0, 0},
        {"12-bit LE strip", 18, 6, 12, false, false, false, 2, 0, 0, 0, 0, 0},
        {"12-bit BE strips", 18, 6, 12, true, false, false, 3, 2, 0, 0, 0, 0},
        {"14-bit strip", 20, 6, 14, false, false, false, 0, 0, 0, 0, 0, 0},
        {"14-bit rows not whole bytes", 6, 6, 14, true, false, false, 1, 0, 0, 0, 0, 0},
        {"10-bit strip", 12, 4, 10, false, false, false, 0, 0, 0, 0, 0, 0},
        {"16-bit tiles with edges", 40, 20, 16, false, true, false, 3, 0, 16, 0, 0, 0},
        {"12-bit BE tiles", 32, 32, 12, true, true, false, 2, 0, 16, 0, 0, 0},
        {"14-bit tiles", 24, 10, 14, false, true, false, 1, 0, 8, 0, 0, 0},
        {"LJPEG strip, 2 components", 24, 8, 12, false, false, true, 0, 0, 0, 2, 1, 0},
        {"LJPEG strips, predictor 6", 16, 10, 14, true, false, true, 3, 4, 0, 1, 6, 0},
        {"LJPEG tiles, 2 components", 48, 40, 16, false, true, true, 1, 0, 16, 2, 1, 0},
        {"LJPEG tiles, 4 components, restarts", 32, 32, 12, true, true, true, 2, 0, 16, 4, 1, 4},
    };
    for (const Case &c : cases) {
        TempDir dir;
        DngFixture d = fixture(c.w, c.h, c.bits, c.w * 7 + c.h);
        d.big_endian = c.be;
        d.tiles = c.tiles;
        d.ljpeg = c.ljpeg;
        d.cfa = c.cfa;
        d.rows_per_strip = c.rps;
        // Zero here means keep the fixture's value; a tile size, component count or predictor of 0
        // is not a usable setting. restart is stored even when it is 0.
        if (c.tile) d.tile_width = d.tile_length = c.tile;
        if (c.components) d.ljpeg_components = c.components;
        if (c.predictor) d.predictor = c.predictor;
        d.restart_rows = c.restart;
        write_dng(dir.file("a.dng"), d);
        std::vector<std::uint16_t> frame;
        std::string err;
        ASSERT_EQ(read_first(dir.file("a.dng"), &frame, &err), 0) << c.what << "\n" << err;
        EXPECT_EQ(frame, dng_expected_frame(d)) << c.what;
    }
}

TEST(DngReader, LeftJustifiesAndRephases) {
    TempDir dir;
    DngFixture d = fixture(4, 4, 12);
    d.cfa = DNG_CFA_BGGR;
    // Numbering the samples 1 to 16 makes each value name its place. In BGGR the first red is at
    // row 1, column 1, which holds 6; moving 12 bits up to 16 multiplies it by 16, so the frame
    // starts with 96.
    for (std::size_t i = 0; i < 16; ++i) d.samples[i] = static_cast<std::uint16_t>(i + 1);
    write_dng(dir.file("f.dng"), d);
    std::vector<std::uint16_t> f;
    ASSERT_EQ(read_first(dir.file("f.dng"), &f), 0);
    // Moved up one row and left one column; the first row and column go
    // round to the last, where their colours are again.
    EXPECT_EQ(f, (std::vector<std::uint16_t>{6 * 16, 7 * 16, 8 * 16, 5 * 16, 10 * 16, 11 * 16,
                                             12 * 16, 9 * 16, 14 * 16, 15 * 16, 16 * 16, 13 * 16,
                                             2 * 16, 3 * 16, 4 * 16, 1 * 16}));
}

TEST(DngReader, OpensTheWholeFolderInNaturalOrder) {
    TempDir dir;
    // Natural order puts 9 before 10, where plain text order would put frame_10 first. The "._"
    // file would sort ahead of the frames if it were taken for one.
    const char *names[] = {"frame_10.dng", "frame_9.DNG", "frame_1.dng", "._frame_0.dng",
                           "notes.txt"};
    for (int i = 0; i < 5; ++i) {
        DngFixture d = fixture(8, 4, 16, static_cast<std::uint32_t>(i));
        // The second sample carries the file's number. These 16-bit RGGB frames are neither
        // shifted nor moved, so f[1] later tells which file a frame came from.
        d.samples[1] = static_cast<std::uint16_t>(100 + i);
        if (i == 3) {
            write_file(dir.file(names[i]), {0, 1, 2});  // a companion file, not a frame
            continue;
        }
        write_dng(dir.file(names[i]), d);
    }
    // Five files give three frames: the "._" companion and the text file are left out, whether the
    // count starts from a file or from the folder.
    EXPECT_EQ(dng_probe_frame_count(dir.file("frame_10.dng").c_str()), 3);
    EXPECT_EQ(probe_frame_count(dir.path().c_str()), 3);
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(probe_dimensions(dir.file("frame_1.dng").c_str(), &w, &h), 0);
    EXPECT_EQ(w, 8u);
    EXPECT_EQ(h, 4u);

    LogCapture captured;
    FrameSource src;
    // Naming the last file still starts at the first in natural order.
    ASSERT_EQ(frame_source_open(&src, dir.file("frame_10.dng").c_str()), 0);
    std::string err = captured.take();
    EXPECT_NE(err.find("dng_reader: opened 3 frames, 8x4, 16-bit, compression=1, CFA=0, BL=0 "
                       "WL=65535\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(src.frame_count, 3u);
    // The fixture was given no frame rate, and 0 is how the source says that the clip states none.
    EXPECT_EQ(src.fps, 0.0f);
    // cfa starts at 9, which is no phase number, so reading 0 afterwards proves that the call
    // stored it.
    std::uint32_t bits = 0, cfa = 9;
    const char *first = nullptr;
    ASSERT_EQ(frame_source_dng_info(&src, &bits, &cfa, &first), 0);
    EXPECT_EQ(bits, 16u);
    EXPECT_EQ(cfa, 0u);
    EXPECT_EQ(std::string(first), dir.file("frame_1.dng"));
    // Each output pointer is optional, so a caller can ask for just the values it needs.
    EXPECT_EQ(frame_source_dng_info(&src, nullptr, nullptr, nullptr), 0);
    std::vector<std::uint16_t> f(32);
    const std::uint16_t expect[] = {102, 101, 100};  // frame_1, frame_9, frame_10
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(frame_source_read(&src, f.data()), 0);
        EXPECT_EQ(f[1], expect[i]);
        EXPECT_EQ(src.frame_index, static_cast<std::uint32_t>(i + 1));
    }
    // Reading past the last frame returns -1, distinct from FRAME_SOURCE_BAD_FRAME, so a caller
    // can tell the end of the clip from a frame that was passed over.
    EXPECT_EQ(frame_source_read(&src, f.data()), -1);
    frame_source_close(&src);
    EXPECT_EQ(src.context, nullptr);
    // After closing, the context is null and the query is refused instead of using released state.
    EXPECT_EQ(frame_source_dng_info(&src, &bits, nullptr, nullptr), -1);

    FrameSource other{};
    other.format = INPUT_FORMAT_BRAW;
    // The context only has to be non-null here. The query must turn the source down by its format,
    // because this pointer does not lead to a DNG reader.
    other.context = &other;
    EXPECT_EQ(frame_source_dng_info(&other, &bits, nullptr, nullptr), -1);
}

TEST(DngReader, StopsAtAFrameOfAnotherSize) {
    TempDir dir;
    write_dng(dir.file("f1.dng"), fixture(16, 4, 16));
    write_dng(dir.file("f2.dng"), fixture(14, 4, 16));
    DngReader r;
    LogCapture captured;
    // The size comes from the first file, so opening succeeds and the difference is found only
    // when the second frame is read.
    ASSERT_EQ(dng_reader_open(&r, dir.path().c_str()), 0);
    // 64 samples hold one 16x4 frame; the buffer is sized for the clip and not for each file.
    std::vector<std::uint16_t> f(64);
    EXPECT_EQ(dng_reader_read_frame(&r, f.data()), 0);
    EXPECT_EQ(dng_reader_read_frame(&r, f.data()), FRAME_SOURCE_BAD_FRAME);
    EXPECT_EQ(r.next_frame, 2);  // passed over
    EXPECT_EQ(dng_reader_read_frame(&r, f.data()), -1);
    const std::string err = captured.take();
    EXPECT_NE(err.find("dng_reader: dimension mismatch in " + dir.file("f2.dng") +
                       ": expected 16x4, got 14x4\n"),
              std::string::npos)
        << err;
    // Closing also clears the counts, so a closed reader reports no frames or paths.
    dng_reader_close(&r);
    EXPECT_EQ(r.frame_count, 0);
    EXPECT_EQ(r.path_count, 0);
}

// The raw image lies in a sub-IFD, with or without preview images beside it and on either side of
// it in the list. The reader has to choose the raw one in each arrangement.
TEST(DngReader, FindsTheRawImageBehindAThumbnail) {
    struct Case {
        const char *what;
        int previews;
        bool preview_first, type_ifd, be;
    };
    const Case cases[] = {{"one sub-IFD", 0, false, false, true},
                          {"raw first of three", 2, false, true, false},
                          {"preview listed first", 1, true, false, false}};
    for (const Case &c : cases) {
        TempDir dir;
        DngFixture d = fixture(16, 6, 14);
        d.in_sub_ifd = true;
        d.previews = c.previews;
        d.preview_first = c.preview_first;
        d.subifd_type_ifd = c.type_ifd;
        d.big_endian = c.be;
        d.cfa = DNG_CFA_GRBG;
        // Three numerator and denominator pairs: 1/2, 1/1 and 4/5. A gain is green's neutral over
        // the channel's own, so red gets 1 / 0.5 = 2 and blue 1 / 0.8 = 1.25.
        d.as_shot_neutral = {1, 2, 1, 1, 4, 5};
        write_dng(dir.file("a.dng"), d);
        DngInfo info;
        ASSERT_EQ(dng_read_info(dir.file("a.dng").c_str(), &info), 0) << c.what;
        EXPECT_EQ(info.width, 16u) << c.what;
        EXPECT_EQ(info.in_sub_ifd, 1u);
        EXPECT_EQ(info.bits_per_sample, 14);
        EXPECT_EQ(info.cfa_pattern, DNG_CFA_GRBG);
        // No white level was set, so it defaults to the largest 14-bit value, 2^14 - 1.
        EXPECT_EQ(info.white_level, 16383);
        std::vector<std::uint16_t> f;
        ASSERT_EQ(read_first(dir.file("a.dng"), &f), 0) << c.what;
        EXPECT_EQ(f, dng_expected_frame(d)) << c.what;
        // IFD 0's AsShotNeutral (0.5, 1.0, 0.8) serves the sub-IFD.
        float r = 0, b = 0;
        ASSERT_EQ(probe_wb_gains(dir.file("a.dng").c_str(), &r, &b), 0);
        EXPECT_FLOAT_EQ(r, 2.0f);
        EXPECT_FLOAT_EQ(b, 1.25f);
    }
}

TEST(DngReader, ReadsLevelsAndGains) {
    TempDir dir;
    DngFixture d = fixture(8, 4, 12);
    d.black_level = 256;
    // The black level is written as a rational and still has to come back as the integer 256.
    // dng_read_info gives both levels on the file's 12-bit scale, not the left-justified one.
    d.black_level_rational = true;
    d.white_level = 4000;
    write_dng(dir.file("a.dng"), d);
    DngInfo info;
    ASSERT_EQ(dng_read_info(dir.file("a.dng").c_str(), &info), 0);
    EXPECT_EQ(info.black_level, 256);
    EXPECT_EQ(info.white_level, 4000);
    EXPECT_EQ(info.has_white_level, 1);
    float r = 0, b = 0;
    // Without AsShotNeutral the probe fails but still stores 1.0 in both gains, replacing the
    // zeros, so a caller that goes on has neutral values.
    EXPECT_EQ(dng_probe_wb_gains(dir.file("a.dng").c_str(), &r, &b), -1);  // no AsShotNeutral
    EXPECT_EQ(r, 1.0f);
    EXPECT_EQ(b, 1.0f);
}

// The clip's frame rate comes from IFD 0's FrameRate, wherever the raw image
// lies; what is no rate gives 0, so the outputs take their own defaults.
TEST(DngReader, FrameRateFromIfd0) {
    // Types 10 and 5 are TIFF's signed and unsigned rationals. The sign matters for the last case:
    // -24 is stored as a large unsigned number and counts as negative only when read as signed. A
    // zero denominator, a negative rate and a missing tag all give 0.
    const struct Case {
        std::vector<std::uint32_t> rate;
        std::uint16_t type;
        bool in_sub_ifd;
        double fps;
    } cases[] = {
        {{24000, 1001}, 10, false, 24000.0 / 1001},
        {{24000, 1001}, 10, true, 24000.0 / 1001},
        {{25, 1}, 5, false, 25.0},
        {{}, 10, false, 0.0},
        {{24, 0}, 10, false, 0.0},
        {{static_cast<std::uint32_t>(-24), 1}, 10, false, 0.0},
    };
    for (const Case &c : cases) {
        TempDir dir;
        DngFixture d = fixture(8, 4, 12);
        d.frame_rate = c.rate;
        d.frame_rate_type = c.type;
        d.in_sub_ifd = c.in_sub_ifd;
        FrameSource src;
        ASSERT_EQ(open_two_frame_clip(dir, d, &src), 0);
        EXPECT_FLOAT_EQ(src.fps, static_cast<float>(c.fps)) << c.rate.size() << c.in_sub_ifd;
        frame_source_close(&src);
    }
}

// NoiseProfile's pairs reach the clip's record as written, in either byte
// order and wherever the raw image lies, with the black and white they are
// normalised to in the 16-bit samples a run sees; a profile that is no
// model (a pair short, S not above 0) is left out.
TEST(DngReader, NoiseProfileFromIfd0) {
    // Values come in pairs of S and O. O may be negative, as in the second case, but S has to be
    // above 0; three values leave a pair unfinished, and then the whole profile is dropped, not
    // just the odd value.
    const struct Case {
        std::vector<double> profile;
        bool big_endian, in_sub_ifd;
        std::vector<double> read;
    } cases[] = {
        {{2.5e-5, 1.0e-7, 1.5e-5, 8.0e-8, 3.0e-5, 1.2e-7},
         false,
         true,
         {2.5e-5, 1.0e-7, 1.5e-5, 8.0e-8, 3.0e-5, 1.2e-7}},
        {{4.0e-6, -2.0e-9}, true, false, {4.0e-6, -2.0e-9}},
        {{0.0, 1.0e-7}, false, false, {}},
        {{2.5e-5, 1.0e-7, 1.5e-5}, false, false, {}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        DngFixture d = fixture(8, 4, 12);
        d.black_level = 256;
        d.white_level = 4000;
        d.noise_profile = c.profile;
        d.big_endian = c.big_endian;
        d.in_sub_ifd = c.in_sub_ifd;
        FrameSource src;
        ASSERT_EQ(open_two_frame_clip(dir, d, &src), 0);
        EXPECT_EQ(src.meta.noise_profile, c.read) << c.profile.size() << c.big_endian;
        // The levels are moved up with the samples: 12-bit 256 becomes 4096 and 4000 becomes
        // 64000. They are filled in even when the profile itself was left out.
        EXPECT_FLOAT_EQ(src.meta.noise_profile_black, 256.0f * 16);
        EXPECT_FLOAT_EQ(src.meta.noise_profile_white, 4000.0f * 16);
        frame_source_close(&src);
    }
}

TEST(DngReader, ManyTilesAreAllRead) {
    TempDir dir;
    DngFixture d = fixture(160, 112, 16);  // 10 x 7 = 70 tiles of 16 x 16
    d.tiles = true;
    // GBRG moves the image up one row, so each tile's top row ends up in the row band above and
    // the first row of the image goes round to the bottom. A tile put in the wrong place or
    // skipped shows in the comparison.
    d.cfa = DNG_CFA_GBRG;
    write_dng(dir.file("a.dng"), d);
    std::vector<std::uint16_t> f;
    std::string err;
    ASSERT_EQ(read_first(dir.file("a.dng"), &f, &err), 0);
    EXPECT_NE(err.find("dng_reader: tile layout 16x16, 70 tiles\n"), std::string::npos) << err;
    EXPECT_EQ(f, dng_expected_frame(d));
}

// Patches the first IFD entry with the given tag in a little-endian file.
void patch_entry(std::vector<std::uint8_t> &file, std::uint16_t tag, std::uint32_t type,
                 std::uint32_t count, std::uint32_t value) {
    // Bytes 4 to 7 of a TIFF header hold the offset of the first IFD, least significant byte
    // first. The IFD opens with a 16-bit entry count, followed by entries of 12 bytes each.
    const std::uint32_t ifd =
        file[4] | (file[5] << 8) | (file[6] << 16) | (std::uint32_t(file[7]) << 24);
    const int n = file[ifd] | (file[ifd + 1] << 8);
    for (int i = 0; i < n; ++i) {
        // An entry is a 2-byte tag, a 2-byte type, a 4-byte count and a 4-byte value or offset.
        // Writing the value as 32 little-endian bits also suits a 16-bit type, whose value sits in
        // the first two of those bytes.
        std::uint8_t *e = &file[ifd + 2 + 12 * i];
        if ((e[0] | (e[1] << 8)) != tag) continue;
        e[2] = static_cast<std::uint8_t>(type);
        e[3] = 0;
        for (int k = 0; k < 4; ++k) e[4 + k] = static_cast<std::uint8_t>(count >> (8 * k));
        for (int k = 0; k < 4; ++k) e[8 + k] = static_cast<std::uint8_t>(value >> (8 * k));
        return;
    }
    // FAIL returns from this helper only; the calling test is marked as failed but carries on with
    // the unpatched file.
    FAIL() << "no tag " << tag;
}

// Each case breaks one thing in a well-formed file, and the read has to fail with a message that
// names that fault.
TEST(DngReader, DamagedFilesFailWithAMessage) {
    DngFixture tiled = fixture(32, 32, 16);
    tiled.tiles = true;
    DngFixture lj = fixture(32, 8, 12);
    lj.ljpeg = true;
    DngFixture strip = fixture(32, 8, 16);
    struct Case {
        const char *what;
        const DngFixture *base;
        std::function<void(std::vector<std::uint8_t> &)> edit;
        const char *message;
    };
    // For the tile count, widening the tiles to 32 means a 32x32 image needs 1 across and 2 down,
    // while the file still lists four. Cutting 100 bytes reaches into tile 3, the last of four
    // 512-byte tiles; for the strip a single missing byte is enough.
    const Case cases[] = {
        {"tile width 0", &tiled, [](auto &f) { patch_entry(f, 322, 4, 1, 0); },
         "invalid tile size 0x16"},
        {"tile length 0", &tiled, [](auto &f) { patch_entry(f, 323, 3, 1, 0); },
         "invalid tile size 16x0"},
        {"more tiles than the image needs", &tiled, [](auto &f) { patch_entry(f, 322, 4, 1, 32); },
         "where the image needs 2 tiles"},
        {"tile past the end", &tiled, [](auto &f) { f.resize(f.size() - 100); },
         "tile 3 lies outside"},
        {"strip past the end", &strip, [](auto &f) { f.resize(f.size() - 1); },
         "strip 0 lies outside"},
        {"no strips", &strip, [](auto &f) { patch_entry(f, 273, 4, 0, 0); },
         "not a DNG file, or damaged"},
        {"unsupported compression", &strip, [](auto &f) { patch_entry(f, 259, 3, 1, 8); },
         "unsupported compression 8"},
        {"32-bit samples", &strip, [](auto &f) { patch_entry(f, 258, 3, 1, 32); },
         "unsupported bits_per_sample=32"},
        {"LJPEG data damaged", &lj, [](auto &f) { f.resize(f.size() - 30); }, "lies outside"},
        {"LJPEG predictor 9", &lj,
         [](auto &f) {
             // Finds the JPEG start-of-scan marker, FF DA. With two components the predictor is at
             // offset 9: two marker bytes, two of length, one for the component count, then two
             // for each component. Lossless JPEG defines predictors only up to 7.
             for (std::size_t i = 0; i + 1 < f.size(); ++i)
                 if (f[i] == 0xFF && f[i + 1] == 0xDA) {
                     f[i + 9] = 9;
                     break;
                 }
         },
         "dng_reader: LJPEG decode failed for "},
    };
    for (const Case &c : cases) {
        TempDir dir;
        // The file is built anew for each case, so edits do not add up across cases that share a
        // base.
        auto bytes = make_dng(*c.base);
        c.edit(bytes);
        write_file(dir.file("a.dng"), bytes);
        std::vector<std::uint16_t> f;
        std::string err;
        // Any nonzero result passes, since some faults are found on opening and others only on
        // decoding the frame.
        EXPECT_NE(read_first(dir.file("a.dng"), &f, &err), 0) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
    // Not a TIFF file at all, and an empty folder.
    TempDir dir;
    // A classic TIFF header carries 42 after the byte order mark; 43 here makes it something else.
    write_file(dir.file("bad.dng"), {'I', 'I', 43, 0, 8, 0, 0, 0});
    std::vector<std::uint16_t> f;
    std::string err;
    EXPECT_EQ(read_first(dir.file("bad.dng"), &f, &err), -1);
    EXPECT_NE(
        err.find("dng_reader: cannot read " + dir.file("bad.dng") + ": not a DNG file, or damaged"),
        std::string::npos);
    TempDir empty;
    EXPECT_EQ(read_first(empty.path(), &f), -1);
    // For an empty folder the count is 0, not an error code, while asking for the size fails
    // because there is no file to take it from.
    EXPECT_EQ(dng_probe_frame_count(empty.path().c_str()), 0);
    std::uint32_t w = 5, h = 5;
    EXPECT_EQ(dng_probe_dimensions(empty.path().c_str(), &w, &h), -1);
}

TEST(DngReader, UnpacksPackedSamples) {
    // 12 bits: pairs from three bytes; an odd last sample from two.
    const std::uint8_t b12[] = {0xAB, 0xCD, 0xEF, 0x12, 0x30};
    std::uint16_t out[3];
    dng_unpack_samples(b12, out, 3, 12, false, 0);
    EXPECT_EQ(out[0], 0xABC);
    EXPECT_EQ(out[1], 0xDEF);
    EXPECT_EQ(out[2], 0x123);
    // 14 bits, most significant bit first, whatever the byte order.
    const std::uint8_t b14[] = {0xFF, 0xFC, 0x00, 0x0F, 0xFF, 0xC0, 0x01};
    dng_unpack_samples(b14, out, 3, 14, true, 2);
    EXPECT_EQ(out[0], 0x3FFF << 2);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0x3FFF << 2);
    MemorySource src(b12, sizeof b12);
    // From offset 1, two 16-bit samples use bytes 1 to 4, exactly the end of the five-byte source.
    // From offset 2 they would need a sixth byte, so that read is refused.
    EXPECT_EQ(dng_read_samples(src, true, 1, out, 2, 16), 0);
    EXPECT_EQ(out[0], 0xCDEF);
    EXPECT_EQ(dng_read_samples(src, true, 2, out, 2, 16), -1);
}

// A header that claims far more image than its file holds is refused when the
// clip opens, before any frame buffer is sized by it.
TEST(DngReader, ClaimedImageSizeIsCheckedAtOpen) {
    DngFixture strip = fixture(32, 8, 16);
    DngFixture lj = fixture(32, 8, 12);
    lj.ljpeg = true;
    const struct {
        const char *what;
        const DngFixture *base;
        std::function<void(std::vector<std::uint8_t> &)> edit;
        const char *message;
    } cases[] = {
        {"strip claims 8192x8192", &strip,
         [](auto &f) {
             patch_entry(f, 256, 4, 1, 8192);
             patch_entry(f, 257, 4, 1, 8192);
         },
         "strip 0 lies outside"},
        {"LJPEG claims 8192x8192", &lj,
         [](auto &f) {
             patch_entry(f, 256, 4, 1, 8192);
             patch_entry(f, 257, 4, 1, 8192);
         },
         "too few for its 8192x8192 samples"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        auto bytes = make_dng(*c.base);
        c.edit(bytes);
        write_file(dir.file("a.dng"), bytes);
        FrameSource src;
        LogCapture captured;
        // The refusal must come from opening itself, so no frame is read here, and a source that
        // failed to open is not closed.
        EXPECT_EQ(frame_source_open(&src, dir.file("a.dng").c_str()), -1) << c.what;
        const std::string err = captured.take();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
}
