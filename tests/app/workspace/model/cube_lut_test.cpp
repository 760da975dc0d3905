// The cube reader against files written here, good and malformed.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>

#include "app/workspace/model/CubeLUT.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using Kind = CubeLUTError::Kind;

// Repeats one row n times, so a case can miss the required count by exactly one: size 33 needs 33
// * 33 * 33 = 35937 rows.
std::string rows(long n, const char *row = "0.5 0.5 0.5\n") {
    std::string s;
    for (long i = 0; i < n; ++i) s += row;
    return s;
}

// The second argument is the title a table gets when its text supplies none, which is why "file"
// turns up in the title checks.
CubeLUTResult parse(const std::string &text) {
    return CubeLUT::parse(text, "file");
}

TEST(CubeLUT, ReadsThreeDAndOneDTables) {
    // The upper domain bounds differ per channel, so swapped or repeated channels would fail the
    // comparison below.
    const auto r = parse(
        "# comment\nTITLE \"Warm\"\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 2 3\nLUT_3D_SIZE 2\n"
        "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
    ASSERT_TRUE(r.lut) << r.error.description();
    EXPECT_EQ(r.lut->type, CubeLUT::LUTType::threeD);
    EXPECT_EQ(r.lut->size, 2);
    EXPECT_EQ(r.lut->title, "Warm");
    EXPECT_EQ(r.lut->domainMax, (CubeLUT::Triple{1, 2, 3}));
    EXPECT_EQ(r.lut->data[1], (CubeLUT::Triple{1, 0, 0}));  // red runs fastest

    // Carriage returns before the line feeds must not spoil the size or the last number of a row.
    // With no TITLE line the name passed in is used.
    const auto one = parse("LUT_1D_SIZE 3\r\n0 0 0\r\n0.5 0.5 0.5\r\n1 1 1\r\n");
    ASSERT_TRUE(one.lut) << one.error.description();
    EXPECT_EQ(one.lut->type, CubeLUT::LUTType::oneD);
    EXPECT_EQ(one.lut->title, "file");
}

TEST(CubeLUT, LinesAndWords) {
    struct Case {
        std::string text;
        bool ok;
        // An expected count of -1 marks text that must fail for lack of a size; the zeros in
        // passing cases are not looked at.
        long expected, got;  // for a size mismatch
    } cases[] = {
        // Four numbers make a row of the first three; two numbers no row.
        {"LUT_1D_SIZE 2\n0 0 0 9\n1 1\n1 1 1\n", true, 0, 0},
        // A word before the numbers is skipped; so is a trailing comment.
        {"LUT_1D_SIZE 2\nrow 0 0 0\n1 1 1 # end\n", true, 0, 0},
        // Tabs do not separate words: these are no rows.
        {"LUT_1D_SIZE 2\n0\t0\t0\n1\t1\t1\n", false, 2, 0},
        // An indented comment is a comment.
        {"LUT_1D_SIZE 2\n   # 7 7 7\n0 0 0\n1 1 1\n", true, 0, 0},
        // Leading plus reads; 33.0 and a trailing comment declare nothing.
        {"LUT_1D_SIZE +2\n0 0 0\n1 1 1\n", true, 0, 0},
        {"LUT_3D_SIZE 2.0\n" + rows(8), false, -1, -1},
        {"LUT_3D_SIZE 2 # size\n" + rows(8), false, -1, -1},
        // A later unreadable size removes the earlier one.
        {"LUT_3D_SIZE 2\nLUT_3D_SIZE x\n" + rows(8), false, -1, -1},
        // 3D wins over 1D; counts must match exactly.
        {"LUT_1D_SIZE 4\nLUT_3D_SIZE 2\n" + rows(8), true, 0, 0},
        {"LUT_1D_SIZE 4\nLUT_3D_SIZE 2\n" + rows(4), false, 8, 4},
        {"LUT_3D_SIZE 33\n" + rows(35936), false, 35937, 35936},
        {"LUT_3D_SIZE 33\n" + rows(35938), false, 35937, 35938},
        {"LUT_1D_SIZE -3\n" + rows(3), false, -3, 3},
        // Hex floats read; other separators in a line are words of their own.
        {"LUT_1D_SIZE 2\n0x0p+0 0 0\n0x1p0 1 1\n", true, 0, 0},
        // Unicode line and paragraph separators end lines.
        {"LUT_1D_SIZE 2\xE2\x80\xA8"
         "0 0 0\xE2\x80\xA9"
         "1 1 1",
         true, 0, 0},
    };
    // Each failing case takes one of two checks, picked by expected. A declared size of -3 is
    // reported as it stands, so it goes through the mismatch branch with -3 against 3 rows and
    // does not collide with the -1 marker.
    for (const Case &c : cases) {
        const auto r = parse(c.text);
        EXPECT_EQ(r.lut.has_value(), c.ok) << c.text.substr(0, 40) << r.error.description();
        if (!c.ok && c.expected == -1) {
            EXPECT_EQ(r.error.kind, Kind::noSizeDeclaration) << c.text.substr(0, 30);
        }
        if (!c.ok && c.expected != -1) {
            EXPECT_EQ(r.error.kind, Kind::sizeMismatch) << c.text.substr(0, 30);
            EXPECT_EQ(r.error.expected, c.expected);
            EXPECT_EQ(r.error.got, c.got);
        }
    }
}

TEST(CubeLUT, TitlesAndDomains) {
    auto titleOf = [](const std::string &line) {
        // The lambda reads the table without testing for it, so a line passed in must leave the
        // rest parseable, whatever becomes of its title.
        return parse(line + "\nLUT_1D_SIZE 2\n0 0 0\n1 1 1\n").lut->title;
    };
    // The title runs from the first quote to the last one, so the quote in the middle is kept.
    EXPECT_EQ(titleOf("TITLE \"Film \"look\""), "Film \"look");
    // A single quote encloses nothing, and the fallback name stays.
    EXPECT_EQ(titleOf("TITLE \"open"), "file");
    EXPECT_EQ(titleOf("TITLE none"), "file");
    // An empty pair of quotes is a title of its own and does not fall back to the name.
    EXPECT_EQ(titleOf("TITLE \"\""), "");
    // The keyword is matched as a prefix, so further letters after it do no harm.
    EXPECT_EQ(titleOf("TITLEX \"prefix\""), "prefix");

    // Two numbers are too few for a bound: the minimum stays at 0 0 0 and does not become 0.1 0.2
    // 0. A fourth number is ignored.
    const auto d = parse("DOMAIN_MIN 0.1 0.2\nDOMAIN_MAX 1 1 1 1\nLUT_1D_SIZE 2\n0 0 0\n1 1 1\n");
    EXPECT_EQ(d.lut->domainMin, (CubeLUT::Triple{0, 0, 0}));
    EXPECT_EQ(d.lut->domainMax, (CubeLUT::Triple{1, 1, 1}));
    // Words that are no numbers are passed over, and the three values around the x are gathered as
    // 2 2 2.
    const auto skip = parse("DOMAIN_MAX 2 x 2 2\nLUT_1D_SIZE 2\n0 0 0\n1 1 1\n");
    EXPECT_EQ(skip.lut->domainMax, (CubeLUT::Triple{2, 2, 2}));
}

TEST(CubeLUT, RefusesWhatThePreviewCannotUse) {
    struct Case {
        std::string text;
        Kind kind;
        // Null where only the kind of error matters.
        const char *message;
    } cases[] = {
        {"", Kind::noSizeDeclaration, "No LUT_1D_SIZE or LUT_3D_SIZE found"},
        {"LUT_3D_SIZE 0\n", Kind::sizeTooSmall, nullptr},
        {"LUT_3D_SIZE 1\n0 0 0\n", Kind::sizeTooSmall, nullptr},
        {"LUT_1D_SIZE 1\n0 0 0\n", Kind::sizeTooSmall, nullptr},
        {"LUT_1D_SIZE 2\n0 nan 0\n1 1 1\n", Kind::notFinite, nullptr},
        {"LUT_1D_SIZE 2\n0 0 0\ninf 1 1\n", Kind::notFinite, nullptr},
        {"DOMAIN_MAX 1 1 infinity\nLUT_1D_SIZE 2\n0 0 0\n1 1 1\n", Kind::notFinite, nullptr},
        {"LUT_1D_SIZE 2\n0 0 0\n1e50 1 1\n", Kind::notFinite, nullptr},
        // Cubes beyond 64 bits neither wrap nor crash.
        {"LUT_3D_SIZE 2097152\n", Kind::sizeTooLarge, nullptr},
        {"LUT_3D_SIZE -9223372036854775808\n", Kind::sizeTooLarge, nullptr},
        {"LUT_3D_SIZE 2097151\n0 0 0\n", Kind::sizeMismatch, nullptr},
        {"LUT_3D_SIZE 99999999999999999999\n", Kind::noSizeDeclaration, nullptr},
        {"LUT_1D_SIZE 2\n\xC3\x28 0 0\n", Kind::notUtf8, "The file is not UTF-8 text"},
        {"LUT_1D_SIZE 2\n\xED\xA0\x80 0 0\n", Kind::notUtf8, nullptr},  // a surrogate
    };
    // The large sizes sit on both sides of the 64-bit limit: 2097152 is 2^21 and its cube 2^63,
    // one more than a signed 64-bit integer holds, while the cube of 2097151 still fits and fails
    // only on the row count. Twenty nines do not fit as a size at all and count as no declaration.
    // 1e50 is beyond a float and is reported as not finite.
    for (const Case &c : cases) {
        const auto r = parse(c.text);
        ASSERT_FALSE(r.lut) << c.text;
        EXPECT_EQ(r.error.kind, c.kind) << c.text;
        if (c.message) {
            EXPECT_EQ(r.error.description(), c.message);
        }
    }
    EXPECT_EQ(parse("LUT_3D_SIZE 33\n" + rows(100)).error.description(),
              "Expected 35937 entries, got 100");
}

TEST(CubeLUT, LoadsFilesAndRefusesWhatItCannotRead) {
    testkit::TempDir tmp;
    // Two dots in the name show that just the last extension is cut off to make the title.
    const std::string good = tmp.file("My Look.v2.cube");
    const std::string text = "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n";
    testkit::write_file(good, std::vector<std::uint8_t>(text.begin(), text.end()));
    const auto r = CubeLUT::load(good);
    ASSERT_TRUE(r.lut);
    EXPECT_EQ(r.lut->title, "My Look.v2");

    EXPECT_EQ(CubeLUT::load(tmp.file("missing.cube")).error.kind, Kind::unreadable);
    // A directory exists but has no contents to read, and gives the same error as a missing file.
    EXPECT_EQ(CubeLUT::load(tmp.path()).error.kind, Kind::unreadable);

    const std::string empty = tmp.file("empty.cube");
    testkit::write_file(empty, {});
    // An empty file can be read, so it gets as far as the parser and fails there for want of a
    // size.
    EXPECT_EQ(CubeLUT::load(empty).error.kind, Kind::noSizeDeclaration);

    // Above the cap the file is refused before it is read.
    const std::string big = tmp.file("big.cube");
    std::FILE *f = std::fopen(big.c_str(), "wb");
    ASSERT_TRUE(f);
    // Seeking to the cap and writing one byte makes a file of maxFileBytes + 1 bytes, the smallest
    // that must be refused, without writing the rest.
    std::fseek(f, CubeLUT::maxFileBytes, SEEK_SET);
    std::fputc('\n', f);
    // Closing flushes the byte; before that the file could still look empty to load.
    std::fclose(f);
    EXPECT_EQ(CubeLUT::load(big).error.kind, Kind::fileTooLarge);
}

}  // namespace
