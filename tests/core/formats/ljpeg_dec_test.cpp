/*
 * Encodes generated samples with the fixture encoder and checks that ljpeg_decode either gives
 * them back or reports an error. The parameters drive both the sample generator and the encoder,
 * and the resulting bytes are decoded as they are, cut short, or edited on a copy at offsets found
 * from the markers. Width counts columns per component, so a coded line holds width * components
 * samples, and the decoder is handed that product as its output width unless a test varies the
 * output shape on purpose.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/formats/dng/ljpeg_dec.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/ljpeg_encoder.h"

using namespace testkit;

namespace {

// Rounds each sample down to a multiple of 2^point_transform, since coding drops those low bits
// and an exact comparison would fail without it. With a transform of 2, 1023 becomes (1023 >> 2)
// << 2 = 1020.
std::vector<std::uint16_t> samples_for(const LjpegParams &p, std::uint32_t seed) {
    auto s = dng_test_samples(static_cast<std::uint32_t>(p.width * p.components),
                              static_cast<std::uint32_t>(p.height), p.precision, seed);
    // Values the point transform can carry exactly.
    for (auto &v : s) v = static_cast<std::uint16_t>((v >> p.point_transform) << p.point_transform);
    return s;
}

// Gives 12 columns of two components, hence the 24 samples by 6 lines that the tests pass as
// output size, 144 samples in all.
LjpegParams small(int predictor = 1) {
    LjpegParams p;
    p.width = 12;
    p.height = 6;
    p.components = 2;
    p.precision = 14;
    p.predictor = predictor;
    return p;
}

}  // namespace

TEST(LjpegDecode, RoundTripsEveryPredictorLayoutAndRestart) {
    struct Case {
        int components, precision, point_transform, restart_rows;
        bool per_component;
    };
    // Seven lines do not divide by the 2 or 3 restart rows used here, so in those cases the last
    // interval is a short one of a single line.
    const Case cases[] = {{1, 16, 0, 0, false}, {2, 12, 0, 0, true},  {4, 14, 0, 2, true},
                          {2, 16, 0, 1, false}, {3, 10, 2, 3, false}, {2, 2, 0, 0, false}};
    for (int psv = 1; psv <= 7; ++psv) {
        for (const Case &c : cases) {
            LjpegParams p;
            p.width = 10;
            p.height = 7;
            p.components = c.components;
            p.precision = c.precision;
            p.point_transform = c.point_transform;
            p.predictor = psv;
            // The interval counts columns, not samples, so the component count stays out of it: 3
            // rows of 10 columns give 30. Zero rows give 0, which means no restarts.
            p.restart_interval = c.restart_rows * p.width;
            p.table_per_component = c.per_component;
            const auto s = samples_for(p, static_cast<std::uint32_t>(psv * 31 + c.components));
            const auto jpeg = ljpeg_encode(s.data(), p);
            // Prefilled so that a sample the decoder never writes shows up: 0xDEAD is above the
            // range of the precisions below 16 bits.
            std::vector<std::uint16_t> out(s.size(), 0xDEAD);
            ASSERT_EQ(ljpeg_decode(jpeg.data(), jpeg.size(), out.data(), p.width * p.components,
                                   p.height),
                      LJPEG_OK)
                << "psv " << psv << " components " << c.components;
            EXPECT_EQ(out, s) << "psv " << psv << " components " << c.components << " restart "
                              << c.restart_rows;
        }
    }
}

TEST(LjpegDecode, FullRangeDifferencesAndStuffedBytes) {
    // Alternating 0 / 65535 needs category 16 and fills the stream with 0xFF bytes.
    LjpegParams p;
    p.width = 16;
    p.height = 4;
    p.precision = 16;
    std::vector<std::uint16_t> s(64);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = (i % 3) ? 0xFFFF : 0;
    // The step from 0x8000 to the 0 in s[6] is 32768 modulo 65536, the one difference that
    // lossless JPEG puts in category 16. It lies in the first line, which is predicted from the
    // left neighbour whatever the predictor.
    s[5] = 0x8000;
    const auto jpeg = ljpeg_encode(s.data(), p);
    std::vector<std::uint16_t> out(s.size());
    ASSERT_EQ(ljpeg_decode(jpeg.data(), jpeg.size(), out.data(), 16, 4), LJPEG_OK);
    EXPECT_EQ(out, s);
}

TEST(LjpegDecode, LinesFillTheOutputRowAfterRow) {
    // Two components of half the tile width: one line per output row.
    LjpegParams p = small();
    auto s = samples_for(p, 3);
    auto jpeg = ljpeg_encode(s.data(), p);
    std::vector<std::uint16_t> out(s.size());
    ASSERT_EQ(ljpeg_decode(jpeg.data(), jpeg.size(), out.data(), 24, 6), LJPEG_OK);
    EXPECT_EQ(out, s);
    // The same samples as an image of half the width: each line fills two rows.
    std::vector<std::uint16_t> half(s.size());
    ASSERT_EQ(ljpeg_decode(jpeg.data(), jpeg.size(), half.data(), 12, 12), LJPEG_OK);
    EXPECT_EQ(half, s);
    // A smaller output drops the samples past it.
    std::vector<std::uint16_t> part(24 * 3);
    ASSERT_EQ(ljpeg_decode(jpeg.data(), jpeg.size(), part.data(), 24, 3), LJPEG_OK);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), s.begin()));
    // An image with fewer samples than the output is refused.
    std::vector<std::uint16_t> big(24 * 7);
    EXPECT_EQ(ljpeg_decode(jpeg.data(), jpeg.size(), big.data(), 24, 7), LJPEG_ERR_SIZE);
}

TEST(LjpegDecode, RejectsWhatTheStandardDoesNotAllow) {
    LjpegParams rp = small();
    // Two lines per interval split the six lines into three intervals, so the stream holds the
    // markers 0xD0 and 0xD1 that the restart cases edit. The interval is 24, and the case that
    // overwrites its low byte with 7 leaves a number that is no multiple of the 12 columns.
    rp.restart_interval = 2 * rp.width;
    const auto base_s = samples_for(small(), 9);
    const auto base = ljpeg_encode(base_s.data(), small());
    const auto restart = ljpeg_encode(base_s.data(), rp);
    using Edit = std::function<void(std::vector<std::uint8_t> &)>;
    // delta counts from the marker's 0xFF byte: 1 is the marker code, 2 and 3 the segment length,
    // 4 the first byte of the payload. The result is a reference into j, so it must not be kept
    // across a resize.
    const auto at = [](std::vector<std::uint8_t> &j, std::uint8_t m, long delta) -> std::uint8_t & {
        return j.at(static_cast<std::size_t>(ljpeg_find_marker(j, m) + delta));
    };
    struct Case {
        const char *what;
        bool use_restart;
        Edit edit;
        int expect;
    };
    // Marker offsets: SOF3 at +4 precision; SOS(Ns=2) at +5 selectors, +9 Ss, +11 Ah/Al;
    // DHT at +4 class/id, +5.. counts, +21.. symbols.
    const Case cases[] = {
        {"no SOI", false, [](auto &j) { j[1] = 0xD9; }, LJPEG_ERR_MARKERS},
        {"precision 1", false, [&](auto &j) { at(j, 0xC3, 4) = 1; }, LJPEG_ERR_FRAME},
        {"precision 17", false, [&](auto &j) { at(j, 0xC3, 4) = 17; }, LJPEG_ERR_FRAME},
        {"precision 0", false, [&](auto &j) { at(j, 0xC3, 4) = 0; }, LJPEG_ERR_FRAME},
        {"five components", false, [&](auto &j) { at(j, 0xC3, 9) = 5; }, LJPEG_ERR_FRAME},
        {"zero lines", false, [&](auto &j) { at(j, 0xC3, 5) = 0, at(j, 0xC3, 6) = 0; },
         LJPEG_ERR_FRAME},
        {"predictor 0", false, [&](auto &j) { at(j, 0xDA, 9) = 0; }, LJPEG_ERR_SCAN},
        {"predictor 8", false, [&](auto &j) { at(j, 0xDA, 9) = 8; }, LJPEG_ERR_SCAN},
        {"point transform = precision", false, [&](auto &j) { at(j, 0xDA, 11) = 14; },
         LJPEG_ERR_SCAN},
        {"point transform 15", false, [&](auto &j) { at(j, 0xDA, 11) = 15; }, LJPEG_ERR_SCAN},
        {"successive approximation", false, [&](auto &j) { at(j, 0xDA, 11) = 0x10; },
         LJPEG_ERR_SCAN},
        {"table selector 4", false, [&](auto &j) { at(j, 0xDA, 6) = 0x40; }, LJPEG_ERR_SCAN},
        {"table id 4", false, [&](auto &j) { at(j, 0xC4, 4) = 4; }, LJPEG_ERR_TABLE},
        {"table class 2", false, [&](auto &j) { at(j, 0xC4, 4) = 0x20; }, LJPEG_ERR_TABLE},
        {"over-full code counts", false, [&](auto &j) { at(j, 0xC4, 5) = 3; }, LJPEG_ERR_TABLE},
        {"symbol 17", false, [&](auto &j) { at(j, 0xC4, 21) = 17; }, LJPEG_ERR_TABLE},
        {"no table defined", false, [&](auto &j) { at(j, 0xC4, 1) = 0xFE; }, LJPEG_ERR_TABLE},
        {"scan before frame", false, [&](auto &j) { at(j, 0xC3, 1) = 0xC0; }, LJPEG_ERR_FRAME},
        {"scan of one component", false, [&](auto &j) { at(j, 0xDA, 4) = 1; }, LJPEG_ERR_SCAN},
        {"segment past the end", false, [&](auto &j) { at(j, 0xC4, 2) = 0x7F; }, LJPEG_ERR_MARKERS},
        {"data cut short", false, [](auto &j) { j.resize(j.size() - 40); }, LJPEG_ERR_DATA},
        {"data replaced by EOI", false,
         [&](auto &j) {
             // A scan header for two components is 6 + 2 * 2 = 10 bytes long, after 2 marker
             // bytes, so the cut falls right where the coded data begins and the end marker
             // follows an empty scan.
             const long sos = ljpeg_find_marker(j, 0xDA);
             const std::size_t data = static_cast<std::size_t>(sos) + 2 + 10;
             j.resize(data);
             j.insert(j.end(), {0xFF, 0xD9});
         },
         LJPEG_ERR_DATA},
        {"restart marker missing", true,
         [&](auto &j) {
             j.erase(j.begin() + ljpeg_find_marker(j, 0xD0),
                     j.begin() + ljpeg_find_marker(j, 0xD0) + 2);
         },
         LJPEG_ERR_DATA},
        {"restart marker out of order", true, [&](auto &j) { at(j, 0xD1, 1) = 0xD3; },
         LJPEG_ERR_DATA},
        {"restart interval not whole lines", true, [&](auto &j) { at(j, 0xDD, 5) = 7; },
         LJPEG_ERR_SCAN},
        {"no scan", false,
         [&](auto &j) { j.resize(static_cast<std::size_t>(ljpeg_find_marker(j, 0xDA))); },
         LJPEG_ERR_MARKERS},
    };
    for (const Case &c : cases) {
        auto j = c.use_restart ? restart : base;
        c.edit(j);
        std::vector<std::uint16_t> out(base_s.size());
        EXPECT_EQ(ljpeg_decode(j.data(), j.size(), out.data(), 24, 6), c.expect) << c.what;
    }
    // A scan naming a table that was never defined falls back to table 0.
    auto j = base;
    // The high nibble selects table 3, which is in range but undefined; 0x40 in the cases above
    // selects 4 and is refused.
    at(j, 0xDA, 6) = 0x30;
    std::vector<std::uint16_t> out(base_s.size());
    EXPECT_EQ(ljpeg_decode(j.data(), j.size(), out.data(), 24, 6), LJPEG_OK);
    EXPECT_EQ(ljpeg_decode(nullptr, 0, out.data(), 24, 6), LJPEG_ERR_ARGS);
    EXPECT_EQ(ljpeg_decode(base.data(), base.size(), out.data(), 0, 6), LJPEG_ERR_ARGS);
}

TEST(LjpegDecode, EveryTruncationEndsWithAnError) {
    LjpegParams p = small(4);
    p.restart_interval = 2 * p.width;
    const auto s = samples_for(p, 5);
    const auto jpeg = ljpeg_encode(s.data(), p);
    std::vector<std::uint16_t> out(s.size());
    const long eoi = ljpeg_find_marker(jpeg, 0xD9);
    // eoi is the offset of the marker's 0xFF, so lengths up to eoi - 2 lack at least the last two
    // coded bytes. Length 0 is tried too, and length eoi - 1 is asserted neither way.
    for (long n = 0; n < eoi - 1; ++n)
        EXPECT_NE(ljpeg_decode(jpeg.data(), static_cast<std::uint64_t>(n), out.data(), 24, 6),
                  LJPEG_OK)
            << n;
    // The end-of-image marker itself is not needed.
    EXPECT_EQ(ljpeg_decode(jpeg.data(), static_cast<std::uint64_t>(eoi), out.data(), 24, 6),
              LJPEG_OK);
}

// Damage that leaves every marker in place: the decoder must notice it from
// the codes themselves, not return the garbage they decode to.
TEST(LjpegDecode, FlagsDamagedEntropyData) {
    LjpegParams p;
    p.width = 32;
    p.height = 16;
    p.components = 2;
    p.precision = 14;
    p.predictor = 6;
    LjpegParams rp = p;
    // Four lines per interval give four intervals over the 16 lines, with 0xD0 as the first
    // restart marker.
    rp.restart_interval = 4 * p.width;
    const auto s = samples_for(p, 21);
    const auto base = ljpeg_encode(s.data(), p);
    const auto restart = ljpeg_encode(s.data(), rp);
    // The entropy-coded bytes of the one scan (or of its first interval).
    const auto data_range = [](const std::vector<std::uint8_t> &j) {
        const long sos = ljpeg_find_marker(j, 0xDA);
        // The big-endian header length counts its own two bytes but not the marker's, hence the
        // extra 2: a length of 10 puts the data at sos + 12.
        const std::size_t from =
            static_cast<std::size_t>(sos) + 2 + ((j[sos + 2] << 8) | j[sos + 3]);
        // Only the restart stream has a 0xD0 marker; for the other the search comes back negative
        // and the end marker bounds the data.
        long to = ljpeg_find_marker(j, 0xD0);
        if (to < 0) to = ljpeg_find_marker(j, 0xD9);
        return std::make_pair(from, static_cast<std::size_t>(to));
    };
    using Edit = std::function<void(std::vector<std::uint8_t> &)>;
    struct Case {
        const char *what;
        bool use_restart;
        Edit edit;
    };
    const Case cases[] = {
        {"bytes inverted mid-scan", false,
         [&](auto &j) {
             const auto [a, b] = data_range(j);
             // 0xFF and 0x00 are passed over so that stuffed pairs already there stay as they are;
             // the XOR flips the six middle bits of the others.
             for (std::size_t i = (a + b) / 2; i < (a + b) / 2 + 4; ++i)
                 if (j[i] != 0xFF && j[i] != 0x00) j[i] ^= 0x7E;
         }},
        {"codes no table holds", false,
         [&](auto &j) {
             // The four pairs written unstuff to 32 one bits in a row, twice the length of the
             // longest code a JPEG table can hold.
             const auto [a, b] = data_range(j);
             // 0xFF 0x00 is a stuffed 0xFF: sixteen 1 bits, a code a lossless
             // table never assigns.
             for (std::size_t i = (a + b) / 2; i + 1 < (a + b) / 2 + 8; i += 2)
                 j[i] = 0xFF, j[i + 1] = 0x00;
         }},
        {"coded data duplicated before the end", false,
         [&](auto &j) {
             const auto [a, b] = data_range(j);
             j.insert(j.begin() + static_cast<long>(b), j.begin() + static_cast<long>(a),
                      j.begin() + static_cast<long>(a + 24));
         }},
        {"an interval with bytes to spare", true,
         [&](auto &j) {
             // b is where the first restart marker starts, so the three bytes land behind the last
             // code of the first interval. They are neither 0x00 nor 0xFF, so they cannot pass for
             // filler.
             const auto [a, b] = data_range(j);
             (void)a;
             j.insert(j.begin() + static_cast<long>(b), {0x12, 0x34, 0x56});
         }},
        {"bytes inverted mid-interval", true,
         [&](auto &j) {
             const auto [a, b] = data_range(j);
             for (std::size_t i = (a + b) / 2; i < (a + b) / 2 + 3; ++i)
                 if (j[i] != 0xFF && j[i] != 0x00) j[i] ^= 0x5A;
         }},
    };
    for (const Case &c : cases) {
        auto j = c.use_restart ? restart : base;
        c.edit(j);
        std::vector<std::uint16_t> out(s.size());
        EXPECT_EQ(ljpeg_decode(j.data(), j.size(), out.data(), 64, 16), LJPEG_ERR_DATA) << c.what;
    }
    // Filler after the coded data is no damage: 0xFF fill before the marker,
    // zero bytes after a scan with no end marker, and an image decoded only
    // in part, whose later lines stay unread.
    for (const std::vector<std::uint8_t> *j : {&base, &restart}) {
        auto filled = *j;
        const long eoi = ljpeg_find_marker(filled, 0xD9);
        filled.insert(filled.begin() + eoi, {0xFF, 0xFF, 0xFF});
        auto zeros = *j;
        // Cuts off the end marker, so the five zeros become the last bytes of the stream.
        zeros.resize(static_cast<std::size_t>(ljpeg_find_marker(zeros, 0xD9)));
        zeros.insert(zeros.end(), 5, 0x00);
        for (const std::vector<std::uint8_t> *v :
             std::initializer_list<const std::vector<std::uint8_t> *>{j, &filled, &zeros}) {
            std::vector<std::uint16_t> out(s.size(), 0xDEAD);
            ASSERT_EQ(ljpeg_decode(v->data(), v->size(), out.data(), 64, 16), LJPEG_OK);
            EXPECT_EQ(out, s);
        }
        // Five lines stop the restart stream one line into its second interval of four, so the
        // rest of that interval is left over without being an error.
        std::vector<std::uint16_t> part(64 * 5);
        EXPECT_EQ(ljpeg_decode(j->data(), j->size(), part.data(), 64, 5), LJPEG_OK);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), s.begin()));
    }
}
