/*
 * Checks the BRAW decoder against frames assembled bit by bit, where each expected sample can be
 * worked out by hand, and against damaged copies of good frames. BrawBits collects the codes of a
 * tile, BrawFrameSpec describes the layout around it, and build_braw_frame joins them into the
 * bytes that decode() hands to a fresh decoder. Two return codes matter throughout: -1 for a
 * header, layout or call that is refused before decoding, and -4 for tile data that turns out to
 * be wrong. The tables and quantiser multipliers are tested first, on their own, since the
 * decoding tests depend on them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/formats/braw/braw_dec.h"
#include "tests/fixtures/braw_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/synthetic_scene.h"

using namespace testkit;

namespace {

// Codes as the format's tables write them.
const std::string kDc0 = "00", kEob = "1010";

// One macroblock whose four blocks carry only DC category 0 and EOB.
BrawBits &flat_macroblock(BrawBits &b) {
    // Each block takes 2 + 4 bits, so four blocks make 24 bits. With the byte that follows, a flat
    // macroblock is exactly 4 bytes, which the tests that cut tiles short rely on.
    for (int i = 0; i < 4; ++i) b.bits(kDc0).bits(kEob);
    // The decoder skips this byte at the end of a macroblock, but it has to be there.
    return b.value(0xFF, 8);
}

// What one decode leaves behind: the return code, the samples and the text it logged.
struct Decoded {
    int rc;
    std::vector<std::uint16_t> out;
    std::string err;
};

// Decodes into a frame pre-filled with a sentinel, so untouched samples show.
Decoded decode(const std::vector<std::uint8_t> &frame, std::uint32_t w, std::uint32_t h) {
    // A new decoder for each call, so no result can depend on an earlier frame.
    BrawDecoder dec;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(braw_decoder_init(&dec), 0);
    Decoded d;
    d.out.assign(std::size_t{w} * h, 0x1234);
    LogCapture captured;
    d.rc = braw_decode_frame(&dec, frame.data(), frame.size(), d.out.data(), w, w, h, nullptr);
    d.err = captured.take();
    braw_decoder_release(&dec);
    return d;
}

// One tile in one column, 16 samples wide for each macroblock. Two macroblocks give a frame 32
// samples wide with 8 bytes of tile data.
BrawFrameSpec flat_spec(int macroblocks) {
    BrawFrameSpec s;
    s.width = static_cast<std::uint16_t>(16 * macroblocks);
    s.column_widths = {s.width};
    BrawBits b;
    for (int m = 0; m < macroblocks; ++m) flat_macroblock(b);
    s.tiles = {b.bytes()};
    return s;
}

// Cuts the longer code down to the length of the shorter and compares: 1010 against 00 is shifted
// right by 2 and gives 10, so neither starts the other. Codes of equal length are shifted by 0, so
// duplicates are found as well.
bool prefix_free(const BrawCodeDef *codes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            // Pairs with the longer code first are skipped here; they are checked when i and j are
            // swapped.
            if (i == j || codes[i].length > codes[j].length) continue;
            if ((codes[j].bits >> (codes[j].length - codes[i].length)) == codes[i].bits)
                return false;
        }
    return true;
}

}  // namespace

TEST(BrawTables, CodesAreCompleteAndPrefixFree) {
    std::size_t n = 0;
    const BrawCodeDef *ac = braw_ac_codes(&n);
    // 16 runs x 12 sizes = 192 codes, plus EOB and ZRL.
    ASSERT_EQ(n, 194u);
    EXPECT_TRUE(prefix_free(ac, n));
    std::map<int, BrawCodeDef> by_symbol;
    // A symbol holds the run in its high four bits and the size in its low four. Two codes with
    // the same symbol would share one map entry, so the size check below also rules out
    // duplicates.
    for (std::size_t i = 0; i < n; ++i) by_symbol[ac[i].symbol] = ac[i];
    // Every run 0..15 with every size 1..12, plus EOB and ZRL.
    EXPECT_EQ(by_symbol.size(), 194u);
    for (int run = 0; run < 16; ++run)
        for (int size = 1; size <= 12; ++size) EXPECT_TRUE(by_symbol.count(run << 4 | size));
    auto code = [&](int run, int size) {
        const BrawCodeDef &d = by_symbol.at(run << 4 | size);
        return std::make_pair(int{d.length}, d.bits);
    };
    EXPECT_EQ(code(0, 0), std::make_pair(4, 0b1010u));  // EOB
    // ZRL, written as run 15 with size 0.
    EXPECT_EQ(code(15, 0), std::make_pair(11, 0b11111111001u));
    EXPECT_EQ(code(8, 2), std::make_pair(15, 0b111111111000000u));
    EXPECT_EQ(code(1, 6), std::make_pair(16, 0xFF84u));
    EXPECT_EQ(code(2, 5), std::make_pair(16, 0xFF89u));
    EXPECT_EQ(code(15, 9), std::make_pair(16, 0xFFFDu));
    // Codes can be 18 bits long, two more than the smaller lookup table is indexed by.
    EXPECT_EQ(code(6, 10), std::make_pair(18, 0x3FEB4u));
    EXPECT_EQ(code(15, 12), std::make_pair(18, 0x3FFFBu));

    const BrawCodeDef *dc = braw_dc_codes(&n);
    ASSERT_EQ(n, 16u);
    EXPECT_TRUE(prefix_free(dc, n));
    EXPECT_EQ(dc[13].length, 5);
    // Twelve ones and a zero, the code that the saturation test writes as cat15.
    EXPECT_EQ(dc[15].bits, 0b1111111111110u);

    // The lookup tables resolve every code from any following bits.
    const BrawCodeTables &t = braw_code_tables();
    for (std::size_t i = 0; i < 194; ++i) {
        const BrawCodeDef &d = ac[i];
        // Moves the code to the top of an 18-bit index and fills the rest with ones, the last slot
        // that belongs to it. EOB, 1010, becomes 0x28000 | 0x3FFF = 0x2BFFF. An 18-bit code is
        // shifted by 0 and gets no filling.
        const std::uint32_t idx18 = (d.bits << (18 - d.length)) | ((1u << (18 - d.length)) - 1);
        EXPECT_EQ(t.ac18[idx18].symbol, d.symbol);
        EXPECT_EQ(t.ac18[idx18].length, d.length);
        if (d.length <= 16) {
            EXPECT_EQ(t.ac16[idx18 >> 2].symbol, d.symbol);
        } else {
            // The first 16 bits cannot decide a longer code; length 0 in the small table marks
            // that the large one is needed.
            EXPECT_EQ(t.ac16[idx18 >> 2].length, 0);
        }
    }

    // A set drops repeats, so 64 distinct entries with 63 as the largest mean that no position is
    // visited twice. The 4x8 order is checked the same way with 32 entries.
    std::set<int> zz8(braw_zigzag_8x8, braw_zigzag_8x8 + 64),
        zz4(braw_zigzag_4x8, braw_zigzag_4x8 + 32);
    EXPECT_EQ(zz8.size(), 64u);
    EXPECT_EQ(*zz8.rbegin(), 63);
    EXPECT_EQ(zz4.size(), 32u);
    EXPECT_EQ(*zz4.rbegin(), 31);
}

TEST(BrawTables, QuantiserMultipliersWrapIn32Bits) {
    std::uint16_t lq[64], cq[32];
    std::fill_n(lq, 64, 3);
    std::fill_n(cq, 32, 3);
    std::uint32_t lm[64], cm[32];
    // qscale 5: luma 3 x 2048 x 9; chroma 3 x 2048 x max(5, 4).
    braw_quant_multipliers(lq, cq, 5, 100000 & 0xFFFF, 0, lm, cm);
    // Luma multiplies by qscale + 4, here 9: 3 x 2048 x 9 = 55296.
    EXPECT_EQ(lm[1], 55296u);
    EXPECT_EQ(lm[0], 55296u);  // above the floor (34464)
    EXPECT_EQ(cm[1], 30720u);
    // qscale 0: chroma uses the minimum of 4; a DC floor above the product wins.
    braw_quant_multipliers(lq, cq, 0, 60000, 30000, lm, cm);
    // The floor of 30000 applies to entry 0, the DC, alone: entry 1 stays at 3 x 2048 x 4 = 24576.
    EXPECT_EQ(cm[1], 24576u);
    EXPECT_EQ(lm[0], 60000u);
    EXPECT_EQ(cm[0], 30000u);
    // 65535 x 2048 x 259 = 34,761,861,120 wraps to 402,122,752;
    // 40000 x 2048 x 259 = 21,217,280,000 wraps to 4,037,410,816, negative
    // as a signed number, so the floor replaces it.
    lq[0] = 40000;
    // Entry 1 has to keep its wrapped product, while entry 0, the DC, is compared with the floor
    // of 7 as a signed number.
    lq[1] = 65535;
    braw_quant_multipliers(lq, cq, 255, 7, 0, lm, cm);
    EXPECT_EQ(lm[1], 402122752u);
    EXPECT_EQ(lm[0], 7u);
}

TEST(BrawDecoder, HandAssembledMacroblocks) {
    // Four blocks of DC category 0: base 2048, corrections 2048 - 2048 = 0.
    Decoded flat = decode(build_braw_frame(flat_spec(2)), 32, 8);
    ASSERT_EQ(flat.rc, 0) << flat.err;
    // 2048 is the middle of the 12-bit range; widened to 16 bits it is 2048 x 16 = 32768.
    for (std::uint16_t v : flat.out) ASSERT_EQ(v, 32768);

    // Y0 DC +80 (category 7), Y1 repeats the predictor, C1 DC -40 (category
    // 6), C0 flat: base 2058 everywhere, odd/odd sites corrected by -10.
    BrawFrameSpec s;
    BrawBits b;
    // A positive value is stored as it is, in as many bits as its category: 80 lies in 64 to 127,
    // so 7 bits.
    b.bits("11101").value(80, 7).bits(kEob);
    b.bits(kDc0).bits(kEob);
    // A negative value of category 6 is stored with 63 added: -40 + 63 = 23. The leading zero bit
    // of the six tells it from a positive value, which starts at 32.
    b.bits("11100").value(-40 + 63, 6).bits(kEob);
    b.bits(kDc0).bits(kEob).value(0xFF, 8);
    s.tiles = {b.bytes()};
    Decoded d = decode(build_braw_frame(s), 16, 8);
    ASSERT_EQ(d.rc, 0) << d.err;
    // 2058 is 0x80A and comes out as 0x80AA = 32938; at odd/odd sites 2058 - 10 = 2048 gives
    // 32768.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(d.out[16 * y + x], (y & 1) && (x & 1) ? 32768 : 32938) << x << "," << y;

    // One AC value: 0/8 with 200 at zigzag position 1 (a horizontal cosine).
    BrawFrameSpec a;
    BrawBits ab;
    // 200 needs 8 bits and has the top one set, so it is read as positive.
    ab.bits(kDc0).bits("1111110110").value(200, 8).bits(kEob);
    ab.bits(kDc0).bits(kEob).bits(kDc0).bits(kEob).bits(kDc0).bits(kEob).value(0xFF, 8);
    a.tiles = {ab.bytes()};
    d = decode(build_braw_frame(a), 16, 8);
    ASSERT_EQ(d.rc, 0) << d.err;
    const std::uint16_t row0[8] = {33314, 33245, 33075, 32887, 32665, 32460, 32290, 32221};
    // The cosine runs along x only, so all eight rows are alike. Y0 covers columns 0 to 7; Y1, in
    // columns 8 to 15, stays flat.
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) EXPECT_EQ(d.out[16 * y + x], row0[x]);
        for (int x = 8; x < 16; ++x) EXPECT_EQ(d.out[16 * y + x], 32768);
    }
}

TEST(BrawDecoder, SamplesSaturateAtBothEnds) {
    // Macroblock 0: Y0 DC +20000 (dequantised past 32767, held there), Y1 the
    // same predictor. Macroblock 1: two DC steps of -32767 drive Y1 below 0.
    BrawFrameSpec s;
    s.width = 32;
    s.column_widths = {32};
    BrawBits b;
    const std::string cat15 = "1111111111110";
    b.bits(cat15).value(20000, 15).bits(kEob).bits(kDc0).bits(kEob);
    b.bits(kDc0).bits(kEob).bits(kDc0).bits(kEob).value(0xFF, 8);
    // Fifteen zero bits in category 15 stand for 0 - 32767 = -32767, the largest step down.
    b.bits(cat15).value(0, 15).bits(kEob).bits(cat15).value(0, 15).bits(kEob);
    b.bits(kDc0).bits(kEob).bits(kDc0).bits(kEob).value(0xFF, 8);
    s.tiles = {b.bytes()};
    Decoded d = decode(build_braw_frame(s), 32, 8);
    ASSERT_EQ(d.rc, 0) << d.err;
    EXPECT_EQ(d.out[0], 65535);
    EXPECT_EQ(d.out[15], 65535);
    // The DC predictor carries over from macroblock 0: 20000 - 32767 = -12767. An eighth of that
    // is about -1596, and 2048 - 1596 = 452 = 0x1C4, widened to 0x1C44 = 7236.
    EXPECT_EQ(d.out[16], 7236);
    // The second step takes the predictor to -45534, far below what the base of 2048 can make up
    // for, so the sample is held at 0.
    EXPECT_EQ(d.out[24], 0);
    // Widening from 12 to 16 bits repeats the lowest four bits, so the last two hex digits of each
    // sample are equal.
    for (std::uint16_t v : d.out) EXPECT_EQ(v & 15, (v >> 4) & 15);
}

TEST(BrawDecoder, CorruptTileData) {
    struct Case {
        const char *name;
        BrawBits bits;
        long long bits_left;
    };
    std::vector<Case> cases;
    {
        // ZRL x 3 and fifteen 0/1 values fill positions up to 63; a further
        // symbol instead of EOB points past the block.
        BrawBits b;
        b.bits(kDc0);
        for (int i = 0; i < 3; ++i) b.bits("11111111001");
        // The three ZRL pass positions 1 to 48. Fifteen values take 49 to 63, and the sixteenth
        // would land at 64, outside the block.
        for (int i = 0; i < 16; ++i) b.bits("00").value(1, 1);
        b.bits(kEob);
        // More valid data follows, so the failure has to come from the bad position and not from a
        // tile that runs out.
        flat_macroblock(b);
        cases.push_back({"coefficient past the block", b, -2});
    }
    {
        BrawBits b;
        // Thirteen ones: category 15 has a zero in the last place, so no DC code matches.
        b.bits("1111111111111");  // no DC code
        flat_macroblock(b);
        cases.push_back({"unknown DC code", b, -2});
    }
    for (Case &c : cases) {
        BrawFrameSpec s;
        s.tiles = {c.bits.bytes()};
        Decoded d = decode(build_braw_frame(s), 16, 8);
        EXPECT_EQ(d.rc, -4) << c.name;
        EXPECT_NE(d.err.find("BRAW: decode_tile(0,0) failed: -4"), std::string::npos) << d.err;
    }

    // The data of the tile end inside the second macroblock: the first stays
    // decoded, the second untouched.
    BrawFrameSpec s = flat_spec(2);
    // A flat macroblock takes 32 of the 40 bits, which leaves the bits_left=8 that the message
    // reports.
    s.tiles[0].resize(5);
    Decoded d = decode(build_braw_frame(s), 32, 8);
    EXPECT_EQ(d.rc, -4);
    EXPECT_NE(d.err.find("BRAW: decode_tile(0,0) failed: -4 (bits_left=8)"), std::string::npos)
        << d.err;
    EXPECT_EQ(d.out[0], 32768);
    // Row 7, column 15: the last sample of the first macroblock. Column 16, checked next, is the
    // first of the second and keeps the sentinel.
    EXPECT_EQ(d.out[7 * 32 + 15], 32768);
    EXPECT_EQ(d.out[16], 0x1234);

    // The skipped byte of the last macroblock runs past the tile.
    s = flat_spec(1);
    // The 24 bits of the four blocks are all there; only the byte to be skipped is missing, and
    // that alone is an error.
    s.tiles[0].resize(3);
    d = decode(build_braw_frame(s), 16, 8);
    EXPECT_EQ(d.rc, -4);
}

TEST(BrawDecoder, UncodedAreasAreLeftAlone) {
    // A column of width 8 has no macroblock (and an empty tile); rows below
    // the last full band of 8 carry no data.
    BrawFrameSpec s = flat_spec(1);
    s.width = 24;
    s.height = 12;
    s.tile_height = 0;  // a single tile row takes the whole height
    s.column_widths = {16, 8};
    s.tiles.push_back({});
    Decoded d = decode(build_braw_frame(s), 24, 12);
    // Areas without a macroblock are no error, but their samples keep what the caller's buffer
    // held before.
    ASSERT_EQ(d.rc, 0) << d.err;
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 24; ++x)
            ASSERT_EQ(d.out[24 * y + x], y < 8 && x < 16 ? 32768 : 0x1234) << x << "," << y;
}

TEST(BrawDecoder, RefusedHeadersAndLayouts) {
    const std::vector<std::uint8_t> good = build_braw_frame(flat_spec(2));
    ASSERT_EQ(decode(good, 32, 8).rc, 0);
    // The braw chunk starts here, after the bmdf header. Its own fields are addressed relative to
    // this position.
    const std::size_t H = 256;
    // Header fields are big-endian, high byte first.
    auto set16 = [](std::vector<std::uint8_t> &f, std::size_t at, int v) {
        f[at] = static_cast<std::uint8_t>(v >> 8);
        f[at + 1] = static_cast<std::uint8_t>(v);
    };
    auto set32 = [&](std::vector<std::uint8_t> &f, std::size_t at, std::uint32_t v) {
        set16(f, at, static_cast<int>(v >> 16));
        set16(f, at + 2, static_cast<int>(v & 0xFFFF));
    };
    struct Case {
        const char *name;
        std::function<void(std::vector<std::uint8_t> &)> edit;
        // Null where the return code alone is checked.
        const char *message;
    };
    // Each edit breaks one rule of a frame that decodes. Tile offsets, from byte 384 on, count
    // from the chunk's start at 256, while the messages give positions in the frame: 4300 is
    // reported as 4556.
    const Case cases[] = {
        {"4671 bytes", [](auto &f) { f.resize(4671); }, nullptr},
        {"header size 7", [&](auto &f) { set32(f, 0, 7); }, nullptr},
        {"header size past the frame",
         [&](auto &f) { set32(f, 0, static_cast<std::uint32_t>(f.size() + 1)); }, nullptr},
        {"no bmdf", [](auto &f) { f[4] = 'x'; }, nullptr},
        {"no braw", [](auto &f) { f[H] = 'x'; }, nullptr},
        {"chunk size 4351", [&](auto &f) { set32(f, H + 4, 4351); }, nullptr},
        {"chunk size past the frame",
         [&](auto &f) { set32(f, H + 4, static_cast<std::uint32_t>(f.size() - H + 1)); }, nullptr},
        {"version 0", [](auto &f) { f[H + 8] = 0; }, nullptr},
        {"version 3", [](auto &f) { f[H + 8] = 3; }, nullptr},
        {"no tile columns", [](auto &f) { f[H + 10] = 0; }, nullptr},
        {"no tile rows", [](auto &f) { f[H + 11] = 0; }, nullptr},
        {"33 x 32 tiles",
         [](auto &f) {
             f[H + 10] = 33;
             f[H + 11] = 32;
         },
         nullptr},
        {"tile height 12", [&](auto &f) { set16(f, H + 16, 12); }, nullptr},
        {"columns past the width", [&](auto &f) { set16(f, H + 64, 33); }, nullptr},
        {"tile rows past the height",
         [&](auto &f) {
             f[H + 11] = 3;
             set16(f, H + 16, 8);
         },
         "BRAW: 3 tile rows of 8 rows do not fit a frame 8 rows high"},
        {"frame larger than the output", [&](auto &f) { set16(f, H + 14, 16); },
         "BRAW: frame is 32x16, the output holds 32x8"},
        {"tile starts inside the quantiser tables", [&](auto &f) { set32(f, 384, 4300); },
         "BRAW: tile (0,0) spans bytes 4556 to"},
        {"tile starts past the frame",
         [&](auto &f) { set32(f, 384, static_cast<std::uint32_t>(f.size())); },
         "BRAW: tile (0,0) spans bytes"},
        {"tile ends before it starts",
         [&](auto &f) {
             // With two columns of 16, tile 0 ends where tile 1 starts. Moving that offset to 4000
             // puts the end at 4256, before the start at 4864.
             f[H + 10] = 2;
             set16(f, H + 64, 16);
             set16(f, H + 66, 16);
             set32(f, 388, 4000);
         },
         "BRAW: tile (0,0) spans bytes 4864 to 4256"},
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> f = good;
        c.edit(f);
        Decoded d = decode(f, 32, 8);
        EXPECT_EQ(d.rc, -1) << c.name;
        if (c.message) {
            EXPECT_NE(d.err.find(c.message), std::string::npos) << c.name << ": " << d.err;
        }
        std::uint32_t w = 0;
        // The probe is only run for cases whose name contains neither "tile" nor "output", so the
        // wording of a new case's name decides whether the probe has to refuse it too.
        if (std::string(c.name).find("tile") == std::string::npos &&
            std::string(c.name).find("output") == std::string::npos) {
            LogCapture captured;
            EXPECT_EQ(braw_probe_frame_header(f.data(), f.size(), &w, nullptr), -1) << c.name;
            captured.take();
        }
    }
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(braw_probe_frame_header(good.data(), good.size(), &w, &h), 0);
    EXPECT_EQ(w, 32u);
    EXPECT_EQ(h, 8u);
}

TEST(BrawDecoder, HeaderCopyAndDecoderLifecycle) {
    BrawFrameSpec s = flat_spec(1);
    s.qscale = 2;
    s.luma_dc_floor = 60000;
    s.luma_quant[0] = 1;
    const std::vector<std::uint8_t> f = build_braw_frame(s);
    BrawDecoder a, b;
    ASSERT_EQ(braw_decoder_init(&a), 0);
    ASSERT_EQ(braw_decoder_init(&b), 0);
    // Releasing one decoder must leave the other working; the released one refuses to decode.
    braw_decoder_release(&a);
    std::vector<std::uint16_t> out(16 * 8);
    EXPECT_EQ(braw_decode_frame(&a, f.data(), f.size(), out.data(), 16, 16, 8, nullptr), -1);
    BrawHeader hdr;
    ASSERT_EQ(braw_decode_frame(&b, f.data(), f.size(), out.data(), 16, 16, 8, &hdr), 0);
    EXPECT_EQ(hdr.version, 1u);
    EXPECT_EQ(hdr.width, 16u);
    EXPECT_EQ(hdr.qscale, 2u);
    // The product is 1 x 2048 x 6 = 12288 at qscale 2, so the DC floor of 60000 replaces it.
    EXPECT_EQ(hdr.luma_mult[0], 60000u);
    EXPECT_EQ(hdr.luma_mult[1], 8u * 2048 * 6);
    // Chroma uses max(2, 4) = 4 where luma uses 2 + 4 = 6.
    EXPECT_EQ(hdr.chroma_mult[1], 8u * 2048 * 4);
    // Column edges are running sums of the widths, so entry 1 is the right edge of the only
    // column.
    EXPECT_EQ(hdr.column_x[1], 16u);
    // A stride shorter than a row is refused.
    EXPECT_EQ(braw_decode_frame(&b, f.data(), f.size(), out.data(), 8, 16, 8, nullptr), -1);
    braw_decoder_release(&b);
    // Releasing null is allowed.
    braw_decoder_release(nullptr);
}

// Damage inside the tiles of a coded frame, where every header check still
// passes: the tile data itself must give it away.
TEST(BrawDecoder, FlagsDamagedTilesOfACodedFrame) {
    const SceneClip scene = make_scene({.width = 64, .height = 32, .frames = 1, .seed = 5});
    const BrawFrameSpec layout = braw_layout(64, 32, 2, 2, 16);
    const std::vector<std::uint8_t> good = encode_braw_frames(layout, scene.noisy)[0];
    const Decoded ref = decode(good, 64, 32);
    ASSERT_EQ(ref.rc, 0) << ref.err;
    // Position of tile i in the frame: its big-endian entry at 384 + 4 x i, plus the 256 where the
    // chunk starts. set_offset does the reverse.
    auto offset = [&](const std::vector<std::uint8_t> &f, int i) {
        const std::size_t at = 384 + 4 * static_cast<std::size_t>(i);
        return 256 + ((std::size_t{f[at]} << 24) | (std::size_t{f[at + 1]} << 16) |
                      (std::size_t{f[at + 2]} << 8) | f[at + 3]);
    };
    auto set_offset = [](std::vector<std::uint8_t> &f, int i, std::size_t pos) {
        const std::size_t at = 384 + 4 * static_cast<std::size_t>(i);
        const std::uint32_t v = static_cast<std::uint32_t>(pos - 256);
        for (int k = 0; k < 4; ++k)
            f[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
    };
    // The chunk size covers the frame's data up to its last byte.
    auto fit_chunk = [](std::vector<std::uint8_t> &f) {
        // Goes to bytes 260 to 263. It has to be refreshed after an edit that changes the frame's
        // length, or the header check would refuse a cut frame and added bytes would lie outside
        // the chunk.
        const std::uint32_t chunk = static_cast<std::uint32_t>(f.size() - 256);
        for (int k = 0; k < 4; ++k)
            f[260 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(chunk >> (24 - 8 * k));
    };
    struct Case {
        const char *what;
        std::function<void(std::vector<std::uint8_t> &)> edit;
    };
    const Case cases[] = {
        {"bytes flipped inside a tile",
         [&](auto &f) {
             // Halfway between the starts of tiles 1 and 2, so well inside the coded data of tile
             // 1.
             const std::size_t mid = (offset(f, 1) + offset(f, 2)) / 2;
             for (std::size_t i = mid; i < mid + 4; ++i) f[i] ^= 0x55;
         }},
        {"a tile's data cut and the rest moved up",
         [&](auto &f) {
             // Tile 0 ends where tile 1 starts. Its last 16 bytes go, and the other three offsets
             // move down by 16, so those tiles are still found and tile 0 alone is short.
             const std::size_t end = offset(f, 1);
             f.erase(f.begin() + static_cast<long>(end) - 16, f.begin() + static_cast<long>(end));
             for (int i = 1; i < 4; ++i) set_offset(f, i, offset(f, i) - 16);
             fit_chunk(f);
         }},
        {"a tile offset that lies", [&](auto &f) { set_offset(f, 2, offset(f, 2) + 5); }},
        {"coded bytes left over in the last tile",
         [&](auto &f) {
             // Neither 0x00 nor 0xFF, so these bytes cannot pass as filler, and the larger chunk
             // size makes them part of the last tile.
             f.insert(f.end(), {0x12, 0x34, 0x56, 0x78});
             fit_chunk(f);
         }},
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> f = good;
        c.edit(f);
        const Decoded d = decode(f, 64, 32);
        EXPECT_EQ(d.rc, -4) << c.what;
        EXPECT_NE(d.err.find("BRAW: decode_tile("), std::string::npos) << c.what << ": " << d.err;
    }
    // Filler is not damage: 0x00 or 0xFF after the coded data, and bytes
    // after the end the chunk size gives.
    for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x5A}}) {
        std::vector<std::uint8_t> f = good;
        f.insert(f.end(), 16, fill);
        // 0x00 and 0xFF are put inside the chunk as filler. 0x5A would count as damage there, so
        // the chunk size is left alone and the bytes lie past its end.
        if (fill != 0x5A) fit_chunk(f);
        const Decoded d = decode(f, 64, 32);
        EXPECT_EQ(d.rc, 0) << int{fill} << ": " << d.err;
        // Being accepted is not enough: the samples must equal those of the undamaged frame.
        EXPECT_EQ(d.out, ref.out);
    }
}
