#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/formats/crm/crm_entropy.h"
#include "core/formats/crm/crm_layout.h"
#include "tests/fixtures/crm_encoder.h"

using namespace testkit;

namespace {

// "1101 0..." -> bytes, MSB first; spaces ignored.
std::vector<std::uint8_t> bits(const std::string &s) {
    BitWriter bw;
    for (char c : s)
        if (c == '0' || c == '1') bw.put(c == '1', 1);
    return bw.take();
}

struct LineBand {
    std::vector<std::uint8_t> data;
    std::vector<std::int32_t> lines, column_k, out;
    CrmLineDecoder d{};
    LineBand(std::vector<std::uint8_t> bytes, int w, int h, bool sample = false,
             std::uint32_t r = 0)
        : data(std::move(bytes)),
          lines(2 * (static_cast<std::size_t>(w) + 2)),
          column_k(static_cast<std::size_t>(w) + 1),
          out(static_cast<std::size_t>(w)) {
        crm_line_decoder_init(&d, data.data(), data.size(), static_cast<std::uint32_t>(w),
                              static_cast<std::uint32_t>(h), sample, r, lines.data(),
                              column_k.data());
    }
    std::int32_t next() { return crm_decode_subband_line(&d, out.data()); }
};

}  // namespace

TEST(CrmEntropy, AdaptationAndZigzag) {
    EXPECT_EQ(crm_adapt_k(0, 0), 0);
    EXPECT_EQ(crm_adapt_k(2, 12), 3);
    EXPECT_EQ(crm_adapt_k(2, 24), 4);
    EXPECT_EQ(crm_adapt_k(3, 1), 2);
    EXPECT_EQ(crm_zigzag(0), 0);
    EXPECT_EQ(crm_zigzag(1), -1);
    EXPECT_EQ(crm_zigzag(4), 2);
    EXPECT_EQ(crm_zigzag(0xffffffffu), INT32_MIN);
}

TEST(CrmEntropy, CodeForms) {
    // Short form: prefix below 23 with k bits, else 8 raw bits; a longer
    // prefix is an escape as well.
    struct Short {
        std::string bits;
        int k;
        std::uint32_t value;
    } shorts[] = {
        {"1", 0, 0},
        {"0001 101", 3, 29},
        {std::string(22, '0') + "1", 0, 22},
        {std::string(23, '0') + "1 11001010", 0, 0xCA},
        {std::string(30, '0') + "1 00000111", 5, 7},
        {"0000", 2, 8 << 2},  // the byte's 8 zero bits, then the end: the prefix stops there
    };
    for (const Short &c : shorts) {
        const auto data = bits(c.bits);
        BitReader br(data.data(), data.size());
        EXPECT_EQ(crm_read_code(&br, c.k), c.value) << c.bits.size();
    }
    // Long form, through a one-value line at k = 0: prefix below 41, else 21 raw bits.
    struct Long {
        std::string bits;
        std::int32_t value;
    } longs[] = {
        {std::string(40, '0') + "1", crm_zigzag(40)},
        {std::string(41, '0') + "1" + "000000000000000101001", crm_zigzag(41)},
        {std::string(57, '0') + "1" + "111111111111111111111", crm_zigzag((1u << 21) - 1)},
    };
    for (const Long &c : longs) {
        LineBand band(bits(c.bits), 1, 1);
        ASSERT_EQ(band.next(), 0);
        EXPECT_EQ(band.out[0], c.value) << c.bits.size();
    }
}

// How a run of zeros in a coefficient line ends: at the line's end exactly
// (s moves on, no remainder), cut at the end (s stays), stopped early (the
// next value is never zero), or carried past the end by its remainder.
TEST(CrmEntropy, CoefficientRunEndings) {
    struct Case {
        const char *name;
        int width;
        std::vector<std::string> lines;  // bits of each line; the last is checked
        std::vector<std::int32_t> values;
        std::int32_t run_index;
        std::uint64_t bits_used;  // after the last line, 0: not checked
        bool fails;
    } cases[] = {
        {"line 0, run to the end", 4, {"1111"}, {0, 0, 0, 0}, 3, 4, false},
        {"line 0, run cut at the end", 6, {"111111"}, {0, 0, 0, 0, 0, 0}, 4, 6, false},
        {"line 0, run stopped early", 4, {"10 1 1 1"}, {0, -1, 0, 0}, 0, 5, false},
        {"line 0, one position left after the run", 4, {"1110 1"}, {0, 0, 0, -1}, 1, 5, false},
        {"later line, one position left after the run",
         4,
         {"1111", "11 0 1 1"},
         {0, 0, 0, -1},
         3,
         9,
         false},
        {"later line, last position without a run", 2, {"0 1 1", "1 001"}, {0, 1}, 0, 7, false},
        {"later line, remainder past the end", 8, {"1111111", "1111 0 11"}, {}, 0, 0, true},
    };
    for (const Case &c : cases) {
        std::string all;
        for (const auto &l : c.lines) all += l;
        LineBand band(bits(all), c.width, static_cast<int>(c.lines.size()));
        std::int32_t rc = 0;
        for (std::size_t i = 0; i < c.lines.size() && rc == 0; ++i) rc = band.next();
        if (c.fails) {
            EXPECT_EQ(rc, -1) << c.name;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.name;
        EXPECT_EQ(band.out, c.values) << c.name;
        EXPECT_EQ(band.d.run_index, c.run_index) << c.name;
        if (c.bits_used) {
            EXPECT_EQ(band.d.reader.bits_consumed(), c.bits_used) << c.name;
        }
        EXPECT_EQ(band.next(), -1) << c.name << ": no line past the band's height";
    }
}

// Every line variant against the test encoder: runs, escapes of both code
// forms, the k adaptation up and down and the quantiser updates.
TEST(CrmEntropy, EncoderRoundTrips) {
    std::mt19937 rng(3);
    struct Mode {
        bool sample;
        std::uint32_t rounding;
    } modes[] = {{false, 0}, {true, 0}, {true, 1}, {true, 2}, {true, 4}};
    for (const Mode &mode : modes) {
        for (int w : {1, 2, 3, 5, 37}) {
            const int h = 7;
            CrmLineEncoder enc(w, mode.sample, mode.rounding);
            std::vector<std::vector<std::int32_t>> expect;
            std::vector<std::int32_t> prev(static_cast<std::size_t>(w), 0);
            for (int y = 0; y < h; ++y) {
                std::vector<std::int32_t> line(static_cast<std::size_t>(w));
                for (int x = 0; x < w; ++x) {
                    const int kind = (x / 3 + y) % 5;
                    std::int32_t v = 0;
                    if (kind == 1) v = static_cast<std::int32_t>(rng() % 9) - 4;
                    if (y == 2 && x >= w - 8) v = (x % 2 ? 1 : -1) * (1 << 18);  // escapes
                    if (kind == 3)
                        v = prev[static_cast<std::size_t>(x)];  // runs along the line above
                    if (kind == 4) v = static_cast<std::int32_t>(rng() % 600) - 300;
                    line[static_cast<std::size_t>(x)] = v;
                }
                enc.put_q_update(static_cast<std::int32_t>(y % 3) - 1);
                expect.push_back(enc.encode(line));
                if (!mode.sample || mode.rounding == 0) {
                    EXPECT_EQ(expect.back(), line);
                }
                prev = expect.back();
            }
            const auto data = enc.finish();
            LineBand band(data, w, h, mode.sample, mode.rounding);
            int largest_k = 0;
            std::int32_t q_k = 0;
            for (int y = 0; y < h; ++y) {
                const std::uint32_t v = crm_read_code(&band.d.reader, q_k);  // the quantiser update
                q_k = crm_adapt_k(q_k, v);
                EXPECT_EQ(crm_zigzag(v), y % 3 - 1);
                ASSERT_EQ(band.next(), 0);
                EXPECT_EQ(band.out, expect[static_cast<std::size_t>(y)])
                    << "sample " << mode.sample << " R " << mode.rounding << " w " << w << " line "
                    << y;
                largest_k = std::max(largest_k, band.d.k);
            }
            if (w == 37) {
                EXPECT_GE(largest_k, 8) << "k adapts to large values";
            }
        }
    }
}

// Quantiser updates read before each line: a quantiser that leaves its range
// is refused, and so is an update parameter that passes 7.
TEST(CrmEntropy, QuantiserUpdates) {
    struct Case {
        const char *name;
        std::vector<std::uint32_t> updates;
        std::vector<std::int32_t> results;
    } cases[] = {
        {"q below 0", {9}, {CRM_INVALID}},
        {"parameter past 7", {254, 253, 254, 253, 384}, {0, 0, 0, 0, CRM_CORRUPT}},
    };
    for (const Case &c : cases) {
        BitWriter bw;
        std::int32_t k = 0;
        for (std::uint32_t v : c.updates) {
            crm_put_short_code(bw, v, k);
            k = crm_adapt_k(k, v);
            bw.put(1, 1);  // a one-value line of 0
        }
        std::vector<std::uint8_t> data = bw.take();
        std::vector<std::int32_t> store(16, 0);
        CrmBand band{};
        band.width = 1;
        band.height = static_cast<std::uint32_t>(c.updates.size());
        band.q = 4;
        band.q_adaptive = 1;
        band.data_size = data.size();
        band.line = store.data();
        crm_line_decoder_init(&band.line_decoder, data.data(), data.size(), 1, band.height, 0, 0,
                              store.data() + 4, store.data() + 12);
        for (std::size_t i = 0; i < c.results.size(); ++i)
            EXPECT_EQ(crm_decode_subband(&band, nullptr), c.results[i]) << c.name << " line " << i;
    }
}
