// The exponential the temporal filters weigh their candidates with.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tfpix {

// e^x for the temporal filters' weights, the same on every processor and in every
// build: the C library's method (a 32-entry table of 2^(i/32) and a cubic,
// carried in double precision with fused multiply-adds), which on processors
// with FMA is what the library itself returns; its error is below 0.502 ULP.
// Written without branches so that a loop over many arguments is vectorised.
namespace exp_detail {
inline constexpr std::uint64_t kTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
inline constexpr double kInvLn2N = 0x1.71547652b82fep+5;  // 32 / ln 2
inline constexpr double kShift = 0x1.8p+52;               // rounds to an integer in the low bits
inline constexpr double kC0 = 0x1.c6af84b912394p-20, kC1 = 0x1.ebfce50fac4f3p-13,
                        kC2 = 0x1.62e42ff0c52d6p-6;
}  // namespace exp_detail

inline float weight_exp(float x) {
    using namespace exp_detail;
    const double xd = x;
    const double kds = std::fma(kInvLn2N, xd, kShift);
    const std::uint64_t ki = std::bit_cast<std::uint64_t>(kds);
    const double kd = kds - kShift;
    const double r = std::fma(kInvLn2N, xd, -kd);  // x * 32 / ln 2 - k, in [-1/2, 1/2]
    const double s = std::bit_cast<double>(kTable[ki & 31] + (ki << 47));  // 2^(k/32)
    const double z = std::fma(r, kC0, kC1);
    const double r2 = r * r;
    double y = std::fma(r, kC2, 1.0);
    y = std::fma(z, r2, y);
    const float e = static_cast<float>(y * s);
    // Beyond the table's range: 0 below half the smallest subnormal (and at
    // minus infinity), infinity above the largest float, not-a-number kept.
    const float low = x < -0x1.9fe368p6f ? 0.0f : e;
    const float high = x > 0x1.62e42ep6f ? HUGE_VALF : low;
    return x != x ? x + x : high;
}

// weight_exp of each of n values, in place: the same values, several at a
// time where the processor has the vector units for it.
void weight_exp_in_place(float *values, std::size_t n);

}  // namespace tfpix
