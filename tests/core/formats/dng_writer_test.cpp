/*
 * Builds small DNG sources from fixtures, opens each as a template, writes a frame through it and
 * checks the result in two ways: as parsed TIFF directories, tag by tag, and as samples decoded by
 * the reader. A source must be on disk before its template is opened, and one template can write
 * several frames before it is freed. Frames go in at 16 bits and RGGB phase; the depth and phase
 * arguments tell the writer how to scale the source's levels and how to shift the samples back.
 * Later tests cover damaged sources, refused paths, write errors and per-frame time codes.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/formats/dng/dng_reader.h"
#include "core/formats/dng/dng_writer.h"
#include "core/formats/dng/tiff_ifd.h"
#include "core/formats/io/file_io.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

DngFixture fixture(std::uint32_t w, std::uint32_t h, int bits, std::uint32_t seed = 1) {
    return dng_fixture(w, h, bits, seed);
}

// Makes a template of d (written as src/s.dng) and writes d's frame as path
// with the template; the write's result, -2 when no template could be made.
int write_from_template(const TempDir &src, const DngFixture &d, const std::string &path, int bits,
                        int phase = 0) {
    // The template is read from disk, so the source has to be written first; each call replaces
    // s.dng.
    write_dng(src.file("s.dng"), d);
    DngTemplate *t = dng_template_open(src.file("s.dng").c_str());
    if (!t) return -2;
    const std::vector<std::uint16_t> frame = dng_expected_frame(d);
    // bits is the source's depth, used to scale its levels; the frame itself already holds 16-bit
    // samples.
    const int rc = dng_write_frame(t, frame.data(), static_cast<int>(d.width),
                                   static_cast<int>(d.height), path.c_str(), bits, phase);
    dng_template_free(t);
    return rc;
}

// One parsed IFD of a written file: tag -> (type, count, value bytes).
struct Entry {
    // The bytes stay in the file's own byte order, so numbers have to be read through
    // Written::num, which knows that order.
    std::uint16_t type;
    std::uint32_t count;
    std::vector<std::uint8_t> bytes;
};
using Ifd = std::map<std::uint16_t, Entry>;

// The map sorts by tag and merges duplicates, which hides how the file was laid out; pass order to
// get the tags as they stand in the file. Failures use EXPECT because gtest's ASSERT macros need a
// function returning void.
Ifd parse_ifd(const TiffFile &tf, std::uint32_t off, std::vector<std::uint16_t> *order = nullptr) {
    std::vector<TiffEntry> es;
    EXPECT_EQ(tiff_read_ifd(tf, off, &es, nullptr), 0) << "IFD at " << off;
    Ifd ifd;
    for (const TiffEntry &e : es) {
        Entry x{e.type, e.count, {}};
        EXPECT_TRUE(tiff_read_bytes(tf, e, &x.bytes)) << "tag " << e.tag;
        ifd[e.tag] = x;
        if (order) order->push_back(e.tag);
    }
    return ifd;
}

// A written file held in memory and opened as TIFF. Members are initialised in declaration order
// and src points into bytes, so bytes must stay declared before src.
struct Written {
    std::vector<std::uint8_t> bytes;
    MemorySource src;
    TiffFile tf;
    std::uint32_t ifd0 = 0;
    explicit Written(const std::string &path)
        : bytes(read_file(path)), src(bytes.data(), bytes.size()) {
        EXPECT_EQ(tiff_open(src, &tf, &ifd0), 0);
    }
    Ifd ifd(std::uint32_t off, std::vector<std::uint16_t> *order = nullptr) const {
        return parse_ifd(tf, off, order);
    }
    // Returns the i-th number of a value, two bytes wide for SHORT and four for every other type.
    // It therefore suits LONG; for a RATIONAL, index 0 gives the first numerator. Byte-typed
    // values are compared through Entry::bytes instead.
    std::uint32_t num(const Entry &e, std::size_t i = 0) const {
        if (e.type == TIFF_SHORT) return tiff_load_u16(tf, e.bytes.data() + 2 * i);
        return tiff_load_u32(tf, e.bytes.data() + 4 * i);
    }
};

// Reads a written file back with the reader (RGGB phase, 16 bits).
std::vector<std::uint16_t> read_back(const std::string &path, DngInfo *info = nullptr) {
    // The info read first sizes the buffer, and the same open file then supplies the samples. Log
    // messages of the decoding are dropped. Samples come back in the phase in which they are
    // stored, so a caller with another phase than RGGB has to shift them itself.
    InputFile f;
    DngInfo i;
    EXPECT_TRUE(f.open(path));
    EXPECT_EQ(dng_read_info_from(f, &i), 0);
    std::vector<std::uint16_t> out(std::size_t{i.width} * i.height);
    LogCapture captured;
    EXPECT_EQ(dng_decode_image(f, i, out.data(), 0, path.c_str()), 0);
    captured.take();
    if (info) *info = i;
    return out;
}

// The frame the reader delivers for a fixture (what the driver hands the writer).
std::vector<std::uint16_t> frame_of(const DngFixture &d) {
    return dng_expected_frame(d);
}

}  // namespace

// The simplest layout: one IFD and 16-bit samples, so neither levels nor samples need scaling and
// most tags can be compared byte for byte with the source.
TEST(DngWriter, LittleEndianSingleIfd) {
    TempDir src, out;
    DngFixture d = fixture(20, 6, 16);
    d.black_level = 256;
    d.white_level = 60000;
    write_dng(src.file("s.dng"), d);
    DngTemplate *t = dng_template_open(src.file("s.dng").c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->big_endian, 0u);
    EXPECT_EQ(t->has_subifd, 0);
    const auto frame = frame_of(d);
    ASSERT_EQ(dng_write_frame(t, frame.data(), 20, 6, out.file("o.dng").c_str(), 16, 0), 0);
    Written w(out.file("o.dng"));
    EXPECT_EQ(w.bytes[0], 'I');
    // IFD 0 directly follows the 8-byte TIFF header.
    EXPECT_EQ(w.ifd0, 8u);
    std::vector<std::uint16_t> order;
    Ifd i0 = w.ifd(8, &order);
    // TIFF wants the entries of an IFD in ascending tag order.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    Written s(src.file("s.dng"));
    Ifd si = s.ifd(s.ifd0);
    // The same tags; the image-describing ones rewritten, every other one byte for byte.
    for (const auto &[tag, e] : si) {
        ASSERT_TRUE(i0.count(tag)) << tag;
        // Strip offset (273), strip byte count (279) and white level (50717) are checked by value
        // further down.
        if (tag == 273 || tag == 279 || tag == 50717) continue;
        EXPECT_EQ(i0[tag].bytes, e.bytes) << tag;
    }
    EXPECT_EQ(w.num(i0[258]), 16u);
    EXPECT_EQ(w.num(i0[259]), 1u);
    // All 6 rows lie in a single strip of 20 * 6 samples * 2 bytes = 240 bytes.
    EXPECT_EQ(w.num(i0[278]), 6u);
    EXPECT_EQ(w.num(i0[279]), 240u);
    EXPECT_EQ(w.num(i0[50717]), 60000u);  // 16-bit source: unchanged
    EXPECT_EQ(w.num(i0[50714]), 256u);
    // The strip starts on an even offset and is the last thing in the file, so its end must equal
    // the file size.
    const std::uint32_t strip = w.num(i0[273]);
    EXPECT_EQ(strip % 2, 0u);
    EXPECT_EQ(strip + 240, w.bytes.size());
    EXPECT_EQ(read_back(out.file("o.dng")), frame);
    dng_template_free(t);
    // Freeing a null template has to be harmless.
    dng_template_free(nullptr);
}

TEST(DngWriter, BigEndianSubIfdWithExifAndPreviews) {
    struct Case {
        const char *what;
        int previews;
        bool preview_first;
    };
    // The preview IFDs sit after or before the raw one in the source, so the writer cannot simply
    // take the first sub-IFD as the image.
    for (const Case c : {Case{"one sub-IFD", 0, false}, Case{"raw then previews", 2, false},
                         Case{"preview first", 1, true}}) {
        TempDir src, out;
        DngFixture d = fixture(16, 8, 12);
        d.big_endian = true;
        d.in_sub_ifd = true;
        d.exif = true;
        d.previews = c.previews;
        d.preview_first = c.preview_first;
        d.cfa = DNG_CFA_GBRG;
        d.black_level = 256;
        // The phase argument 2 is the GBRG phase set in d.cfa.
        ASSERT_EQ(write_from_template(src, d, out.file("o.dng"), 12, 2), 0) << c.what;
        const auto frame = frame_of(d);

        Written w(out.file("o.dng"));
        EXPECT_EQ(w.bytes[0], 'M');
        Ifd i0 = w.ifd(w.ifd0);
        // IFD 0 (the thumbnail) keeps its tags; its strip is copied and repointed.
        EXPECT_EQ(w.num(i0[254]), 1u);
        EXPECT_EQ(w.num(i0[256]), 4u);
        const std::uint32_t thumb = w.num(i0[273]);
        // The range must lie inside the file before iterators into it are formed below.
        ASSERT_LE(thumb + 24, w.bytes.size());
        EXPECT_EQ(std::vector<std::uint8_t>(w.bytes.begin() + thumb, w.bytes.begin() + thumb + 24),
                  std::vector<std::uint8_t>(24, 0x80))
            << c.what;
        // One sub-IFD: the image, with the rewritten tags and the scaled black level.
        ASSERT_EQ(i0[330].count, 1u) << c.what;
        Ifd sub = w.ifd(w.num(i0[330]));
        EXPECT_EQ(w.num(sub[254]), 0u);
        EXPECT_EQ(w.num(sub[258]), 16u);
        // The factor from 12 to 16 bits is 16: black 256 becomes 4096, and the white level 4095
        // becomes 65520.
        EXPECT_EQ(w.num(sub[50714]), 4096u);
        EXPECT_EQ(w.num(sub[50717]), 65520u);  // 12-bit top, scaled like the black level
        // Pattern bytes 1, 2, 0, 1 read G, B, R, G: the tag keeps the source's pattern.
        EXPECT_EQ(sub[33422].bytes, (std::vector<std::uint8_t>{1, 2, 0, 1}));
        // The Exif IFD is copied, its out-of-line date included.
        ASSERT_TRUE(i0.count(34665));
        Ifd exif = w.ifd(w.num(i0[34665]));
        EXPECT_EQ(w.num(exif[34855]), 800u);
        const std::string date(exif[36867].bytes.begin(), exif[36867].bytes.end());
        // The explicit length 20 covers 19 characters and the terminating NUL that belongs to the
        // ASCII value; without it the expected string would stop before the NUL.
        EXPECT_EQ(date, std::string("2024:01:02 03:04:05\0", 20));
        // Samples big-endian at the source's phase: the reader gets every
        // sample of the frame back.
        DngInfo info;
        auto back = read_back(out.file("o.dng"), &info);
        EXPECT_EQ(info.in_sub_ifd, 1u);
        // The file stores GBRG order, so the samples are shifted back to RGGB before they can
        // match the frame.
        dng_rephase_to_rggb(back.data(), 16, 8, DNG_CFA_GBRG);
        EXPECT_EQ(back, frame) << c.what;
    }
}

// A source of lossless JPEG tiles must come out as one plain strip, with no tile tag left to
// contradict it.
TEST(DngWriter, TiledSourceBecomesOneStrip) {
    TempDir src, out;
    DngFixture d = fixture(40, 20, 14);
    d.tiles = true;
    d.ljpeg = true;
    write_dng(src.file("s.dng"), d);
    DngTemplate *t = dng_template_open(src.file("s.dng").c_str());
    ASSERT_NE(t, nullptr);
    const auto frame = frame_of(d);
    ASSERT_EQ(dng_write_frame(t, frame.data(), 40, 20, out.file("a.dng").c_str(), 14, 0), 0);
    ASSERT_EQ(dng_write_frame(t, frame.data(), 40, 20, out.file("b.dng").c_str(), 14, 0), 0);
    dng_template_free(t);
    Written w(out.file("a.dng"));
    std::vector<std::uint16_t> order;
    Ifd i0 = w.ifd(w.ifd0, &order);
    // Tile width, length, offsets and byte counts: they would describe data the written file does
    // not have.
    for (std::uint16_t tag : {322, 323, 324, 325}) EXPECT_EQ(i0.count(tag), 0u) << tag;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // is_sorted accepts equal neighbours, so duplicate tags need this second check.
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
    EXPECT_EQ(w.num(i0[259]), 1u);
    EXPECT_EQ(read_back(out.file("a.dng")), frame);
    // Two frames from one template: identical files for identical frames.
    EXPECT_EQ(read_file(out.file("a.dng")), read_file(out.file("b.dng")));
}

// Bit 0 of the phase moves each row one sample to the right, bit 1 moves the rows one down, and
// what falls off wraps round. Row {1, 2, 3} becomes {3, 1, 2} for phase 1; for phase 2 row {7, 8,
// 9} comes first. An odd size is used because in a width or height of 2 a shift either way looks
// the same.
TEST(DngWriter, RestoresEachCfaPhase) {
    const std::uint16_t frame[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<std::uint16_t> expect[4] = {{1, 2, 3, 4, 5, 6, 7, 8, 9},
                                                  {3, 1, 2, 6, 4, 5, 9, 7, 8},
                                                  {7, 8, 9, 1, 2, 3, 4, 5, 6},
                                                  {9, 7, 8, 3, 1, 2, 6, 4, 5}};
    TempDir src, out;
    DngFixture d = fixture(3, 3, 16);
    write_dng(src.file("s.dng"), d);
    DngTemplate *t = dng_template_open(src.file("s.dng").c_str());
    ASSERT_NE(t, nullptr);
    // One template serves all four passes; the phase argument alone decides the shift.
    for (int phase = 0; phase < 4; ++phase) {
        const char *names[] = {"p0.dng", "p1.dng", "p2.dng", "p3.dng"};
        const std::string path = out.file(names[phase]);
        ASSERT_EQ(dng_write_frame(t, frame, 3, 3, path.c_str(), 16, phase), 0);
        EXPECT_EQ(read_back(path), expect[phase]) << phase;
    }
    dng_template_free(t);
}

TEST(DngWriter, ScalesBlackLevelsAndExpandsLinearization) {
    TempDir src, out;
    // SHORT and RATIONAL black levels of a 12-bit source are scaled to 16 bits.
    for (bool rational : {false, true}) {
        DngFixture d = fixture(8, 4, 12);
        d.black_level = 256;
        d.black_level_rational = rational;
        ASSERT_EQ(write_from_template(src, d, out.file("o.dng"), 12), 0);
        DngInfo info;
        read_back(out.file("o.dng"), &info);
        EXPECT_EQ(info.black_level, 4096) << rational;
    }
    {
        // The white level moves with the samples: 14-bit white 15000 becomes 60000.
        DngFixture d = fixture(8, 4, 14);
        d.white_level = 15000;
        ASSERT_EQ(write_from_template(src, d, out.file("w.dng"), 14), 0);
        Written w(out.file("w.dng"));
        Ifd i0 = w.ifd(w.ifd0);
        EXPECT_EQ(w.num(i0[50717]), 60000u);
    }
    // With a linearization table, levels are of linear values and stay; the
    // table is indexed by the 16-bit samples.
    DngFixture d = fixture(8, 4, 12);
    d.black_level = 100;
    d.white_level = 3000;
    // A curve rather than a straight line, so that a wrongly indexed entry is likely to differ.
    // Its top value is 4095 * 4095 / 5592 = 2998, just under the white level.
    for (int v = 0; v < 4096; ++v)
        d.linearization.push_back(static_cast<std::uint16_t>(v * v / 5592));
    ASSERT_EQ(write_from_template(src, d, out.file("o.dng"), 12), 0);
    Written w(out.file("o.dng"));
    Ifd i0 = w.ifd(w.ifd0);
    EXPECT_EQ(w.num(i0[50714]), 100u);
    EXPECT_EQ(w.num(i0[50717]), 3000u);
    // The highest index a 12-bit source needs is 4095 << 4 = 65520, which lies within the 65535
    // entries.
    ASSERT_EQ(i0[50712].count, 65535u);
    // Source entry v stands at index v * 16, so 2048 is found at 32768. The check after the loop
    // takes index 48008, halfway between entries 3000 and 3001: their values 1609 and 1610 must
    // give 1610, rounded up.
    for (std::uint32_t v : {0u, 1u, 100u, 2048u, 4095u})
        EXPECT_EQ(w.num(i0[50712], v << 4), d.linearization[v]) << v;
    // Between two source entries the table interpolates.
    EXPECT_EQ(w.num(i0[50712], (3000u << 4) + 8),
              (d.linearization[3000] + d.linearization[3001] + 1u) / 2u);
}

// An offset in the source means nothing in the new file, so a sub-directory that cannot be read is
// left out with a message rather than copied as a bare number.
TEST(DngWriter, PointersIntoTheSourceAreNeverCopied) {
    TempDir src, out;
    DngFixture d = fixture(8, 4, 16);
    d.exif = true;
    auto bytes = make_dng(d);
    // Point the ExifIFD tag past the end of the file.
    {
        MemorySource ms(bytes.data(), bytes.size());
        TiffFile tf;
        std::uint32_t ifd0;
        ASSERT_EQ(tiff_open(ms, &tf, &ifd0), 0);
        // The fixture is little-endian, so the entry count is put together low byte first.
        const int n = bytes[ifd0] | (bytes[ifd0 + 1] << 8);
        for (int i = 0; i < n; ++i) {
            // Entries follow the 2-byte count and take 12 bytes each: the tag in bytes 0 and 1,
            // the value or offset in bytes 8 to 11. Filling the latter with 0x7F gives offset
            // 0x7F7F7F7F, far beyond this small file.
            std::uint8_t *e = &bytes[ifd0 + 2 + 12 * i];
            if ((e[0] | (e[1] << 8)) == 34665) e[8] = e[9] = e[10] = e[11] = 0x7F;
        }
    }
    write_file(src.file("s.dng"), bytes);
    LogCapture captured;
    DngTemplate *t = dng_template_open(src.file("s.dng").c_str());
    const std::string err = captured.take();
    // The damaged pointer costs only its own tag; the template still opens and can write.
    ASSERT_NE(t, nullptr);
    EXPECT_NE(err.find("dng_writer: leaving out tag 34665 of "), std::string::npos) << err;
    const auto frame = frame_of(d);
    ASSERT_EQ(dng_write_frame(t, frame.data(), 8, 4, out.file("o.dng").c_str(), 16, 0), 0);
    dng_template_free(t);
    Written w(out.file("o.dng"));
    EXPECT_EQ(w.ifd(w.ifd0).count(34665), 0u);
}

// The protection covers more than the file the template came from: frame_2.dng, its neighbour in
// the same folder, is refused too, and so is frame_1.dng spelled with an extra "/./".
TEST(DngWriter, RefusesToOverwriteItsSource) {
    TempDir src, out;
    DngFixture d = fixture(8, 4, 16);
    write_dng(src.file("frame_1.dng"), d);
    write_dng(src.file("frame_2.dng"), d);
    const auto before = read_file(src.file("frame_2.dng"));
    DngTemplate *t = dng_template_open(src.file("frame_1.dng").c_str());
    ASSERT_NE(t, nullptr);
    const auto frame = frame_of(d);
    LogCapture captured;
    EXPECT_EQ(dng_write_frame(t, frame.data(), 8, 4, src.file("frame_2.dng").c_str(), 16, 0), -1);
    EXPECT_EQ(
        dng_write_frame(t, frame.data(), 8, 4, (src.path() + "/./frame_1.dng").c_str(), 16, 0), -1);
    const std::string err = captured.take();
    EXPECT_NE(err.find("dng_writer: refusing to overwrite the source frame "), std::string::npos);
    // Unchanged bytes show that the refusal comes before the target is opened for writing, which
    // would have emptied it.
    EXPECT_EQ(read_file(src.file("frame_2.dng")), before);
    // Another folder with the same names is fine.
    EXPECT_EQ(dng_write_frame(t, frame.data(), 8, 4, out.file("frame_2.dng").c_str(), 16, 0), 0);
    dng_template_free(t);
}

// Opening reports failure as a null template, writing as -1.
TEST(DngWriter, FailuresAreReported) {
    TempDir src;
    DngFixture d = fixture(8, 4, 16);
    write_dng(src.file("s.dng"), d);
    // A valid little-endian header pointing to an IFD at offset 8 with zero entries, so there is
    // no image to build a template from.
    write_file(src.file("bad.dng"), {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0});
    EXPECT_EQ(dng_template_open(nullptr), nullptr);
    EXPECT_EQ(dng_template_open(src.file("absent.dng").c_str()), nullptr);
    EXPECT_EQ(dng_template_open(src.file("bad.dng").c_str()), nullptr);
    DngTemplate *t = dng_template_open(src.file("s.dng").c_str());
    ASSERT_NE(t, nullptr);
    const auto frame = frame_of(d);
    EXPECT_EQ(dng_write_frame(nullptr, frame.data(), 8, 4, src.file("o.dng").c_str(), 16, 0), -1);
    EXPECT_EQ(dng_write_frame(t, frame.data(), 8, 4, src.file("no/such/o.dng").c_str(), 16, 0), -1);
    // A full disk: the failure is reported, not success, with the system's
    // reason left for the caller to name the frame.
    errno = 0;
    EXPECT_EQ(dng_write_frame(t, frame.data(), 8, 4, "/dev/full", 16, 0), -1);
    EXPECT_EQ(errno, ENOSPC);
    dng_template_free(t);
}

// A frame's own TimeCodes replace the template's, stand in tag order where
// the template has none, and an empty value leaves the tag out.
TEST(DngWriter, WritesEachFramesOwnTimeCodes) {
    // One code of 8 bytes for the template against two codes for the frame, so replacing the value
    // also changes the entry's count from 8 to 16.
    const std::vector<std::uint8_t> first = {0x01, 0x00, 0x00, 0x10, 0, 0, 0, 0};
    const std::vector<std::uint8_t> own = {0x02, 0x00, 0x00, 0x10, 1, 2, 3, 4,
                                           0x03, 0x00, 0x00, 0x10, 5, 6, 7, 8};
    // An empty vector is not the same as a null pointer: null keeps whatever the template has,
    // empty removes the tag.
    const std::vector<std::uint8_t> none;
    const struct Case {
        bool template_has;
        const std::vector<std::uint8_t> *given;
        const std::vector<std::uint8_t> *expected;  // null: no tag
    } cases[] = {
        {true, nullptr, &first}, {true, &own, &own},        {true, &none, nullptr},
        {false, &own, &own},     {false, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        TempDir dir;
        DngFixture d = fixture(16, 8, 12);
        if (c.template_has) d.time_codes = first;
        write_dng(dir.file("s.dng"), d);
        DngTemplate *t = dng_template_open(dir.file("s.dng").c_str());
        ASSERT_NE(t, nullptr);
        const std::vector<std::uint16_t> frame = frame_of(d);
        ASSERT_EQ(
            dng_write_frame(t, frame.data(), 16, 8, dir.file("o.dng").c_str(), 12, 0, c.given), 0);
        dng_template_free(t);
        Written w(dir.file("o.dng"));
        std::vector<std::uint16_t> order;
        const Ifd ifd0 = w.ifd(w.ifd0, &order);
        // With a template that lacks the tag, 51043 has to be inserted at its sorted place, not
        // appended.
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        const auto it = ifd0.find(51043);
        // Covers both ways to end without the tag: removed by the empty value, or absent from the
        // template with nothing given.
        if (!c.expected) {
            EXPECT_EQ(it, ifd0.end());
            continue;
        }
        ASSERT_NE(it, ifd0.end());
        EXPECT_EQ(it->second.type, TIFF_BYTE);
        // For a BYTE entry the count is the number of bytes, 8 for each code.
        EXPECT_EQ(it->second.count, c.expected->size());
        EXPECT_EQ(it->second.bytes, *c.expected);
    }
}
