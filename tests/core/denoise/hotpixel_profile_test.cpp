/*
 * Checks how hot-pixel profiles are read and how the listed pixels are repaired in a frame. The
 * reading tests build a profile's bytes, with counts that may differ from what is stored, parse
 * them for an ISO and look at the resulting list or the logged messages. The repair tests skip the
 * parser: they wrap plain vectors as a list and compare the changed frame with medians worked out
 * by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/denoise/hotpixel_profile.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/file_io.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Entry {
    std::uint32_t iso;
    std::uint32_t claimed;  // pixel_count field
    std::vector<std::pair<u16, u16>> pixels;
};

// Everything is little-endian: a 12-byte header with the entry count at offset 8, then for each
// entry 8 bytes of ISO and claimed pixel count, followed by 4 bytes per pixel, row before column.
// A negative entry_count writes the true number; any other value lets the header disagree with the
// data.
Bytes profile(const std::vector<Entry> &entries, int entry_count = -1) {
    Bytes b = {'H', 'P', 'X', 'L', 1, 0, 0, 0, 0, 0, 0, 0};
    le_store_u16(b.data() + 8, static_cast<u16>(entry_count < 0 ? entries.size() : entry_count));
    for (const Entry &e : entries) {
        std::uint8_t h[8];
        le_store_u32(h, e.iso);
        le_store_u32(h + 4, e.claimed);
        b.insert(b.end(), h, h + 8);
        for (auto [r, c] : e.pixels) {
            std::uint8_t p[4];
            le_store_u16(p, r);
            le_store_u16(p + 2, c);
            b.insert(b.end(), p, p + 4);
        }
    }
    return b;
}

// The source ends with this call and the bytes may be a temporary, so the list must not point into
// either. The caller frees it.
HotPixelList *parse(const Bytes &b, int iso) {
    MemorySource src(b.data(), b.size());
    return hotpixel_profile_parse(src, "test.bin", iso);
}

TEST(HotPixelProfile, PicksTheNearestIsoTiesKeepTheEarlier) {
    const Bytes b = profile({{800, 2, {{1, 2}, {3, 4}}}, {3200, 1, {{5, 6}}}});
    struct Case {
        int iso, chosen, count;
    };
    // 2000 lies 1200 from both 800 and 3200, and the earlier entry wins the tie; 2100 lies 1300
    // and 1100 away and takes 3200. An ISO beyond either end takes the entry at that end.
    for (const Case c :
         {Case{2000, 800, 2}, Case{2100, 3200, 1}, Case{100, 800, 2}, Case{100000, 3200, 1}}) {
        SCOPED_TRACE(c.iso);
        HotPixelList *l = parse(b, c.iso);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->iso, c.chosen);
        EXPECT_EQ(l->count, c.count);
        if (c.chosen == 800) {
            EXPECT_EQ(l->rows[1], 3);
            EXPECT_EQ(l->columns[1], 4);
        }
        hotpixel_profile_free(l);
    }
    // The same through a file.
    testkit::TempDir dir;
    testkit::write_file(dir.file("p.bin"), b);
    HotPixelList *l = hotpixel_profile_load(dir.file("p.bin").c_str(), 3000);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->iso, 3200);
    hotpixel_profile_free(l);
    hotpixel_profile_free(nullptr);
}

TEST(HotPixelProfile, BadProfilesAreRefused) {
    testkit::LogCapture captured;
    EXPECT_EQ(hotpixel_profile_load("/nonexistent/p.bin", 800), nullptr);
    EXPECT_EQ(parse({'H', 'P', 'X'}, 800), nullptr);
    EXPECT_EQ(parse({'X', 'P', 'X', 'L', 0, 0, 0, 0, 0, 0, 0, 0}, 800), nullptr);
    EXPECT_EQ(parse({'H', 'P', 'X', 'L', 0, 0, 0}, 800), nullptr);
    EXPECT_EQ(parse(profile({}), 800), nullptr);                              // no entry
    EXPECT_EQ(parse(profile({{0, 1, {{1, 1}}}}), 800), nullptr);              // ISO 0
    EXPECT_EQ(parse(profile({{800, 0, {}}}), 800), nullptr);                  // no pixels
    // Too high an entry count is not fatal: the one whole entry present is still used.
    HotPixelList *short_walk = parse(profile({{800, 1, {{1, 1}}}}, 5), 800);  // 5 entries claimed
    EXPECT_NE(short_walk, nullptr);
    hotpixel_profile_free(short_walk);
    const std::string err = captured.take();
    EXPECT_NE(err.find("hotpixel_profile: cannot open /nonexistent/p.bin\n"), std::string::npos);
    EXPECT_NE(err.find("hotpixel_profile: invalid magic\n"), std::string::npos);
    EXPECT_NE(err.find("hotpixel_profile: truncated header\n"), std::string::npos);
    EXPECT_NE(err.find("hotpixel_profile: no ISO match for 800\n"), std::string::npos);
}

TEST(HotPixelProfile, CountsBeyondTheFileAllocateOnlyWhatIsThere) {
    testkit::LogCapture captured;
    // Claims 4 billion pixels, holds 3.
    HotPixelList *l = parse(profile({{800, 0xFFFFFFFFu, {{1, 1}, {2, 2}, {3, 3}}}}), 800);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->count, 3);
    EXPECT_EQ(l->rows[2], 3);
    hotpixel_profile_free(l);
    // Claims 5, holds 2 and a half.
    Bytes b = profile({{800, 5, {{1, 1}, {2, 2}}}});
    // Two bytes are half of a 4-byte pixel, so the third pixel is dropped and the two whole ones
    // are kept.
    b.push_back(9);
    b.push_back(9);
    l = parse(b, 800);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->count, 2);
    hotpixel_profile_free(l);
    const std::string err = captured.take();
    // The number logged is the zero-based index of the first pixel that could not be read, which
    // equals the count kept.
    EXPECT_NE(err.find("hotpixel_profile: truncated at pixel 3\n"), std::string::npos);
    EXPECT_NE(err.find("hotpixel_profile: truncated at pixel 2\n"), std::string::npos);
}

// The list borrows the vectors' storage, so they must outlive it without growing, and it must not
// be given to hotpixel_profile_free.
HotPixelList list_of(std::vector<u16> &rows, std::vector<u16> &cols) {
    return HotPixelList{static_cast<std::int32_t>(rows.size()), rows.data(), cols.data(), 800};
}

TEST(HotPixelApply, MedianOfSameColourNeighbours) {
    const int W = 6, H = 6;
    std::vector<u16> f(W * H);
    for (int i = 0; i < W * H; ++i) f[i] = static_cast<u16>(100 + i);
    // Corner (0,0): three neighbours (0,2), (2,0), (2,2) -> 102, 112, 114: middle 112.
    // Inner (3,3): eight neighbours -> even count: truncated mean of the middle two.
    // Outside the frame: skipped (row 6, column 40).
    std::vector<u16> rows = {0, 3, 6, 0}, cols = {0, 3, 0, 40};
    // This pixel and the one at (3,3) are not same-colour neighbours, so neither repair feeds the
    // other and their order does not matter here.
    f[0] = 60000;
    f[3 * W + 3] = 60000;
    const HotPixelList l = list_of(rows, cols);
    hotpixel_apply(&l, f.data(), W, H);
    EXPECT_EQ(f[0], 112);
    // Neighbours of (3,3): 101+{0,2,4}... values 100+i at rows 1,3,5, cols 1,3,5 minus itself:
    // 107, 109, 111, 119, 123, 131, 133, 135 -> (119 + 123) / 2 = 121.
    EXPECT_EQ(f[3 * W + 3], 121);
}

TEST(HotPixelApply, LaterEntriesSeeReplacedValues) {
    const int W = 5, H = 1;
    std::vector<u16> f = {10, 0, 50000, 0, 30};
    // Pixel 2 (neighbours 10 and 30 -> mean 20), then pixel 0 (neighbour 2 -> 20).
    std::vector<u16> rows = {0, 0}, cols = {2, 0};
    const HotPixelList l = list_of(rows, cols);
    // Order matters here: in reverse, pixel 0 would take the 50000 still standing in pixel 2, its
    // only neighbour. The zeros at 1 and 3 belong to the other colour and must play no part.
    hotpixel_apply(&l, f.data(), W, H);
    EXPECT_EQ(f, (std::vector<u16>{20, 0, 20, 0, 30}));
}

}  // namespace
