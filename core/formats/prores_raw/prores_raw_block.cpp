#include "core/formats/prores_raw/prores_raw_block.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/formats/prores_raw/prores_raw_dec.h"

namespace {

// M[n][k]: the weight of coefficient k in output n of the decoder's row
// formulas. Its columns are orthogonal.
constexpr std::int32_t kBasis[8][8] = {
    {32767, 45451, 42813, 38531, 32767, 25746, 17734, 9041},
    {32767, 38531, 17734, -9041, -32767, -45451, -42813, -25746},
    {32767, 25746, -17734, -45451, -32767, 9041, 42813, 38531},
    {32767, 9041, -42813, -25746, 32767, 38531, -17734, -45451},
    {32767, -9041, -42813, 25746, 32767, -38531, -17734, 45451},
    {32767, -25746, -17734, 45451, -32767, -9041, 42813, -38531},
    {32767, -38531, 17734, 9041, -32767, 45451, -42813, 25746},
    {32767, -45451, 42813, -38531, 32767, -25746, 17734, -9041},
};

struct ForwardMatrices {
    float f1[64];   // [k * 8 + n]: column pass
    float f2[64];   // [k * 8 + n]: row pass
    float f2t[64];  // [n * 8 + k]: the row pass laid out for a loop over k
};

const ForwardMatrices &matrices() {
    static const ForwardMatrices m = [] {
        ForwardMatrices t{};
        for (int k = 0; k < 8; ++k) {
            double norm = 0;
            for (int n = 0; n < 8; ++n) norm += double(kBasis[n][k]) * kBasis[n][k];
            for (int n = 0; n < 8; ++n) {
                t.f1[k * 8 + n] = static_cast<float>(kBasis[n][k] * 131072.0 / norm);
                t.f2[k * 8 + n] = static_cast<float>(kBasis[n][k] * 65536.0 / norm);
                t.f2t[n * 8 + k] = t.f2[k * 8 + n];
            }
        }
        return t;
    }();
    return m;
}

inline std::int32_t round_half_away(double v) {
    // As std::round for |v| < 2^31, without the library call.
    const auto i = static_cast<std::int32_t>(v);
    const double rest = v - static_cast<double>(i);
    return i + (rest >= 0.5) - (rest <= -0.5);
}

// Rounds to the nearest integer, halves away from zero, for |v| < 2^23: the
// truncation's remainder is exact, so this equals lround and vectorises.
inline std::int32_t round_half_away(float v) {
    const auto i = static_cast<std::int32_t>(v);
    const float rest = v - static_cast<float>(i);
    return i + (rest >= 0.5f) - (rest <= -0.5f);
}

}  // namespace

void prores_raw_enc_init_tables() {
    (void)matrices();
}

const float *prores_raw_forward_matrix(int pass) {
    return pass == 1 ? matrices().f1 : matrices().f2;
}

void prores_raw_gather_site(const std::uint16_t *block_origin, std::uint32_t stride, int site,
                            std::uint16_t samples[64]) {
    // Whole 16-sample rows of the block are copied first: the strided reads
    // of one site must not become vector loads that reach past the block.
    const std::uint16_t *first = block_origin + (site >> 1) * std::size_t{stride};
    const int dx = site & 1;
    for (int r = 0; r < 8; ++r) {
        std::uint16_t row[16];
        std::memcpy(row, first + 2 * r * std::size_t{stride}, sizeof row);
        for (int c = 0; c < 8; ++c) samples[r * 8 + c] = row[2 * c + dx];
    }
}

void prores_raw_fdct_block(std::int32_t coefficients[64], const std::uint16_t *block_origin,
                           std::uint32_t stride, int site) {
    std::uint16_t samples[64];
    prores_raw_gather_site(block_origin, stride, site, samples);
    prores_raw_fdct_samples(coefficients, samples);
}

void prores_raw_fdct_samples(std::int32_t coefficients[64], const std::uint16_t samples[64]) {
    const ForwardMatrices &m = matrices();
    float x[8][8];
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            x[r][c] = static_cast<float>(prores_raw_sample_code(samples[r * 8 + c]) - 2048);
    // Columns, then rows; each output sums its eight products in order, and
    // the loops run across independent outputs so that they vectorise
    // without changing a result.
    float t[8][8];
    for (int k = 0; k < 8; ++k) {
        float acc[8] = {};
        for (int n = 0; n < 8; ++n) {
            const float w = m.f1[k * 8 + n];
            for (int c = 0; c < 8; ++c) acc[c] += w * x[n][c];
        }
        for (int c = 0; c < 8; ++c) t[k][c] = acc[c];
    }
    for (int k = 0; k < 8; ++k) {
        float acc[8] = {};
        for (int n = 0; n < 8; ++n) {
            const float v = t[k][n];
            for (int j = 0; j < 8; ++j) acc[j] += m.f2t[n * 8 + j] * v;
        }
        for (int j = 0; j < 8; ++j) coefficients[k * 8 + j] = round_half_away(acc[j]);
    }
}

namespace {

template <std::int32_t Q>
void quantise_by(std::int32_t coefficients[64]) {
    // The transform's outputs stay far inside 32 bits.
    for (int k = 0; k < 64; ++k) {
        const std::int32_t v = coefficients[k];
        const std::int32_t q = ((v < 0 ? -v : v) + Q / 2) / Q;
        coefficients[k] = v < 0 ? -q : q;
    }
}

}  // namespace

void prores_raw_quantise_block(std::int32_t coefficients[64], const std::uint32_t qmat[64]) {
    // The encoder's flat table divides by a constant.
    if (std::all_of(qmat, qmat + 64, [](std::uint32_t q) { return q == 7; }))
        return quantise_by<7>(coefficients);
    for (int k = 0; k < 64; ++k) {
        const std::int64_t q = std::max<std::uint32_t>(qmat[k], 1);
        const std::int64_t v = coefficients[k];
        coefficients[k] = static_cast<std::int32_t>(v >= 0 ? (v + q / 2) / q : -((q / 2 - v) / q));
    }
}

void prores_raw_reconstruct_block(const std::int32_t coefficients[64], const std::uint32_t qmat[64],
                                  std::int32_t samples[64]) {
    for (int k = 0; k < 64; ++k)
        samples[k] =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(coefficients[k]) * qmat[k]);
    prores_raw_idct_8x8<false, true>(samples);
}

void prores_raw_fit_block_range(std::int32_t coefficients[64], const std::uint32_t qmat[64],
                                std::int32_t lo, std::int32_t hi) {
    lo = std::max(lo, 0);
    hi = std::min(hi, 4095);
    std::int32_t s[64];
    auto inside = [&](std::int32_t *mn, std::int32_t *mx) {
        prores_raw_reconstruct_block(coefficients, qmat, s);
        std::int32_t a = s[0], b = s[0];
        for (int i = 1; i < 64; ++i) {
            a = std::min(a, s[i]);
            b = std::max(b, s[i]);
        }
        if (mn) *mn = a;
        if (mx) *mx = b;
        return a >= lo && b <= hi;
    };
    std::int32_t smallest, largest;
    if (inside(&smallest, &largest)) return;

    // Scale the AC terms about the block's mean so that the extremes come
    // back to the source's range.
    double sum = 0;
    for (std::int32_t v : s) sum += v;
    const double mean = sum / 64.0;
    double scale = 1.0;
    if (smallest < lo && mean > lo + 0.5) scale = std::min((mean - lo) / (mean - smallest), 1.0);
    if (largest > hi && mean < hi - 0.5) scale = std::min(scale, (hi - mean) / (largest - mean));
    if (scale < 0) scale = 0;
    for (int k = 1; k < 64; ++k) coefficients[k] = round_half_away(coefficients[k] * scale);

    // Then single steps of the largest AC term toward zero.
    for (int step = 0; step < 10; ++step) {
        if (inside(nullptr, nullptr)) return;
        int at = 0;
        std::int32_t best = 0;
        for (int k = 1; k < 64; ++k) {
            const std::int32_t mag = std::abs(coefficients[k]);
            if (mag > best) {
                best = mag;
                at = k;
            }
        }
        if (best == 0) return;
        coefficients[at] += coefficients[at] > 0 ? -1 : 1;
    }
}
