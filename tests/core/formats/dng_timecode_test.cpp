#include <gtest/gtest.h>

#include "core/formats/dng/dng_timecode.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// hh:mm:ss:ff as the four BCD bytes of a code, flags and binary groups added.
std::vector<std::uint8_t> code(int h, int m, int s, int f, std::uint8_t frame_flags = 0,
                               std::uint8_t groups = 0) {
    const auto bcd = [](int v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); };
    return {static_cast<std::uint8_t>(bcd(f) | frame_flags),
            bcd(s),
            bcd(m),
            bcd(h),
            groups,
            groups,
            groups,
            groups};
}

constexpr std::uint8_t kDrop = 0x40, kColour = 0x80;

}  // namespace

// Values counted by hand: frames per second round(rate); at 29.97 with the
// drop flag, frame numbers 0 and 1 are skipped at each minute but every tenth.
TEST(SmpteTimeCode, AdvancesByTheRatesCount) {
    const double ntsc24 = 24000.0 / 1001, ntsc30 = 30000.0 / 1001;
    const struct Case {
        std::vector<std::uint8_t> in;
        std::int64_t frames;
        double fps;
        std::vector<std::uint8_t> out;
    } cases[] = {
        {code(1, 0, 0, 0), 1, 24, code(1, 0, 0, 1)},
        {code(0, 59, 59, 22), 3, ntsc24, code(1, 0, 0, 1)},
        {code(23, 59, 59, 23), 1, 24, code(0, 0, 0, 0)},
        {code(1, 0, 0, 0), -1, 24, code(0, 59, 59, 23)},
        {code(10, 0, 0, 0), 90000, 25, code(11, 0, 0, 0)},
        {code(0, 0, 59, 29), 1, 30, code(0, 1, 0, 0)},
        // Drop frame: ten minutes are 17982 frames, one minute 1798 (1800 in the tenth).
        {code(0, 0, 59, 29, kDrop), 1, ntsc30, code(0, 1, 0, 2, kDrop)},
        {code(0, 9, 59, 29, kDrop), 1, ntsc30, code(0, 10, 0, 0, kDrop)},
        {code(0, 0, 0, 0, kDrop), 17982, ntsc30, code(0, 10, 0, 0, kDrop)},
        {code(0, 0, 0, 0, kDrop), 1800, ntsc30, code(0, 1, 0, 2, kDrop)},
        {code(0, 1, 0, 2, kDrop), -1, ntsc30, code(0, 0, 59, 29, kDrop)},
        {code(1, 0, 0, 0, kDrop), 107892, ntsc30, code(2, 0, 0, 0, kDrop)},
        // The flag counts only at 29.97; other flags and binary groups stay.
        {code(0, 0, 59, 29, kDrop), 1, 30, code(0, 1, 0, 0, kDrop)},
        {code(2, 3, 4, 5, kColour, 0x5A), 20, 25, code(2, 3, 5, 0, kColour, 0x5A)},
    };
    for (const Case &c : cases) {
        std::uint8_t out[8] = {};
        ASSERT_TRUE(smpte_time_code_advance(c.in.data(), c.frames, c.fps, out))
            << c.frames << " at " << c.fps;
        EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8), c.out) << c.frames << " at " << c.fps;
    }

    // What is no code at that rate, or no rate the packing counts.
    const struct Bad {
        std::vector<std::uint8_t> in;
        double fps;
    } bad[] = {
        {code(0, 0, 0, 24), 24},
        {code(0, 0, 60, 0), 24},
        {code(24, 0, 0, 0), 24},
        {{0x0A, 0, 0, 0, 0, 0, 0, 0}, 24},
        {code(0, 1, 0, 0, kDrop), ntsc30},
        {code(0, 0, 0, 0), 0},
        {code(0, 0, 0, 0), 50},
    };
    for (const Bad &b : bad) {
        std::uint8_t out[8];
        EXPECT_FALSE(smpte_time_code_advance(b.in.data(), 1, b.fps, out)) << b.fps;
    }

    // Several codes move together; one that cannot clears them all.
    std::vector<std::uint8_t> two = code(1, 0, 0, 0), got;
    const std::vector<std::uint8_t> second = code(5, 0, 0, 23);
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(dng_time_codes_advance(two, 1, 24, &got));
    std::vector<std::uint8_t> want = code(1, 0, 0, 1);
    const std::vector<std::uint8_t> second_next = code(5, 0, 1, 0);
    want.insert(want.end(), second_next.begin(), second_next.end());
    EXPECT_EQ(got, want);
    two[8] = 0x24;
    EXPECT_FALSE(dng_time_codes_advance(two, 1, 24, &got));
    EXPECT_TRUE(got.empty());
}

// IFD 0's TimeCodes: whole codes of a byte type, at most ten.
TEST(SmpteTimeCode, ReadsTheTagOfADngFile) {
    const std::vector<std::uint8_t> one = code(1, 2, 3, 4);
    std::vector<std::uint8_t> eleven;
    for (int i = 0; i < 11; ++i) eleven.insert(eleven.end(), one.begin(), one.end());
    std::vector<std::uint8_t> ragged = one;
    ragged.push_back(9);
    const struct Case {
        std::vector<std::uint8_t> tag;
        bool found;
        std::vector<std::uint8_t> codes;
    } cases[] = {
        {one, true, one},    {ragged, true, one},    {{}, false, {}},
        {eleven, false, {}}, {{1, 2, 3}, false, {}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        DngFixture d = dng_fixture(8, 4, 12);
        d.time_codes = c.tag;
        d.in_sub_ifd = true;
        write_dng(dir.file("a.dng"), d);
        std::vector<std::uint8_t> got = {7};
        EXPECT_EQ(dng_read_time_codes(dir.file("a.dng").c_str(), &got), c.found ? 0 : -1)
            << c.tag.size();
        EXPECT_EQ(got, c.codes);
    }
    std::vector<std::uint8_t> got;
    EXPECT_EQ(dng_read_time_codes("/nonexistent.dng", &got), -1);
}
