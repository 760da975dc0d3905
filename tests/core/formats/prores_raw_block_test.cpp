#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "core/formats/prores_raw/prores_raw_block.h"
#include "core/formats/prores_raw/prores_raw_dec.h"

namespace {

// A 16 x 16 Bayer area whose site samples are given 12-bit values.
std::vector<std::uint16_t> area_with_site(int site, const std::function<int(int, int)> &value) {
    std::vector<std::uint16_t> a(16 * 16, 0);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            a[(2 * r + (site >> 1)) * 16 + 2 * c + (site & 1)] =
                static_cast<std::uint16_t>(value(r, c) << 4);
    return a;
}

constexpr std::uint32_t kOnes[64] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

}  // namespace

TEST(ProresRawBlock, ForwardMatricesInvertTheDecoderBasis) {
    const float *f1 = prores_raw_forward_matrix(1);
    const float *f2 = prores_raw_forward_matrix(2);
    EXPECT_NEAR(f1[0], 0.5000153f, 1e-7);           // 131072 / (8 x 32767)
    EXPECT_NEAR(f2[7], 0.2500076f, 1e-7);           // 65536 / (8 x 32767)
    EXPECT_NEAR(f1[8], 0.6935175f, 1e-7);           // 45451 x 131072 / 8590055118
    EXPECT_NEAR(f2[8 * 7 + 7], -0.0689764f, 1e-7);  // -9041 x 65536 / 8590055118
    // M[n][k], the weight of coefficient k in output n of the decoder's row
    // formulas: F1 x M = 131072 I and F2 x M = 65536 I, up to the integer
    // rounding of the weights.
    constexpr std::int32_t m[8][8] = {
        {32767, 45451, 42813, 38531, 32767, 25746, 17734, 9041},
        {32767, 38531, 17734, -9041, -32767, -45451, -42813, -25746},
        {32767, 25746, -17734, -45451, -32767, 9041, 42813, 38531},
        {32767, 9041, -42813, -25746, 32767, 38531, -17734, -45451},
        {32767, -9041, -42813, 25746, 32767, -38531, -17734, 45451},
        {32767, -25746, -17734, 45451, -32767, -9041, 42813, -38531},
        {32767, -38531, 17734, 9041, -32767, 45451, -42813, 25746},
        {32767, -45451, 42813, -38531, 32767, -25746, 17734, -9041},
    };
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 8; ++j) {
            double s1 = 0, s2 = 0;
            for (int n = 0; n < 8; ++n) {
                s1 += double(f1[k * 8 + n]) * m[n][j];
                s2 += double(f2[k * 8 + n]) * m[n][j];
            }
            EXPECT_NEAR(s1, k == j ? 131072 : 0, 2.0) << k << "," << j;
            EXPECT_NEAR(s2, k == j ? 65536 : 0, 1.0) << k << "," << j;
        }
}

TEST(ProresRawBlock, FlatBlocksGiveOnlyADcTerm) {
    for (int level : {2048, 0, 1000, 3000, 4095}) {
        for (int site = 0; site < 4; ++site) {
            const auto area = area_with_site(site, [&](int, int) { return level; });
            std::int32_t c[64];
            prores_raw_fdct_block(c, area.data(), 16, site);
            EXPECT_NEAR(c[0], 8 * (level - 2048), std::abs(level - 2048) / 1000 + 1) << level;
            for (int k = 1; k < 64; ++k) EXPECT_EQ(c[k], 0) << level << " k=" << k;
        }
    }
}

TEST(ProresRawBlock, QuantiserRoundsHalvesAwayFromZero) {
    std::int32_t c[64] = {10, 11, -10, -11, 24, 25, 0, -3, -4, 3, 4};
    std::uint32_t q[64];
    std::fill(std::begin(q), std::end(q), 7u);
    prores_raw_quantise_block(c, q);
    const std::int32_t want[11] = {1, 2, -1, -2, 3, 4, 0, 0, -1, 0, 1};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(c[i], want[i]) << i;
}

// Forward transform then the integer reconstruction gives the samples back
// to within a step of rounding.
TEST(ProresRawBlock, ForwardTransformInvertsTheReconstruction) {
    std::mt19937 rng(2);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<int> v(64);
        const int base = static_cast<int>(rng() % 4096), spread = static_cast<int>(rng() % 2048);
        for (int &x : v)
            x = std::clamp(base + static_cast<int>(rng() % (2 * spread + 1)) - spread, 0, 4095);
        const int site = trial % 4;
        const auto area = area_with_site(site, [&](int r, int c) { return v[r * 8 + c]; });
        std::int32_t c[64], s[64];
        prores_raw_fdct_block(c, area.data(), 16, site);
        prores_raw_reconstruct_block(c, kOnes, s);
        for (int i = 0; i < 64; ++i) ASSERT_NEAR(s[i], v[i], 1) << trial << " " << i;
    }
}

TEST(ProresRawBlock, RangeFit) {
    std::uint32_t q7[64];
    std::fill(std::begin(q7), std::end(q7), 7u);
    // Already inside: unchanged.
    std::int32_t c[64] = {};
    c[0] = 100;
    c[1] = 3;
    std::int32_t before[64];
    std::copy(c, c + 64, before);
    prores_raw_fit_block_range(c, q7, 0, 4095);
    EXPECT_TRUE(std::equal(c, c + 64, before));

    // Only a DC term: never changed, even outside the range.
    std::int32_t dc[64] = {};
    dc[0] = 500;
    prores_raw_fit_block_range(dc, q7, 0, 100);
    EXPECT_EQ(dc[0], 500);

    // An overshoot below lo with the mean above it: the AC terms shrink until
    // the reconstruction fits.
    std::int32_t ov[64] = {};
    ov[0] = 0;   // mean 2048
    ov[1] = 60;  // swings about +-380
    prores_raw_fit_block_range(ov, q7, 1900, 2200);
    std::int32_t s[64];
    prores_raw_reconstruct_block(ov, q7, s);
    EXPECT_GE(*std::min_element(s, s + 64), 1900);
    EXPECT_LE(*std::max_element(s, s + 64), 2200);
    EXPECT_GT(ov[1], 0);
    EXPECT_EQ(ov[0], 0);

    // The mean sits at lo, so no scaling applies: ten single steps, then the
    // block is left as it is.
    std::int32_t st[64] = {};
    st[1] = 100;
    prores_raw_fit_block_range(st, q7, 2048, 4095);
    EXPECT_EQ(st[1], 90);
}

// The transform follows the single-precision formula exactly (columns with
// F1, then rows with F2, each sum in order, rounded half away from zero), so
// the encoded bytes do not depend on how it is vectorised.
TEST(ProresRawBlock, ForwardTransformIsTheSinglePrecisionFormula) {
    const float *f1 = prores_raw_forward_matrix(1);
    const float *f2 = prores_raw_forward_matrix(2);
    std::mt19937 rng(8);
    for (int trial = 0; trial < 300; ++trial) {
        std::uint16_t s[64];
        for (auto &v : s) v = static_cast<std::uint16_t>(rng());
        float x[8][8], t[8][8];
        // Each sample narrowed to its nearest 12-bit code.
        for (int i = 0; i < 64; ++i)
            x[i / 8][i % 8] = static_cast<float>(std::min((s[i] + 8) / 16, 4095) - 2048);
        for (int k = 0; k < 8; ++k)
            for (int c = 0; c < 8; ++c) {
                float acc = 0;
                for (int n = 0; n < 8; ++n) acc += f1[k * 8 + n] * x[n][c];
                t[k][c] = acc;
            }
        std::int32_t got[64];
        prores_raw_fdct_samples(got, s);
        for (int k = 0; k < 8; ++k)
            for (int j = 0; j < 8; ++j) {
                float acc = 0;
                for (int n = 0; n < 8; ++n) acc += f2[j * 8 + n] * t[k][n];
                ASSERT_EQ(got[k * 8 + j], std::lround(acc)) << trial << " " << k << "," << j;
            }
    }
}

// The reconstruction against the integer formulas written out plainly: the
// row and column passes with their rounding terms, 8192 added to row 0, and a
// column without AC terms taking (32767 x0 + 65536) >> 17.
TEST(ProresRawBlock, ReconstructionIsTheIntegerFormula) {
    const std::int64_t W1 = 45451, W2 = 42813, W3 = 38531, W4 = 32767, W5 = 25746, W6 = 17734,
                       W7 = 9041;
    auto pass = [&](const std::int64_t *x, std::int64_t bias, int shift, std::int64_t *out) {
        const std::int64_t a[4] = {W4 * x[0] + bias + W2 * x[2] + W4 * x[4] + W6 * x[6],
                                   W4 * x[0] + bias + W6 * x[2] - W4 * x[4] - W2 * x[6],
                                   W4 * x[0] + bias - W6 * x[2] - W4 * x[4] + W2 * x[6],
                                   W4 * x[0] + bias - W2 * x[2] + W4 * x[4] - W6 * x[6]};
        const std::int64_t b[4] = {W1 * x[1] + W3 * x[3] + W5 * x[5] + W7 * x[7],
                                   W3 * x[1] - W7 * x[3] - W1 * x[5] - W5 * x[7],
                                   W5 * x[1] - W1 * x[3] + W7 * x[5] + W3 * x[7],
                                   W7 * x[1] - W5 * x[3] + W3 * x[5] - W1 * x[7]};
        for (int i = 0; i < 4; ++i) {
            out[i] = (a[i] + b[i]) >> shift;
            out[7 - i] = (a[i] - b[i]) >> shift;
        }
    };
    std::mt19937 rng(12);
    std::uint32_t q7[64];
    std::fill(std::begin(q7), std::end(q7), 7u);
    for (int trial = 0; trial < 500; ++trial) {
        std::int32_t c[64] = {};
        c[0] = static_cast<std::int32_t>(rng() % 4700) - 2350;
        const int terms = static_cast<int>(rng() % 20);
        for (int i = 0; i < terms; ++i) {
            // Often in one row or one column only, so that empty ones occur.
            const int k = trial % 3 == 0   ? static_cast<int>(rng() % 8)
                          : trial % 3 == 1 ? 8 * static_cast<int>(rng() % 8)
                                           : static_cast<int>(rng() % 64);
            c[k] = static_cast<std::int32_t>(rng() % 401) - 200;
        }
        std::int64_t m[64], col[8], out[8];
        for (int r = 0; r < 8; ++r) {
            std::int64_t x[8];
            for (int i = 0; i < 8; ++i) x[i] = std::int64_t{c[r * 8 + i]} * 7;
            pass(x, 32768, 16, m + 8 * r);
        }
        for (int i = 0; i < 8; ++i) m[i] += 8192;
        std::int32_t got[64];
        prores_raw_reconstruct_block(c, q7, got);
        for (int cc = 0; cc < 8; ++cc) {
            bool flat = true;
            for (int r = 0; r < 8; ++r) {
                col[r] = m[r * 8 + cc];
                if (r && col[r]) flat = false;
            }
            pass(col, 65534, 17, out);
            for (int r = 0; r < 8; ++r) {
                const std::int64_t want = flat ? (32767 * col[0] + 65536) >> 17 : out[r];
                ASSERT_EQ(got[r * 8 + cc], want) << trial << " r" << r << " c" << cc;
            }
        }
    }
}
