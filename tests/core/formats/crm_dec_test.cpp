/*
 * Tests the CRM decoder by encoding small synthetic frames with the test encoder, decoding them
 * and comparing the samples or the return code. Most tests describe a frame with a CrmFrameSpec,
 * turn it and a set of planes into header and bytes with build_crm_frame, and pass both to
 * decode(), which runs a fresh decoder from allocation to release. The good-frame tests compare
 * against the encoder's own reconstruction or against values worked out by hand. The damage tests
 * patch copies of a good frame and check the code and, for the targeted cases, the logged message.
 * Two tests skip frames altogether and call the inverse row transform directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "core/formats/crm/crm_dec.h"
#include "core/formats/io/byte_io.h"
#include "tests/fixtures/crm_encoder.h"
#include "tests/fixtures/log_capture.h"

using namespace testkit;

namespace {

// The header gives the size of one plane. Four planes interleave into 2 x 2 cells, so the frame
// has twice the plane's width and height: planes of 24 x 22 make a frame of 48 x 44. A single
// plane is the frame itself.
std::uint32_t frame_width(const Cmp1Header &h) {
    return h.width * (h.planes == 4 ? 2 : 1);
}
std::uint32_t frame_height(const Cmp1Header &h) {
    return h.height * (h.planes == 4 ? 2 : 1);
}

// Decodes one frame with a decoder of its own, so no state passes from one call to the next. The
// header must outlive the call, since init gets a pointer to it. pad widens each output row beyond
// the frame, counted in samples and not in bytes.
std::int32_t decode(const Cmp1Header &h, const std::vector<std::uint8_t> &bytes,
                    std::vector<std::uint16_t> *out, std::uint32_t pad = 0) {
    const std::uint32_t pitch = frame_width(h) + pad;
    // The buffer is refilled on each call, so samples the decoder leaves untouched read 0xBEEF
    // instead of values from an earlier decode into the same vector.
    out->assign(std::size_t{pitch} * frame_height(h), 0xBEEF);
    CrmDecoder *d = crm_decoder_alloc();
    crm_decoder_init(d, &h);
    const std::int32_t rc =
        crm_decode_frame(d, bytes.data(), static_cast<std::int64_t>(bytes.size()), out->data(),
                         static_cast<std::int32_t>(pitch));
    crm_decoder_free(d);
    return rc;
}

// Gives one count instead of a failure per sample. Only the common length is compared, and a
// difference in size adds one, so zero means equal content and equal size.
std::size_t mismatches(const std::vector<std::uint16_t> &a, const std::vector<std::uint16_t> &b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
    return n + (a.size() != b.size());
}

// Starts from the default spec and lets the callback change it, so a table entry names only the
// fields in which it differs.
CrmFrameSpec spec_with(const std::function<void(CrmFrameSpec &)> &mod) {
    CrmFrameSpec s;
    mod(s);
    return s;
}

}  // namespace

TEST(CrmDecode, InverseHorizontalHandExample) {
    const std::int32_t low[] = {10, 20}, high[] = {2, -2};
    std::int32_t out[4];
    // The even samples come first: 10 - ((2 + 2 + 2) >> 2) = 9, with the first high coefficient
    // mirrored at the left edge, and 20 - ((2 - 2 + 2) >> 2) = 20. The odd ones add the mean of
    // their neighbours: 2 + ((9 + 20) >> 1) = 16, and -2 + 20 = 18 with the last even sample
    // mirrored.
    crm_inverse_horizontal(out, low, high, 4, 0);
    EXPECT_EQ(std::vector<std::int32_t>(out, out + 4), (std::vector<std::int32_t>{9, 16, 20, 18}));
}

// A tile's row against the whole row it is cut from: the tile's low and
// high coefficients, with one high coefficient from the left neighbour and
// the overlap into the right one, give back exactly the tile's samples.
TEST(CrmDecode, InverseHorizontalAgainstTheWholeRow) {
    std::mt19937 rng(5);
    // An odd and an even length, because the row then ends on a low or on a high coefficient and
    // the right edge is mirrored differently.
    for (int n : {37, 40}) {
        std::vector<std::int64_t> x(static_cast<std::size_t>(n)), lo, hi;
        // The cast comes before the subtraction, as rng() is unsigned and would wrap. The samples
        // run from -2000 to 2000.
        for (auto &v : x) v = static_cast<std::int64_t>(rng() % 4001) - 2000;
        crm_forward_53(x, lo, hi);
        struct Cut {
            int start, width;
        } cuts[] = {{0, n}, {0, 16}, {8, 16}, {16, 15}, {24, n - 24}, {8, 3}, {0, 2}};
        // Each cut starts at an even sample, so start / 2 is the index of its first low
        // coefficient and of the high one that pairs with it.
        for (const Cut &c : cuts) {
            // A side has a neighbour only if the cut stops short of the row's end there. Without
            // the flag the transform has to mirror at that side, as it does at the edge of the
            // whole row.
            const bool left = c.start > 0, right = c.start + c.width < n;
            const std::uint8_t flags = (left ? CRM_TILE_LEFT : 0) | (right ? CRM_TILE_RIGHT : 0);
            // The overlap of one level: one more of each for even widths, a high one for odd.
            const int extra_low = right && c.width % 2 == 0 ? 1 : 0, extra_high = right ? 1 : 0;
            std::vector<std::int32_t> l, h, out(static_cast<std::size_t>(c.width) + 4);
            // Cut 8+16 takes lows 4 to 12 and highs 3 to 12. Its last sample, 23, lies between
            // samples 22 and 24, and rebuilding 24 takes low 12 and high 12. Cut 8+3 ends on the
            // even sample 10, which needs high 5 but no further low, so it takes lows 4 and 5 and
            // highs 3 to 5.
            for (int i = c.start / 2; i < c.start / 2 + (c.width + 1) / 2 + extra_low; ++i)
                l.push_back(static_cast<std::int32_t>(lo[i]));
            // left counts as 1 here, so the list begins with the neighbour's last high coefficient
            // exactly when CRM_TILE_LEFT is set.
            for (int i = c.start / 2 - left; i < c.start / 2 + c.width / 2 + extra_high; ++i)
                h.push_back(static_cast<std::int32_t>(hi[i]));
            // Zeros follow the real coefficients, so a transform that used one entry too many
            // would usually give a wrong sample here and fail the comparison.
            l.resize(l.size() + 2, 0);
            h.resize(h.size() + 2, 0);
            crm_inverse_horizontal(out.data(), l.data(), h.data(),
                                   static_cast<std::uint32_t>(c.width), flags);
            for (int i = 0; i < c.width; ++i)
                ASSERT_EQ(out[static_cast<std::size_t>(i)],
                          x[static_cast<std::size_t>(c.start + i)])
                    << "row " << n << " cut " << c.start << "+" << c.width << " at " << i;
        }
    }
}

// Frames built by the test encoder from the whole-plane transform decode to
// that transform's reconstruction: several tiles, up to 3 levels, quantisers,
// per-line quantiser updates, q-maps, raw-sample planes and padding.
TEST(CrmDecode, RoundTrips) {
    struct Case {
        const char *name;
        CrmFrameSpec spec;
    } cases[] = {
        {"3 levels, 3 x 2 tiles, lossless", CrmFrameSpec{}},
        {"uniform quantiser", spec_with([](CrmFrameSpec &s) { s.q = 16; })},
        {"quantiser updates, trailing bytes", spec_with([](CrmFrameSpec &s) {
             s.q = 10, s.q_adaptive = true, s.levels = 2, s.trailing = 2;
         })},
        {"q-map, 3 levels",
         spec_with([](CrmFrameSpec &s) { s.qmap = true, s.version = 0x200, s.q = 16; })},
        {"q-map, 2 levels", spec_with([](CrmFrameSpec &s) {
             s.qmap = true, s.version = 0x200, s.q = 16, s.levels = 2;
         })},
        {"q-map, 1 level", spec_with([](CrmFrameSpec &s) {
             s.qmap = true, s.version = 0x200, s.q = 16, s.levels = 1;
         })},
        {"raw samples in band 0",
         spec_with([](CrmFrameSpec &s) { s.sample_mode = true, s.levels = 1; })},
        {"no levels, coefficients", spec_with([](CrmFrameSpec &s) { s.levels = 0, s.planes = 1; })},
        {"no levels, raw samples",
         spec_with([](CrmFrameSpec &s) { s.levels = 0, s.sample_mode = true; })},
        {"rounding 1", spec_with([](CrmFrameSpec &s) {
             s.levels = 0, s.sample_mode = true, s.rounding_code = 1;
         })},
        {"rounding 2", spec_with([](CrmFrameSpec &s) {
             s.levels = 0, s.sample_mode = true, s.rounding_code = 2;
         })},
        {"rounding 4", spec_with([](CrmFrameSpec &s) {
             s.levels = 0, s.sample_mode = true, s.rounding_code = 3;
         })},
        {"one plane, 14 bits", spec_with([](CrmFrameSpec &s) { s.planes = 1, s.bits = 14; })},
        {"16 bits", spec_with([](CrmFrameSpec &s) { s.bits = 16; })},
        {"150 wide in 64-wide tiles", spec_with([](CrmFrameSpec &s) {
             // 150 splits into tiles of 64, 64 and 22, so the last one is narrower than the rest.
             s.plane_width = 150, s.tile_width = 64, s.plane_height = 40, s.tile_height = 0;
         })},
        {"odd last tiles", spec_with([](CrmFrameSpec &s) {
             // 151 leaves a last tile 23 wide and 71 leaves one 23 high, so the corner tile is odd
             // in both directions.
             s.plane_width = 151, s.tile_width = 64, s.plane_height = 71, s.tile_height = 24;
         })},
        {"bands without data", spec_with([](CrmFrameSpec &s) { s.empty_zero_bands = true; })},
        {"colour differences",
         spec_with([](CrmFrameSpec &s) { s.encoding = 3, s.bits = 10, s.color_bits = 12; })},
    };
    for (const Case &c : cases) {
        auto planes = crm_test_planes(c.spec, 7);
        // A constant plane has no differences between neighbours, so its high-pass coefficients
        // are all zero and those bands can go without data. The other planes keep their test
        // content.
        if (c.spec.empty_zero_bands) std::fill(planes[1].begin(), planes[1].end(), 300);
        const CrmFrame f = build_crm_frame(c.spec, planes);
        // Checks the encoder rather than the decoder: without loss, its reconstruction must equal
        // the input. Other quantisers and roundings may change the samples, so those cases compare
        // only with f.planes, by way of crm_expected_bayer.
        if (c.spec.q == 4 && !c.spec.q_adaptive && !c.spec.qmap && c.spec.rounding_code == 0) {
            EXPECT_EQ(f.planes, planes) << c.name << ": step 1 is lossless";
        }
        std::vector<std::uint16_t> out;
        ASSERT_EQ(decode(f.header, f.bytes, &out), 0) << c.name;
        EXPECT_EQ(mismatches(out, crm_expected_bayer(f)), 0u) << c.name;
    }
}

// The planes are R, G1, G2, B; the layout puts them in the 2 x 2 cell.
TEST(CrmDecode, BayerLayouts) {
    // Indexed by layout, then plane, and holds the row and the column within the cell. In layout 1
    // plane 0 sits at row 0, column 1.
    const int place[4][4][2] = {{{0, 0}, {0, 1}, {1, 0}, {1, 1}},
                                {{0, 1}, {0, 0}, {1, 1}, {1, 0}},
                                {{1, 0}, {1, 1}, {0, 0}, {0, 1}},
                                {{1, 1}, {1, 0}, {0, 1}, {0, 0}}};
    for (std::uint32_t layout = 0; layout < 4; ++layout) {
        CrmFrameSpec s;
        s.levels = 0;
        s.plane_width = 24;
        s.plane_height = 22;
        s.tile_width = s.tile_height = 0;
        s.cfa_layout = layout;
        std::vector<std::vector<std::int32_t>> planes;
        // Samples are signed around the middle of the range, so the decoder adds 2048 back and the
        // planes come out as 100, 200, 300 and 400 before scaling. The values differ, so swapped
        // planes show up.
        for (int k = 0; k < 4; ++k) planes.emplace_back(24 * 22, 100 * (k + 1) - 2048);
        const CrmFrame f = build_crm_frame(s, planes);
        std::vector<std::uint16_t> out;
        ASSERT_EQ(decode(f.header, f.bytes, &out), 0);
        for (int k = 0; k < 4; ++k) {
            for (int cell = 0; cell < 3; ++cell) {
                // 48 is the frame width, and the three cells lie on the diagonal. Layout 1, plane
                // 0, cell 1 gives (2 + 0) * 48 + 2 + 1 = 99, which must hold 100 << 4 = 1600.
                const std::size_t at = std::size_t(2 * cell + place[layout][k][0]) * 48 + 2 * cell +
                                       place[layout][k][1];
                EXPECT_EQ(out[at], (100 * (k + 1)) << 4) << "layout " << layout << " plane " << k;
            }
        }
    }
}

// Colour differences convert at colour_bits and scale from colour_bits to
// 16 bits, not from the planes' bit depth.
TEST(CrmDecode, ColourDifferencesScaleFromTheirOwnDepth) {
    CrmFrameSpec s;
    s.levels = 0;
    s.plane_width = 24;
    s.plane_height = 22;
    s.tile_width = s.tile_height = 0;
    s.encoding = 3;
    s.bits = 10;
    s.color_bits = 12;
    const std::int32_t value[4] = {100, -20, 6, 40};  // luma, blue diff, green diff, red diff
    std::vector<std::vector<std::int32_t>> planes;
    for (int k = 0; k < 4; ++k) planes.emplace_back(24 * 22, value[k]);
    const CrmFrame f = build_crm_frame(s, planes);
    std::vector<std::uint16_t> out;
    ASSERT_EQ(decode(f.header, f.bytes, &out), 0);
    // base = 2^11 * 1024 + 1024 * 100 = 2199552
    // R = (base + 1510 * 40 + 512) >> 10 = 2207; B = (base - 1927 * 20 + 512) >> 10 = 2110
    // g = 2 * ((base + 168 * 20 - 585 * 40 + 512) >> 10) = 4256; G1 = (g + 6 + 1) >> 1, G2 = (g - 6
    // + 1) >> 1
    EXPECT_EQ(out[0], 2207 << 4);
    // G1 = (4256 + 6 + 1) >> 1 = 2131 and G2 = (4256 - 6 + 1) >> 1 = 2125. The shift of 4 takes 12
    // bits to 16; scaling from the planes' 10 bits would shift by 6.
    EXPECT_EQ(out[1], 2131 << 4);
    EXPECT_EQ(out[48], 2125 << 4);
    EXPECT_EQ(out[49], 2110 << 4);
}

TEST(CrmDecode, SamplesReachTheSixteenBitRange) {
    for (std::uint32_t planes : {1u, 4u}) {
        CrmFrameSpec s;
        s.levels = 0;
        s.planes = planes;
        s.plane_width = 24;
        s.plane_height = 22;
        s.tile_width = s.tile_height = 0;
        s.bits = planes == 1 ? 12 : 16;
        // The largest signed sample at this depth. At 12 bits 2047 + 2048 = 4095 and 4095 << 4 =
        // 65520, so the shift leaves the low four bits zero; at 16 bits 32767 + 32768 = 65535 with
        // no shift.
        const std::int32_t top = (1 << (s.bits - 1)) - 1;
        std::vector<std::vector<std::int32_t>> in(planes, std::vector<std::int32_t>(24 * 22, top));
        in[0][1] = top + 5000;  // clamped
        in[0][2] = -(1 << (s.bits - 1)) - 9;
        const CrmFrame f = build_crm_frame(s, in);
        std::vector<std::uint16_t> out;
        ASSERT_EQ(decode(f.header, f.bytes, &out), 0);
        // Neighbouring samples of plane 0 are adjacent in a one-plane frame and two columns apart
        // in a four-plane one.
        const std::uint32_t step = planes == 1 ? 1 : 2;
        EXPECT_EQ(out[0], planes == 1 ? 65520 : 65535) << planes;
        EXPECT_EQ(out[step], out[0]) << planes;
        EXPECT_EQ(out[2 * step], 0) << planes;
    }
}

TEST(CrmDecode, RowsFollowTheOutputPitch) {
    CrmFrameSpec s;
    s.plane_width = 40;
    s.tile_width = 0;
    s.plane_height = 24;
    s.tile_height = 0;
    const CrmFrame f = build_crm_frame(s, crm_test_planes(s, 2));
    std::vector<std::uint16_t> out;
    ASSERT_EQ(decode(f.header, f.bytes, &out, 6), 0);
    const auto expect = crm_expected_bayer(f);
    // Rows start 86 samples apart, 80 of image and 6 of padding, while the expected frame is
    // packed at 80. The first padding sample must still hold the fill value, which shows that a
    // row does not spill over its end.
    for (std::uint32_t y = 0; y < 48; ++y) {
        for (std::uint32_t x = 0; x < 80; ++x) ASSERT_EQ(out[y * 86 + x], expect[y * 80 + x]);
        EXPECT_EQ(out[y * 86 + 80], 0xBEEF);
    }
}

TEST(CrmDecode, DecoderRecord) {
    const CrmFrame f = build_crm_frame(CrmFrameSpec{}, crm_test_planes(CrmFrameSpec{}, 1));
    std::vector<std::uint16_t> out(176 * 128);
    EXPECT_EQ(crm_decode_frame(nullptr, f.bytes.data(), 10, out.data(), 176), -1);
    CrmDecoder *d = crm_decoder_alloc();
    ASSERT_NE(d, nullptr);
    // A decoder that has been allocated but not initialised must refuse a frame with -1, even when
    // the data and the buffer are good.
    EXPECT_EQ(d->ready, 0u);
    EXPECT_EQ(crm_decode_frame(d, f.bytes.data(), static_cast<std::int64_t>(f.bytes.size()),
                               out.data(), 176),
              -1);
    EXPECT_EQ(crm_decoder_init(nullptr, &f.header), -1);
    ASSERT_EQ(crm_decoder_init(d, &f.header), 0);
    // The frame is 176 samples wide, so a pitch of 175 would make rows overlap and is refused.
    EXPECT_EQ(crm_decode_frame(d, f.bytes.data(), static_cast<std::int64_t>(f.bytes.size()),
                               out.data(), 175),
              -1);
    // A failed frame keeps its buffers until the next one, which succeeds.
    LogCapture captured;
    EXPECT_EQ(crm_decode_frame(d, f.bytes.data(), static_cast<std::int64_t>(f.bytes.size()) - 40,
                               out.data(), 176),
              -4);
    EXPECT_NE(captured.take().find("crm_dec: "), std::string::npos);
    EXPECT_EQ(crm_decode_frame(d, f.bytes.data(), static_cast<std::int64_t>(f.bytes.size()),
                               out.data(), 176),
              0);
    // Success releases the tiles, unlike the failed call before it. The free functions must also
    // accept null.
    EXPECT_TRUE(d->frame.tiles.empty());
    crm_decoder_free(d);
    crm_decoder_free(nullptr);
    crm_decoder_free_buffers(nullptr);

    Cmp1Header h = f.header;
    h.encoding = 1;
    const char *why = nullptr;
    EXPECT_EQ(crm_check_header(&h, &why), -1);
    EXPECT_NE(std::string(why).find("signed"), std::string::npos);
    EXPECT_EQ(crm_check_header(&f.header, &why), 0);
}

// Damaged frames end with -1 (values the decoder refuses) or -4 (malformed
// or short data), never with a read outside the frame.
TEST(CrmDecode, CorruptFrames) {
    const CrmFrame f = build_crm_frame(CrmFrameSpec{}, crm_test_planes(CrmFrameSpec{}, 1));
    // Offsets of the first tile, plane and band headers.
    struct Case {
        const char *name;
        // Gets private copies of the bytes and the header, so damage from one case does not reach
        // the next. In the quantiser case, the low three bits of b[32] and the high five of b[33]
        // are all set, which gives 255; the three bits below them hold the padding count.
        std::function<void(std::vector<std::uint8_t> &, Cmp1Header &)> mod;
        std::int32_t code;
    } cases[] = {
        {"tile index", [](auto &b, auto &) { b[9] = 1; }, -4},
        {"0x4000 with an 8-byte tile header", [](auto &b, auto &) { b[10] = 0x40; }, -4},
        {"tile marker", [](auto &b, auto &) { b[1] = 0x05; }, -4},
        {"plane index", [](auto &b, auto &) { b[20] = 0x10; }, -4},
        {"rounding with levels", [](auto &b, auto &) { b[20] |= 0x0A; }, -4},
        {"band index", [](auto &b, auto &) { b[32] = 0x10 | (b[32] & 15); }, -4},
        {"band past the frame", [](auto &b, auto &) { be_store_u32(&b[28], 0x7fffffff); }, -4},
        {"tile past the frame", [](auto &b, auto &) { be_store_u32(&b[4], 0xfffffff0u); }, -4},
        {"padding longer than the band", [](auto &b, auto &) { b[33] |= 7; }, -4},
        {"quantiser out of range", [](auto &b, auto &) { b[32] |= 7, b[33] |= 0xF8; }, -1},
        {"frame cut short", [](auto &b, auto &) { b.resize(b.size() - 100); }, -4},
        {"header area larger than the frame",
         [](auto &b, auto &h) { b.resize(h.frame_header_size - 1); }, -1},
        {"header area too small", [](auto &, auto &h) { h.frame_header_size = 60; }, -4},
        {"band headers cut", [](auto &, auto &h) { h.frame_header_size -= 10; }, -4},
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> bytes = f.bytes;
        Cmp1Header h = f.header;
        c.mod(bytes, h);
        std::vector<std::uint16_t> out;
        LogCapture captured;
        EXPECT_EQ(decode(h, bytes, &out), c.code) << c.name;
        EXPECT_NE(captured.take().find("crm_dec: "), std::string::npos) << c.name;
    }

    // Q-maps: one without wavelet levels; one whose quantisers fall below 0.
    CrmFrameSpec qs;
    qs.qmap = true;
    qs.version = 0x200;
    qs.q = 16;
    const CrmFrame q = build_crm_frame(qs, crm_test_planes(qs, 1));
    std::vector<std::uint8_t> bytes = q.bytes;
    // The q-map's data comes first after the header area, so this patch leaves every header intact
    // and the refusal has to come from the decoded values. That is why -1 is expected here and not
    // -4.
    const std::size_t qmap_at = q.header.frame_header_size;
    bytes[qmap_at] = 0, bytes[qmap_at + 1] = 0, bytes[qmap_at + 2] = 1, bytes[qmap_at + 3] = 0xFF;
    std::vector<std::uint16_t> out;
    LogCapture captured;
    EXPECT_EQ(decode(q.header, bytes, &out), -1);
    Cmp1Header flat = q.header;
    flat.levels = 0;
    flat.frame_header_size = 1 << 20;
    EXPECT_NE(decode(flat, q.bytes, &out), 0);
    captured.take();

    // Random damage anywhere: any outcome but a crash or a stray read.
    std::mt19937 rng(11);
    const CrmFrameSpec specs[] = {
        CrmFrameSpec{}, qs,
        spec_with([](CrmFrameSpec &s) { s.levels = 0, s.sample_mode = true, s.rounding_code = 2; }),
        spec_with([](CrmFrameSpec &s) { s.q_adaptive = true, s.q = 10; })};
    captured.take();
    for (const CrmFrameSpec &s : specs) {
        const CrmFrame g = build_crm_frame(s, crm_test_planes(s, 3));
        for (int trial = 0; trial < 60; ++trial) {
            std::vector<std::uint8_t> b = g.bytes;
            const int flips = 1 + static_cast<int>(rng() % 8);
            // Two flips can hit the same bit and cancel out, and a flip in the coefficient data
            // may still decode, so 0 is an accepted result below.
            for (int i = 0; i < flips; ++i)
                b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            // Cuts every fifth trial to between 0 and size - 1 bytes. It has to follow the flips,
            // since an empty vector would make their modulo divide by zero.
            if (trial % 5 == 0) b.resize(rng() % b.size());
            const std::int32_t rc = decode(g.header, b, &out);
            EXPECT_TRUE(rc == 0 || rc == -1 || rc == -4) << rc;
        }
    }
    captured.take();
}

// Band data that does not match its sizes, where every header still parses:
// the codes must not be read past the band's bytes.
TEST(CrmDecode, FlagsBandsWhoseCodesDoNotFitTheirBytes) {
    const CrmFrame f = build_crm_frame(CrmFrameSpec{}, crm_test_planes(CrmFrameSpec{}, 1));
    std::vector<std::uint16_t> ref;
    // Shows that the undamaged frame decodes, so a failure below comes from the change made to it.
    ASSERT_EQ(decode(f.header, f.bytes, &ref), 0);
    // The first band of the first plane of the first tile: its size field at
    // 28 and its data right after the header area.
    const std::size_t data = f.header.frame_header_size;
    const std::uint32_t size = be_load_u32(&f.bytes[28]);
    // Makes sure that halving the band takes away a real amount of data.
    ASSERT_GT(size, 16u);
    struct Case {
        const char *name;
        std::function<void(std::vector<std::uint8_t> &)> mod;
        const char *message;
    } cases[] = {
        {"band larger than its plane", [&](auto &b) { be_store_u32(&b[28], size + 64); },
         "band runs past its plane"},
        {"band smaller than its codes", [&](auto &b) { be_store_u32(&b[28], size / 2); },
         "corrupt band data"},
        {"band zeroed from the middle on",
         [&](auto &b) {
             // The size field stays as it was and only the content is damaged. Subtracting size /
             // 2 covers an odd size as well: of 101 bytes, 50 stay and 51 become zero.
             std::fill_n(b.begin() + static_cast<long>(data + size / 2), size - size / 2, 0);
         },
         "corrupt band data"},
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> bytes = f.bytes;
        c.mod(bytes);
        std::vector<std::uint16_t> out;
        LogCapture captured;
        EXPECT_EQ(decode(f.header, bytes, &out), -4) << c.name;
        const std::string err = captured.take();
        // All three cases return -4, so the message is what tells a band that overruns its plane
        // from one whose codes do not fit.
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    }
}
