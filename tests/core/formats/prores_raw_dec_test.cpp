/*
 * Tests the ProRes RAW decoder from its tables and bit reader up to whole frames. Frames are
 * mostly assembled by fixtures from known coefficient blocks, decoded into a prefilled buffer, and
 * compared with the samples expected for those blocks; the last test takes its frames from the
 * encoder. A site is one of four interleaved sample grids, numbered 2 * (row & 1) + (column & 1),
 * so a block of 8 x 8 samples spreads over 16 x 16 pixels. Damaged frames must return -1, and a
 * LogCapture created before the decode call collects the reason.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "core/formats/prores_raw/prores_raw_dec.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/prores_raw_frames.h"
#include "tests/fixtures/synthetic_scene.h"

using namespace testkit;

namespace {

// Samples the decoder does not write keep the value of fill, so a test can tell them from decoded
// ones by choosing a fill that is no multiple of 16.
std::vector<std::uint16_t> decode(const std::vector<std::uint8_t> &frame, int w, int h,
                                  std::int32_t *rc, std::uint16_t fill = 0) {
    std::vector<std::uint16_t> out(static_cast<std::size_t>(w) * h, fill);
    *rc = prores_raw_decode_frame(frame.data(), static_cast<std::int32_t>(frame.size()), out.data(),
                                  w, h);
    return out;
}

// The value-initialised block has zeros in all AC positions, so just the DC term is left to set
// the level.
ProresBlock dc_block(std::int32_t dc) {
    ProresBlock b{};
    b[0] = dc;
    return b;
}

// Closed form for the sample a block with the dequantised DC c and no AC terms decodes to. It
// gives the tests an expected value that does not go through the decoder's own transform.
std::uint16_t dc_only_value(std::int64_t c) {
    // The row pass roughly halves c, 8192 moves zero to mid-scale, and the column pass scales back
    // to 12 bits. For c = 100: 50 + 8192 = 8242, times 32767 plus 65534 is 270131148, and >> 17
    // gives 2060. The result is held to 4..4091 before the step to 16 bits, so c = -16384 ends at
    // 64 and c = 16376 at 65456.
    std::int64_t v = (32767 * (((c + 1) >> 1) + 8192) + 65534) >> 17;
    v = v < 4 ? 4 : v > 4091 ? 4091 : v;
    return static_cast<std::uint16_t>(v * 16);
}

// Decodes the first tile of f with site 1's component replaced; the
// decoder's messages go to *err.
std::int32_t decode_with_site1(const ProresHandFrame &f, const std::vector<std::uint8_t> &site1,
                               std::string *err) {
    // The frame gets exactly one tile, so f must describe a one-tile frame such as 256 x 16. Sites
    // 0, 2 and 3 are coded normally from f, which leaves site 1 as the sole cause of a failure.
    // The spec is a copy, so the same f serves a whole list of cases.
    ProresTestTile t;
    for (int s = 0; s < 4; ++s) t.site[s] = code_prores_component(f.blocks[0][s]);
    t.site[1] = site1;
    ProresTestFrame spec = f.spec;
    spec.tiles = {build_prores_tile(t)};
    LogCapture captured;
    std::int32_t rc;
    decode(build_prores_frame(spec), spec.width, spec.height, &rc);
    *err = captured.take();
    return rc;
}

}  // namespace

// An entry packs its parameters into one number, so a single wrong digit changes how codes are
// split. For example 853 is 0x355: the low four bits give 5 and the bits from 8 up give 3, so its
// escapes start at (3 + 1) << 5 = 128. Neighbours such as 41 and 42 pin down where a table changes
// value.
TEST(ProresRawDec, CodebookTablesAndScan) {
    // Spot values at the edges of each table's index ranges.
    EXPECT_EQ(kProresRawDcCodebook[0], 16);
    EXPECT_EQ(kProresRawDcCodebook[5], 51);
    EXPECT_EQ(kProresRawDcCodebook[11], 68);
    EXPECT_EQ(kProresRawDcCodebook[12], 118);
    EXPECT_EQ(kProresRawLevelCodebook[1], 529);
    EXPECT_EQ(kProresRawLevelCodebook[17], 563);
    EXPECT_EQ(kProresRawLevelCodebook[41], 580);
    EXPECT_EQ(kProresRawLevelCodebook[42], 853);
    EXPECT_EQ(kProresRawLevelCodebook[94], 358);
    EXPECT_EQ(kProresRawZeroRunCodebook[12], 546);
    EXPECT_EQ(kProresRawZeroRunCodebook[24], 34);
    EXPECT_EQ(kProresRawZeroRunCodebook[27], 68);
    EXPECT_EQ(kProresRawRunLengthCodebook[7], 1075);
    EXPECT_EQ(kProresRawRunLengthCodebook[14], 51);
    EXPECT_EQ(kProresRawScan[18], 33);
    EXPECT_EQ(kProresRawScan[63], 63);
}

// Round trip of the fixture's code writer and the decoder's reader over the distinct codebooks of
// all four tables, plus a few values listed by hand. Sorting first is needed because std::unique
// removes only adjacent duplicates.
TEST(ProresRawDec, EveryCodebookReadsItsValuesAndEscapes) {
    std::vector<std::uint32_t> cbs = {700, 100, 66, 49, 0};
    for (std::uint16_t cb : kProresRawDcCodebook) cbs.push_back(cb);
    for (std::uint16_t cb : kProresRawLevelCodebook) cbs.push_back(cb);
    for (std::uint16_t cb : kProresRawZeroRunCodebook) cbs.push_back(cb);
    for (std::uint16_t cb : kProresRawRunLengthCodebook) cbs.push_back(cb);
    std::sort(cbs.begin(), cbs.end());
    cbs.erase(std::unique(cbs.begin(), cbs.end()), cbs.end());
    for (std::uint32_t cb : cbs) {
        const std::uint32_t k = cb & 15, t = cb >> 8;
        // First value that needs the escape form. Codebook 700 is 0x2BC, so k = 12, t = 2 and the
        // threshold is 3 << 12 = 12288; codebook 0 gives 1. Bits 4 to 7 play no part here.
        const std::uint32_t threshold = (t + 1) << k;
        // Below the threshold, the first escapes and a large escape.
        std::vector<std::uint32_t> values = {
            0, 1, threshold - 1, threshold, threshold + 1, threshold + 77, threshold + 5000};
        BitWriter bw;
        for (std::uint32_t v : values) put_prores_codeword(bw, v, cb);
        const auto bytes = bw.take();
        ProresRawBitReader br;
        prores_raw_bit_reader_init(&br, bytes.data(), static_cast<std::int32_t>(bytes.size()));
        for (std::uint32_t v : values)
            EXPECT_EQ(prores_raw_read_codeword(&br, cb), v) << "cb " << cb;
        // The writer fills up the last byte, so up to 7 bits may remain. Eight or more would mean
        // the reader consumed fewer bits than were written.
        EXPECT_LT(prores_raw_bits_left(&br), 8);
    }
}

// The two bytes are 1010 0101 1100 0000, and the reads below split them as 1010, 01011, 1 and
// 000000. Each expectation depends on the position the previous read left.
TEST(ProresRawDec, BitReaderAtTheEnd) {
    const std::uint8_t data[2] = {0xA5, 0xC0};
    ProresRawBitReader br;
    prores_raw_bit_reader_init(&br, data, 2);
    EXPECT_EQ(prores_raw_read_bits(&br, 4), 0xAu);
    // Asking for 13 bits with 12 left must return 0 without moving, otherwise the next read would
    // not find 01011.
    EXPECT_EQ(prores_raw_read_bits(&br, 13), 0u);  // not enough: nothing consumed
    EXPECT_EQ(prores_raw_bits_left(&br), 12);
    EXPECT_EQ(prores_raw_read_bits(&br, 5), 0x0Bu);
    EXPECT_EQ(prores_raw_read_codeword(&br, 0), 0u);  // "1" with k = 0 is the value 0
    EXPECT_EQ(prores_raw_bits_left(&br), 6);
    // Zeros up to the end: a codeword cut short reads as 0 and stops there.
    EXPECT_EQ(prores_raw_read_codeword(&br, 0), 0u);
    EXPECT_EQ(prores_raw_bits_left(&br), 0);
    // With no bits left a codeword also reads as 0, so the value alone cannot tell a real zero
    // from the end of the data.
    EXPECT_EQ(prores_raw_read_codeword(&br, 700), 0u);
}

// Zero coefficients give 2048, the middle of the 12-bit range, because the transform adds the
// offset itself. It works in place and its results may lie outside 4..4091, which is why the
// comparison clamps them first.
TEST(ProresRawDec, InverseTransformWorkedValues) {
    std::int32_t blk[64] = {};
    prores_raw_inverse_transform(blk);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(blk[i], 2048);
    for (std::int32_t c : {-70000, -16384, -3, 0, 1, 2, 7, 100, 16376, 70000}) {
        std::fill(std::begin(blk), std::end(blk), 0);
        blk[0] = c;
        prores_raw_inverse_transform(blk);
        const std::uint16_t want = dc_only_value(c);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(std::clamp(blk[i], 4, 4091) * 16, want) << c;
    }
    // Extreme coefficients stay defined and inside the output range.
    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        ProresBlock b;
        // The generator's full 32-bit range is used, far beyond what a 12-bit picture produces.
        // The bounds below are the clamp limits times 16: 4 * 16 = 64 and 4091 * 16 = 65456.
        for (auto &v : b) v = static_cast<std::int32_t>(rng());
        const auto px = reference_block_samples(b);
        for (std::uint16_t p : px) {
            EXPECT_GE(p, 64);
            EXPECT_LE(p, 65456);
        }
        std::int32_t x[64];
        std::copy(b.begin(), b.end(), x);
        // The result is not compared, as no exact value is expected for such input; the call has
        // to complete without undefined arithmetic, which a sanitizer build would report.
        prores_raw_inverse_transform(x);
    }
}

TEST(ProresRawDec, DcOnlyFrame) {
    // The two ends reach the lower and upper clamp, giving 64 and 65456; the values between them
    // decode unclamped.
    for (std::int32_t dc : {-16384, -5000, 0, 1, 3000, 16376}) {
        const auto frame = uniform_prores_frame(512, 32, dc_block(dc));
        std::int32_t rc;
        const auto out = decode(frame, 512, 32, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_THAT(out, ::testing::Each(dc_only_value(dc))) << dc;
    }
}

TEST(ProresRawDec, SingleAcCoefficientLandsInItsBlockAndSite) {
    struct Case {
        int scan_pos, block, site, value;
    } cases[] = {{1, 0, 0, 50}, {2, 5, 1, -7}, {17, 15, 2, 1200}, {40, 9, 3, -1}, {63, 3, 0, 2047}};
    for (const Case &c : cases) {
        ProresHandFrame f;
        f.spec.width = 256;
        f.spec.height = 16;
        f.qtable.fill(1);
        std::array<std::vector<ProresBlock>, 4> tile;
        for (auto &s : tile) s.assign(16, dc_block(-1000));
        // The coefficient is placed through the scan table, which turns a position in coding order
        // into an index within the block. A quantiser table of ones keeps differences between
        // table entries out of the result.
        tile[c.site][c.block][kProresRawScan[c.scan_pos]] = c.value;
        f.blocks.push_back(tile);
        std::int32_t rc;
        const auto out = decode(f.build(), 256, 16, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(out, f.expected(0)) << "scan position " << c.scan_pos;
        // The coefficient changes its own block and nothing else.
        const std::uint16_t flat = dc_only_value(-1000);
        int changed_outside = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 256; ++x) {
                // A block covers 16 columns but owns every second sample in both directions. Block
                // 15 of site 2, for instance, owns the even columns from 240 to 254 on odd rows.
                const bool own = x / 16 == c.block && (y & 1) * 2 + (x & 1) == c.site;
                if (!own && out[y * 256 + x] != flat) ++changed_outside;
            }
        EXPECT_EQ(changed_outside, 0);
    }
}

// The tile layouts of the format: 256- and 128-column tiles, remainders split
// into several partial tiles, and a bottom tile row cut by the frame's edge.
TEST(ProresRawDec, TileLayoutsDecodeWholeFrames) {
    struct Case {
        const char *name;
        int width, height, version;
        std::size_t tiles_x;
    } cases[] = {
        {"256-column tiles", 512, 32, 1, 2},
        {"128-column tiles", 384, 16, 0, 3},
        {"one 8-block partial tile", 384, 16, 1, 2},
        {"partial tiles of 4, 2 and 1 blocks", 368, 16, 1, 4},
        {"128-column tiles with 2 + 1 blocks", 304, 32, 0, 4},
        {"bottom rows 1072-1079 of a 1080-line frame", 256, 1080, 1, 1},
        {"bottom tile of 6 rows", 288, 38, 1, 2},
    };
    // Version 1 uses 256-column tiles and version 0 uses 128. What remains of the width is split
    // into power-of-two tiles, largest first: 368 - 256 = 112 columns are 7 blocks, so 4 + 2 + 1
    // and four tiles in all; 304 at version 0 leaves 48 columns, so 2 + 1.
    for (const Case &c : cases) {
        ProresHandFrame f = random_prores_hand_frame(c.width, c.height, c.version, 7);
        // Both the fixture's tile layout and the decoder's are checked against the count, so that
        // a disagreement shows up here and not as a garbled picture.
        EXPECT_EQ(prores_test_tile_columns(c.width, f.spec.align).size(), c.tiles_x) << c.name;
        const auto cols = prores_raw_tile_columns(c.width, f.spec.align);
        ASSERT_EQ(cols.size(), c.tiles_x) << c.name;
        std::int32_t rc;
        // 0xDEAD has low bits set, so no sample of the form v * 16 can equal it. Finding it in the
        // output means a position was never written.
        const auto out = decode(f.build(), c.width, c.height, &rc, 0xDEAD);
        ASSERT_EQ(rc, 0) << c.name;
        EXPECT_EQ(out, f.expected(0xDEAD)) << c.name;
        EXPECT_THAT(out, ::testing::Each(::testing::Ne(0xDEAD))) << c.name;
    }
}

// 22 tiles of 256 columns end at 5632, and the 128 columns left make one tile of 8 blocks. An
// align of 4 stands for 1 << 4 = 16 blocks in a full tile.
TEST(ProresRawDec, FrameWidth5760HasA128ColumnLastTile) {
    const auto cols = prores_raw_tile_columns(5760, 4);
    ASSERT_EQ(cols.size(), 23u);
    EXPECT_EQ(cols.back().x0, 5632);
    EXPECT_EQ(cols.back().blocks, 8);
}

TEST(ProresRawDec, QuantisationMatrixAndScale) {
    ProresHandFrame f = random_prores_hand_frame(256, 16, 1, 11);
    std::array<std::uint8_t, 64> qm;
    // The entries cycle through 1, 3, 5, 2, 4, so neighbours differ and a matrix applied in the
    // wrong order changes the picture. The same matrix must be set in the spec and in qtable, or
    // the frame and the expected samples would disagree.
    for (int k = 0; k < 64; ++k) qm[k] = static_cast<std::uint8_t>(1 + (k * 7) % 5);
    f.spec.qmat = qm;
    f.qtable = qm;
    f.scale = 3;
    // Keep the dequantised DC inside the 12-bit range.
    for (auto &tile : f.blocks)
        for (auto &site : tile)
            for (auto &blk : site) blk[0] /= 4;
    std::int32_t rc;
    const auto out = decode(f.build(), 256, 16, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(out, f.expected(0));
}

// A component may end with an explicit zero run or simply with padding. Both spellings must give
// the same picture; comparing with the expected samples as well rules out that both are wrong in
// the same way.
TEST(ProresRawDec, PaddedComponentEndReadsLikeAZeroRunToTheEnd) {
    ProresHandFrame f = random_prores_hand_frame(368, 32, 1, 5);
    std::int32_t rc1, rc2;
    const auto a = decode(f.build(ComponentEnd::ZeroRunToEnd), 368, 32, &rc1);
    const auto b = decode(f.build(ComponentEnd::Padded), 368, 32, &rc2);
    ASSERT_EQ(rc1, 0);
    ASSERT_EQ(rc2, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, f.expected(0));
}

// An empty component is valid input: the frame still succeeds, and the caller's samples at that
// site survive. Callers who need defined values there must fill the buffer beforehand.
TEST(ProresRawDec, EmptyComponentLeavesItsSiteUntouched) {
    ProresHandFrame f = random_prores_hand_frame(256, 16, 1, 9);
    f.blocks[0][3].clear();  // site 3: no data
    std::int32_t rc;
    const auto out = decode(f.build(), 256, 16, &rc, 0x1234);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(out, f.expected(0x1234));
    // Row 1, column 1 is the first sample of site 3.
    EXPECT_EQ(out[1 * 256 + 1], 0x1234);
}

TEST(ProresRawDec, LongerTileHeaderIsSkipped) {
    ProresHandFrame f = random_prores_hand_frame(256, 16, 1, 4);
    ProresTestTile t;
    // This scale has to match the one f.expected applies, because the tile is put together here
    // and not by f.build().
    t.scale = 2;
    t.header_len = 16;
    for (int s = 0; s < 4; ++s) t.site[s] = code_prores_component(f.blocks[0][s]);
    f.spec.tiles = {build_prores_tile(t)};
    std::int32_t rc;
    const auto out = decode(build_prores_frame(f.spec), 256, 16, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(out, f.expected(0));
}

TEST(ProresRawDec, MalformedFramesFailWithAMessage) {
    const auto good = uniform_prores_frame(512, 32, dc_block(100));
    // 512 x 32 holds two 256-column tiles in each of two rows of 16 lines.
    const int tiles = 4;
    // Bytes 8 and 9 hold the header length, big-endian and counted from byte 8. The tile table
    // starts right after it with two bytes per tile. In the edits below, byte 11 is the version;
    // in byte 79, bit 0 announces a matrix and bits 1 to 3 hold the alignment, so 14 is the mask
    // that clears it.
    auto header_end = [&](const std::vector<std::uint8_t> &f) { return 8 + (f[8] << 8 | f[9]); };
    struct Case {
        const char *name;
        std::function<void(std::vector<std::uint8_t> &)> edit;
        const char *message;  // null: fails without a message
    } cases[] = {
        {"95 bytes", [](auto &f) { f.resize(95); }, nullptr},
        {"wrong tag", [](auto &f) { f[4] = 'x'; }, "prores_raw_dec: not a prrf frame"},
        {"version 2", [](auto &f) { f[11] = 2; }, "unsupported frame version 2"},
        {"alignment 3 with 256-column tiles", [](auto &f) { f[79] = (f[79] & ~14) | (3 << 1); },
         "tile alignment 3"},
        {"header shorter than its flags", [](auto &f) { f[9] = 60; }, "too short"},
        {"matrix announced past the header", [](auto &f) { f[79] |= 1; }, "too short"},
        {"tile table past the end",
         [&](auto &f) { f.resize(static_cast<std::size_t>(header_end(f)) + 6, 0); },
         "frame too small for tile table (4 tiles"},
        {"tile 2 overflows",
         [&](auto &f) {
             // Each table entry takes two bytes, so tile 2 is at offset 4. A high byte of 0x7F
             // makes its size at least 32512, far more than this small frame holds.
             const int at = header_end(f) + 2 * 2;
             f[at] = 0x7F;
         },
         "prores_raw_dec: tile 2 overflows frame"},
        {"tile shorter than its header",
         [&](auto &f) {
             // Tile 0 shrinks to 5 bytes; tile 1 takes the rest of its bytes.
             const int at = header_end(f);
             // The sum of both sizes is kept, so tiles 2 and 3 stay in place and the table still
             // fits the frame. That lets the frame-level size checks pass and moves the failure
             // into the decoding of the tiles.
             const int s0 = f[at] << 8 | f[at + 1], s1 = f[at + 2] << 8 | f[at + 3];
             f[at] = 0;
             f[at + 1] = 5;
             f[at + 2] = static_cast<std::uint8_t>((s0 + s1 - 5) >> 8);
             f[at + 3] = static_cast<std::uint8_t>(s0 + s1 - 5);
         },
         "parallel tile decode failed"},
        {"component sizes exceed the tile",
         [&](auto &f) {
             const int first_tile = header_end(f) + 2 * tiles;
             f[first_tile + 2] = 0xFF;
         },
         "parallel tile decode failed"},
    };
    for (const Case &c : cases) {
        // Each edit starts from a fresh copy, so damage does not add up from case to case.
        auto f = good;
        c.edit(f);
        LogCapture captured;
        std::int32_t rc;
        decode(f, 512, 32, &rc);
        const std::string err = captured.take();
        EXPECT_EQ(rc, -1) << c.name;
        if (c.message)
            EXPECT_THAT(err, ::testing::HasSubstr(c.message)) << c.name;
        else
            EXPECT_EQ(err, "") << c.name;
    }
}

// Every truncation of a valid frame fails (and says why once it holds a
// header); corruptions decode
// or fail with a reason, and neither writes outside the frame (a guard band
// after it is checked here; the sanitizer build checks every read as well).
TEST(ProresRawDec, TruncatedAndCorruptFramesStayInBounds) {
    // 304 x 20 at version 0 gives full, 2-block and 1-block tiles plus a bottom row of 4 lines, so
    // partial tiles are exercised on both edges next to the guard band.
    constexpr int w = 304, h = 20;
    static constexpr std::size_t guard = 4096;
    static constexpr std::uint16_t kGuard = 0xA5C3;
    ProresHandFrame f = random_prores_hand_frame(w, h, 0, 21);
    const auto good = f.build();
    auto run = [&](const std::vector<std::uint8_t> &frame, std::string *log) {
        std::vector<std::uint16_t> out(static_cast<std::size_t>(w) * h + guard, kGuard);
        LogCapture captured;
        const std::int32_t rc = prores_raw_decode_frame(
            frame.data(), static_cast<std::int32_t>(frame.size()), out.data(), w, h);
        *log = captured.take();
        const bool guard_kept = std::all_of(out.end() - static_cast<std::ptrdiff_t>(guard),
                                            out.end(), [](std::uint16_t v) { return v == kGuard; });
        EXPECT_TRUE(guard_kept) << "wrote past the frame";
        return rc;
    };
    std::string log;
    for (std::size_t n = 0; n < good.size(); n += 3) {
        const std::vector<std::uint8_t> cut(good.begin(),
                                            good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(run(cut, &log), -1) << n << " of " << good.size() << " bytes";
        // Shorter than a frame header is the container's to report.
        if (n >= static_cast<std::size_t>(kProresRawMinFrameSize)) {
            EXPECT_NE(log, "") << n << " of " << good.size() << " bytes";
        }
    }
    EXPECT_EQ(run(good, &log), 0);
    std::mt19937 rng(1);
    int failed = 0;
    for (int trial = 0; trial < 300; ++trial) {
        auto bad = good;
        const int flips = 1 + static_cast<int>(rng() % 8);
        // The XOR value is 1 to 255, so a flip always changes its byte, though two flips on one
        // byte can cancel out. Starting at 96 spares the tag, version and flag bytes, which
        // MalformedFramesFailWithAMessage covers.
        for (int i = 0; i < flips; ++i)
            bad[96 + rng() % (bad.size() - 96)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        const std::int32_t rc = run(bad, &log);
        ASSERT_TRUE(rc == 0 || rc == -1) << "trial " << trial << ": " << rc;
        if (rc == -1) {
            ++failed;
            EXPECT_NE(log, "") << "trial " << trial;
        }
    }
    EXPECT_GT(failed, 0) << "no corruption was noticed";
}

// A coder counts its runs in the positions a component has left, so a run
// past the last position only comes from damaged bits: the frame fails. Runs
// that end exactly on the last position decode.
TEST(ProresRawDec, CoefficientRunsPastTheBlocksFailTheFrame) {
    // 1024 positions less 16 DC values leave 1008 for AC codes. A zero-run code of v stands for v
    // + 1 zeros, so 1007 ends exactly on the last position and 1008 goes one past it. A level run
    // is coded as its plain count, so 1009 is already one too many.
    const int n = 16, total = 64 * n;  // 256-column tiles: 16 blocks a site
    // DC-only blocks of value 0, then the AC codewords given.
    auto component = [&](std::vector<std::pair<std::uint32_t, std::uint32_t>> ac) {
        BitWriter bw;
        put_prores_codeword(bw, 0, kProresRawFirstDcCodebook);
        put_prores_codeword(bw, 0, kProresRawSecondDcCodebook);
        // The first two DC codes have codebooks of their own; from block 2 on, a component of zero
        // values uses entry 0 of the table.
        for (int b = 2; b < n; ++b) put_prores_codeword(bw, 0, kProresRawDcCodebook[0]);
        for (auto [value, cb] : ac) put_prores_codeword(bw, value, cb);
        return bw.take();
    };
    struct Case {
        const char *name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ac;
        std::int32_t rc;
    } cases[] = {
        {"zero run to the last position",
         {{0, kProresRawFirstRunCodebook}, {total - n - 1, kProresRawFirstZeroCodebook}},
         0},
        {"zero run one past it",
         {{0, kProresRawFirstRunCodebook}, {total - n, kProresRawFirstZeroCodebook}},
         -1},
        {"zero run far past it",
         {{0, kProresRawFirstRunCodebook}, {5 * total, kProresRawFirstZeroCodebook}},
         -1},
        {"level run one past it", {{total - n + 1, kProresRawFirstRunCodebook}}, -1},
    };
    const ProresHandFrame f = random_prores_hand_frame(256, 16, 1, 5);
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(decode_with_site1(f, component(c.ac), &err), c.rc) << c.name;
        if (c.rc != 0) {
            EXPECT_THAT(err, ::testing::HasSubstr("reach past")) << c.name;
        }
    }
}

// What a coder writes is fixed: whole codes, and nothing after the code that
// reaches a component's last position. Bits that break either fail the frame.
TEST(ProresRawDec, CodesCutOrLeftOverFailTheFrame) {
    const int n = 16, total = 64 * n;
    const ProresHandFrame f = random_prores_hand_frame(256, 16, 1, 5);
    // DC-only blocks, then a zero run to the last position; after the byte
    // boundary, the `extra` bits.
    auto component = [&](const std::vector<std::pair<std::uint32_t, int>> &extra) {
        BitWriter bw;
        put_prores_codeword(bw, 0, kProresRawFirstDcCodebook);
        put_prores_codeword(bw, 0, kProresRawSecondDcCodebook);
        for (int b = 2; b < n; ++b) put_prores_codeword(bw, 0, kProresRawDcCodebook[0]);
        // A level run of 0 must come first, since the AC codes open with a level run. The zero run
        // of 1007 then covers the remaining 1008 positions.
        put_prores_codeword(bw, 0, kProresRawFirstRunCodebook);
        put_prores_codeword(bw, total - n - 1, kProresRawFirstZeroCodebook);
        // Aligning first puts the extra bits in whole bytes of their own, separate from the
        // padding of the last code. All zeros or all ones there are accepted as filler; the mixed
        // pattern 0x5A5A is not.
        bw.align();
        for (auto [v, bits] : extra) bw.put(v, bits);
        return bw.take();
    };
    // The first DC code (a 1 bit and 12 plain bits) cut after its first byte.
    auto cut_dc = [] {
        BitWriter bw;
        put_prores_codeword(bw, 0, kProresRawFirstDcCodebook);
        auto bytes = bw.take();
        // Eight of the 13 bits remain. The bit reader returns 0 for such a code, which is also a
        // legal value, so the component decoder has to notice the cut itself.
        bytes.resize(1);
        return bytes;
    };
    struct Case {
        const char *name;
        std::vector<std::uint8_t> site1;
        const char *message;  // null: decodes
    } cases[] = {
        {"zero bytes after the last position", component({{0, 16}}), nullptr},
        {"0xFF bytes after the last position", component({{0xFFFF, 16}}), nullptr},
        {"coded bytes after the last position", component({{0x5A5A, 16}}), "left over"},
        {"a code cut by the end", cut_dc(), "cut by the component's end"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(decode_with_site1(f, c.site1, &err), c.message ? -1 : 0) << c.name << ": " << err;
        if (c.message) {
            EXPECT_THAT(err, ::testing::HasSubstr(c.message)) << c.name;
        }
    }
}

// Frames of the sample clip with 256 bytes inverted in the middle of each:
// every one fails; the untouched frames decode.
TEST(ProresRawDec, SampleClipFramesWithAFlippedStretchFail) {
    const SceneParams p = sample_clip_params();
    const int w = p.width, h = p.height;
    std::vector<std::uint8_t> buf(prores_raw_max_frame_size(w, h));
    std::vector<std::uint16_t> noisy;
    for (int t : {3, 6, 9}) {
        make_scene_frame(p, t, nullptr, &noisy);
        // The buffer is sized for the largest possible frame and reused; the return value is the
        // number of bytes used, and just that part is copied into frame.
        const std::int64_t size =
            prores_raw_encode_frame(noisy.data(), w, h, buf.data(), buf.size());
        ASSERT_GT(size, 0);
        std::vector<std::uint8_t> frame(buf.begin(), buf.begin() + size);
        std::int32_t rc;
        // The intact frame is decoded first, so that the later failure can be put down to the
        // inverted bytes alone.
        decode(frame, w, h, &rc);
        ASSERT_EQ(rc, 0);
        // Inverting from the midpoint hits coded tile data and not the header. The loop needs a
        // frame of at least 512 bytes to stay inside it.
        for (std::size_t i = frame.size() / 2; i < frame.size() / 2 + 256; ++i) frame[i] ^= 0xFF;
        LogCapture captured;
        decode(frame, w, h, &rc);
        captured.take();
        EXPECT_EQ(rc, -1) << "frame " << t;
    }
}
