/*
 * Checks the layout arithmetic of CRM frames on its own, with no bitstream involved. The tile
 * tests build a header, pass it through crm_layout_frame and inspect the resulting tiles, or the
 * error code and message when it is refused. The band and dequantisation tests skip the frame
 * state: they call the geometry, step and line-scaling functions directly on structures filled by
 * hand, so the expected numbers can be worked out on paper.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/formats/crm/crm_layout.h"

namespace {

// Gives a header the layout accepts when the sizes are suitable, so a test can alter one property
// and know that it caused the result.
Cmp1Header plane_header(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th) {
    Cmp1Header hd{};
    hd.width = w;
    hd.height = h;
    hd.tile_width = tw;
    hd.tile_height = th;
    hd.bits = 12;
    hd.color_bits = 12;
    hd.planes = 4;
    hd.levels = 3;
    // Made far larger than needed so that the header-area check cannot refuse a frame by accident;
    // the case that sets it to 100 is the one that triggers it.
    hd.frame_header_size = 1u << 30;
    return hd;
}

}  // namespace

// Every tile but the last has the header's size; the last takes the rest.
TEST(CrmLayout, TilesOfTheHeaderSizeAndTheRest) {
    CrmFrameState s{};
    const char *why = nullptr;
    // Across, 3000 = 1024 + 1024 + 952; down, 600 = 512 + 88. That makes three columns and two
    // rows.
    ASSERT_EQ(crm_layout_frame(plane_header(3000, 600, 1024, 512), &s, &why), 0);
    ASSERT_EQ(s.tile_cols, 3u);
    ASSERT_EQ(s.tile_rows, 2u);
    const std::uint32_t widths[] = {1024, 1024, 952}, cols[] = {0, 1024, 2048};
    // A flag is set for a side on which another tile lies, so the top row has no ABOVE and the
    // outer columns lack one side.
    const std::uint8_t flags[] = {CRM_TILE_RIGHT | CRM_TILE_BELOW,
                                  CRM_TILE_LEFT | CRM_TILE_RIGHT | CRM_TILE_BELOW,
                                  CRM_TILE_LEFT | CRM_TILE_BELOW};
    for (std::uint32_t c = 0; c < 3; ++c) {
        EXPECT_EQ(s.tiles[c].width, widths[c]);
        EXPECT_EQ(s.tiles[c].col, cols[c]);
        EXPECT_EQ(s.tiles[c].height, 512u);
        EXPECT_EQ(s.tiles[c].flags, flags[c]);
        // Tiles are stored row by row, so with three columns the tile under c is 3 + c.
        EXPECT_EQ(s.tiles[3 + c].height, 88u);
        EXPECT_EQ(s.tiles[3 + c].row, 512u);
        EXPECT_EQ(s.tiles[3 + c].flags & (CRM_TILE_ABOVE | CRM_TILE_BELOW), CRM_TILE_ABOVE);
    }
    // A tile size of 0 or of the whole plane gives one tile.
    ASSERT_EQ(crm_layout_frame(plane_header(3000, 600, 0, 600), &s, &why), 0);
    // The state still held six tiles from the first layout, so this also shows that a new layout
    // replaces the old tiles.
    EXPECT_EQ(s.tiles.size(), 1u);
    EXPECT_EQ(s.tiles[0].flags, 0);
    // Three levels contribute three bands each, plus one remaining low band: 3 * 3 + 1 = 10.
    EXPECT_EQ(s.band_count, 10u);
}

TEST(CrmLayout, RefusedHeaders) {
    struct Case {
        const char *name;
        void (*mod)(Cmp1Header &);
        std::int32_t code;
    } cases[] = {
        {"two planes", [](Cmp1Header &h) { h.planes = 2; }, CRM_INVALID},
        {"four levels", [](Cmp1Header &h) { h.levels = 4; }, CRM_INVALID},
        {"0 bits", [](Cmp1Header &h) { h.bits = 0; }, CRM_INVALID},
        {"17 bits", [](Cmp1Header &h) { h.bits = 17; }, CRM_INVALID},
        {"layout 4", [](Cmp1Header &h) { h.cfa_layout = 4; }, CRM_INVALID},
        {"encoding 1", [](Cmp1Header &h) { h.encoding = 1; }, CRM_INVALID},
        {"encoding 3, one plane", [](Cmp1Header &h) { h.encoding = 3, h.planes = 1; }, CRM_INVALID},
        {"encoding 3, 8 bits", [](Cmp1Header &h) { h.encoding = 3, h.bits = 8; }, CRM_INVALID},
        {"encoding 3, 0 colour bits", [](Cmp1Header &h) { h.encoding = 3, h.color_bits = 0; },
         CRM_INVALID},
        {"empty plane", [](Cmp1Header &h) { h.width = 0; }, CRM_INVALID},
        {"256 tile columns", [](Cmp1Header &h) { h.width = 256 * 24, h.tile_width = 24; },
         CRM_INVALID},
        {"last tile too narrow", [](Cmp1Header &h) { h.width = 1030, h.tile_width = 1024; },
         CRM_INVALID},
        {"tiles too low", [](Cmp1Header &h) { h.tile_height = 16; }, CRM_INVALID},
        {"header area too small", [](Cmp1Header &h) { h.frame_header_size = 100; }, CRM_CORRUPT},
    };
    for (const Case &c : cases) {
        // Built afresh for each case so that changes do not add up. Unmodified, it gives columns
        // of 256, 256 and 88 in a single row.
        Cmp1Header h = plane_header(600, 300, 256, 0);
        c.mod(h);
        CrmFrameState s{};
        const char *why = nullptr;
        EXPECT_EQ(crm_layout_frame(h, &s, &why), c.code) << c.name;
        // The pointer starts as null in each case, so a message left by an earlier refusal cannot
        // satisfy this.
        EXPECT_NE(why, nullptr) << c.name;
    }
    // Without wavelet levels small tiles are fine.
    Cmp1Header h = plane_header(40, 30, 8, 0);
    h.levels = 0;
    CrmFrameState s{};
    const char *why = nullptr;
    EXPECT_EQ(crm_layout_frame(h, &s, &why), 0);
    EXPECT_EQ(s.tile_cols, 5u);
}

TEST(CrmLayout, BandGeometryWithNeighboursOnEverySide) {
    CrmBand bands[kCrmMaxBands] = {};
    CrmLevel levels[kCrmMaxLevels] = {};
    const std::uint8_t all = CRM_TILE_LEFT | CRM_TILE_RIGHT | CRM_TILE_ABOVE | CRM_TILE_BELOW;
    crm_band_geometry(8, 8, all, 1, bands, levels);
    // Half of 8 is 4; with neighbours the low half gains one sample and the high half two. Band 1
    // is high across, band 2 high down, band 3 both.
    const std::uint32_t expect[4][2] = {{5, 5}, {6, 5}, {5, 6}, {6, 6}};
    for (int b = 0; b < 4; ++b) {
        EXPECT_EQ(bands[b].width, expect[b][0]) << b;
        EXPECT_EQ(bands[b].height, expect[b][1]) << b;
    }
    EXPECT_EQ(levels[0].width, 8u);
    // Without neighbours: plain halves, and the level sizes chain.
    crm_band_geometry(23, 22, 0, 3, bands, levels);
    // Halving rounds up: 23 goes to 12, 6, 3 and 22 to 11, 6, 3. Level 0 is the deepest, so its
    // output is as wide as band 5 of the next level, with which it is combined.
    EXPECT_EQ(bands[0].width, 3u);
    EXPECT_EQ(bands[0].height, 3u);
    EXPECT_EQ(levels[0].width, bands[5].width);
    EXPECT_EQ(levels[0].width, 6u);
    EXPECT_EQ(levels[1].height, 11u);
}

TEST(CrmLayout, QuantisationSteps) {
    EXPECT_EQ(crm_qstep(0), 0u);
    EXPECT_EQ(crm_qstep(4), 1u);
    EXPECT_EQ(crm_qstep(24), 10u);
    // Six more in q doubles the step, as 36 and 42 show.
    EXPECT_EQ(crm_qstep(36), 40u);
    EXPECT_EQ(crm_qstep(42), 80u);
    // The expected value is itself 0: 72 is even, so shifting it by 31 pushes its bits out of 32.
    EXPECT_EQ(crm_qstep(kCrmMaxQ), 72u << 31);  // modulo 2^32
}

// A band line with a q-map: the margins take the nearest entry of the tile,
// rows past the band's interior the last row, and the factor is clamped.
TEST(CrmLayout, DequantisationByQmap) {
    CrmQmapTable t;
    t.width = 3;
    t.rows = 2;
    t.steps = {1, 2, 3, 10, 20, 30};
    CrmBand b{};
    b.width = 8;
    b.height = 4;
    b.left = 1;
    b.right = 1;
    b.top = 1;
    b.bottom = 1;
    // Interior columns are shifted right by this to find the table entry: six interior columns
    // share three entries, two each. Rows are not shifted.
    b.shift = 1;
    b.qmap_scale = 8;  // factor = step
    std::vector<std::int32_t> v(8, 1);
    crm_dequantise_line(b, &t, 0, v.data());
    EXPECT_EQ(v, (std::vector<std::int32_t>{1, 1, 1, 2, 2, 3, 3, 3}));
    v.assign(8, -1);
    crm_dequantise_line(b, &t, 3, v.data());  // bottom margin: the last interior row
    EXPECT_EQ(v, (std::vector<std::int32_t>{-10, -10, -10, -20, -20, -30, -30, -30}));
    b.qmap_scale = 0;
    // With a scale of 0 the table's step drops out and the offset alone forms the factor.
    b.qmap_offset = 0xFFFFFFFFu;  // -1 as a signed sum: clamped to 1
    v.assign(8, 5);
    crm_dequantise_line(b, &t, 1, v.data());
    EXPECT_EQ(v, std::vector<std::int32_t>(8, 5));
    b.qmap_offset = 2000000;  // clamped to 1474560
    v.assign(8, 2);
    crm_dequantise_line(b, &t, 1, v.data());
    EXPECT_EQ(v[0], 2 * 1474560);
    // Without a table the band's own quantiser: step(0) clears the line.
    b.q = 0;
    // The line holds large values from the step before, and the q-map offset is still set, so
    // zeros prove that only q counts here.
    crm_dequantise_line(b, nullptr, 0, v.data());
    EXPECT_EQ(v, std::vector<std::int32_t>(8, 0));
}
