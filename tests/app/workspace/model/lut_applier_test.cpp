// The LUT applier against a naive trilinear reference and hand-computed bytes.
#include <gtest/gtest.h>
#include <cmath>
#include <random>

#include "app/workspace/model/LutApplier.h"

namespace {

// The buffer must hold w * h * 4 bytes in RGBA order; its length is not checked here.
ImageRef imageOf(std::vector<std::uint8_t> rgba, std::int64_t w, std::int64_t h) {
    auto img = std::make_shared<RgbaImage>();
    img->width = w;
    img->height = h;
    img->pixels = std::move(rgba);
    return img;
}

// Column x holds the grey value x, so reading the output at x gives the result for that input
// byte.
ImageRef greyRamp() {
    std::vector<std::uint8_t> px;
    for (int v = 0; v < 256; ++v)
        px.insert(px.end(), {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v), 255});
    return imageOf(px, 256, 1);
}

// Puts the same curve on all three channels and leaves the domain at its default.
CubeLUT oneD(std::vector<float> column) {
    CubeLUT lut;
    lut.type = CubeLUT::LUTType::oneD;
    lut.size = static_cast<std::int64_t>(column.size());
    for (float v : column) lut.data.push_back({v, v, v});
    return lut;
}

// Red is the innermost loop, which matches the index r + g * n + b * n * n used by the reference.
// n must be at least 2, because the entries are divided by n - 1.
CubeLUT identity3D(int n) {
    CubeLUT lut;
    lut.size = n;
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r)
                lut.data.push_back(
                    {float(r) / float(n - 1), float(g) / float(n - 1), float(b) / float(n - 1)});
    return lut;
}

// Straight from the definition, in double: clamp into the domain, find the
// cell, weigh its eight corners.
std::array<double, 3> reference3D(const CubeLUT &lut, const std::uint8_t *p, double k) {
    const int n = static_cast<int>(lut.size);
    double t[3];
    int i[3];
    for (int c = 0; c < 3; ++c) {
        // The floor of 1e-6 on the width avoids a division by zero when both bounds are equal.
        double u = (p[c] / 255.0 - lut.domainMin[c]) /
                   std::max(double(lut.domainMax[c]) - lut.domainMin[c], 1e-6);
        u = std::clamp(u, 0.0, 1.0) * (n - 1);
        // Stopping at n - 2 keeps the upper corner inside the table. With n = 5 a full channel
        // gives u = 4, so cell 3 with t = 1, which lands exactly on entry 4.
        i[c] = std::min(n - 2, int(u));
        t[c] = u - i[c];
    }
    std::array<double, 3> out{};
    for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (int corner = 0; corner < 8; ++corner) {
            // The three bits of corner choose the lower or upper neighbour for red, green and
            // blue; the eight weights add up to 1.
            const int dr = corner & 1, dg = (corner >> 1) & 1, db = (corner >> 2) & 1;
            const double wgt =
                (dr ? t[0] : 1 - t[0]) * (dg ? t[1] : 1 - t[1]) * (db ? t[2] : 1 - t[2]);
            v += wgt * lut.data[size_t((i[0] + dr) + (i[1] + dg) * n + (i[2] + db) * n * n)][c];
        }
        const double x = p[c] / 255.0;
        // k blends from the input to the table value: 0 keeps the pixel and 1 replaces it.
        out[c] = std::clamp((x + (v - x) * k) * 255.0, 0.0, 255.0);
    }
    return out;
}

TEST(LutApplier, ThreeDMatchesNaiveTrilinear) {
    // A fixed seed repeats the same tables and pixels on each run. Entries reach from -0.1 to 1.1,
    // so the clamp on the output is exercised too.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(-0.1f, 1.1f);
    for (int n : {2, 5, 17}) {
        CubeLUT lut;
        lut.size = n;
        lut.domainMin = {0.05f, 0.f, 0.1f};
        lut.domainMax = {0.95f, 1.f, 0.8f};
        for (int e = 0; e < n * n * n; ++e) lut.data.push_back({unit(rng), unit(rng), unit(rng)});
        std::vector<std::uint8_t> px(64 * 48 * 4);
        for (auto &b : px) b = std::uint8_t(rng());
        const auto img = imageOf(px, 64, 48);
        for (float blend : {1.0f, 0.35f, 3.0f}) {
            const auto out = LutApplier::applyLUT(lut, img, blend);
            ASSERT_TRUE(out);
            for (size_t p = 0; p < px.size(); p += 4) {
                // A blend of 3.0 must act like 1.0, so the reference is capped. The tolerance of
                // one level leaves room for the applier cutting fractions off where the reference
                // keeps them.
                const auto ref = reference3D(lut, &px[p], std::min(blend, 1.0f));
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(out->pixels[p + c], ref[c], 1.0)
                        << "n=" << n << " pixel " << p / 4 << " c" << c;
                ASSERT_EQ(out->pixels[p + 3], px[p + 3]);  // alpha untouched
            }
        }
    }
}

TEST(LutApplier, HandComputedBytes) {
    const auto ramp = greyRamp();
    auto at = [](const ImageRef &img, int x) { return int(img->pixels[size_t(x) * 4]); };

    const auto half = LutApplier::applyLUT(oneD({0.5f, 0.5f, 0.5f}), ramp, 1.0f);
    // 0.5 * 255 is 127.5, and the fraction is cut off, not rounded up.
    for (int x : {0, 100, 255}) EXPECT_EQ(at(half, x), 127);

    const auto invert = LutApplier::applyLUT(oneD({1.0f, 0.0f}), ramp, 1.0f);
    EXPECT_EQ(at(invert, 0), 255);
    EXPECT_EQ(at(invert, 1), 254);
    // The exact answer is 1, but the float result falls just below it and is cut to 0.
    EXPECT_EQ(at(invert, 254), 0);
    const auto halfInvert = LutApplier::applyLUT(oneD({1.0f, 0.0f}), ramp, 0.5f);
    // Halfway between x and 1 - x is 0.5 for any input, hence 127 everywhere.
    for (int x : {0, 1, 128, 255}) EXPECT_EQ(at(halfInvert, x), 127);

    // Identity tables whose entries floats hold exactly change nothing.
    for (int n : {2, 3, 5, 9, 17, 33}) {
        // n - 1 is a power of two for each of these sizes, so the fractions k / (n - 1) carry no
        // rounding error.
        const auto out = LutApplier::applyLUT(identity3D(n), ramp, 0.6f);
        EXPECT_EQ(out->pixels, ramp->pixels) << n;
    }

    // A collapsed domain sends everything above its bound to the last entry.
    CubeLUT flat = oneD({0.0f, 1.0f});
    // 127 / 255 is 0.498 and lies below the bound. 128 / 255 is 0.502, and dividing the 0.002
    // above the bound by a tiny width goes far past 1 and is clamped to the last entry.
    flat.domainMin = flat.domainMax = {0.5f, 0.5f, 0.5f};
    const auto step = LutApplier::applyLUT(flat, ramp, 1.0f);
    EXPECT_EQ(at(step, 127), 0);
    EXPECT_EQ(at(step, 128), 255);
}

TEST(LutApplier, NeverReadsOutsideTheTable) {
    const auto ramp = greyRamp();
    // Intensity up to 0.001 hands back the very same image.
    EXPECT_EQ(LutApplier::applyLUT(oneD({0.f, 1.f}), ramp, 0.001f), ramp);

    // Four tables that must be refused: a single entry leaves no pair to interpolate between, a
    // size of 0 has no cells, one table has 26 of its 27 entries, and the cube of 3000000 is
    // beyond 64 bits.
    CubeLUT tiny = oneD({0.5f});
    CubeLUT empty3D;
    empty3D.size = 0;
    CubeLUT short3D = identity3D(3);
    short3D.data.pop_back();
    CubeLUT huge3D = identity3D(2);
    huge3D.size = 3000000;
    for (const CubeLUT *bad : {&tiny, &empty3D, &short3D, &huge3D}) {
        EXPECT_FALSE(LutApplier::applyLUT(*bad, ramp, 1.0f));
        auto px = ramp->pixels;
        EXPECT_FALSE(LutApplier::applyInPlace(*bad, px.data(), 256, 1, 1.0f));
        // A refusal in place must come before the first write, so the buffer is compared byte for
        // byte.
        EXPECT_EQ(px, ramp->pixels);
    }
    // Non-finite values that reach the applier still index inside the table.
    CubeLUT odd = oneD({0.f, 1.f});
    // NaN compares false with everything and can slip through a clamp, and an infinite bound leads
    // to infinity divided by infinity. Only success is checked, as no particular colour is
    // expected.
    odd.domainMin = {NAN, -INFINITY, 0.f};
    EXPECT_TRUE(LutApplier::applyLUT(odd, ramp, 1.0f));
    // An image without pixels is refused even though the table itself is valid.
    EXPECT_FALSE(LutApplier::applyLUT(oneD({0.f, 1.f}), imageOf({}, 0, 0), 1.0f));
}

}  // namespace
