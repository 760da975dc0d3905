#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/engine/FrameRender.h"

namespace {

std::uint8_t srgb(double linear) {
    const double s =
        linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
    return static_cast<std::uint8_t>(std::lround(std::clamp(s, 0.0, 1.0) * 255.0));
}

const std::uint8_t *px(const FrameImage &img, int x, int y) {
    return reinterpret_cast<const std::uint8_t *>(img.rgba.constData()) +
           (static_cast<std::size_t>(y) * img.width + x) * 4;
}

// An RGGB mosaic of a flat colour.
std::vector<std::uint16_t> flat(int w, int h, std::uint16_t r, std::uint16_t g, std::uint16_t b) {
    std::vector<std::uint16_t> m(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m[y * w + x] = (y & 1) == 0 ? ((x & 1) == 0 ? r : g) : ((x & 1) == 0 ? g : b);
    return m;
}

}  // namespace

TEST(FrameRender, FlatColourSurvivesTheDemosaicEverywhereIncludingEdges) {
    // Each site's missing colours come from its own colour's neighbours, also
    // at the borders (a mirror by one would borrow the wrong colour there).
    const auto m = flat(6, 4, 16384, 32768, 8192);
    RenderOptions o;
    o.redGain = 2.0f;  // white balance from the clip's metadata
    const FrameImage img = renderBayer(m.data(), 6, 4, o);
    ASSERT_EQ(img.width, 6);
    ASSERT_EQ(img.height, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            const std::uint8_t *p = px(img, x, y);
            EXPECT_EQ(p[0], srgb(32768.0 / 65535.0)) << x << "," << y;
            EXPECT_EQ(p[1], srgb(32768.0 / 65535.0)) << x << "," << y;
            EXPECT_EQ(p[2], srgb(8192.0 / 65535.0)) << x << "," << y;
            EXPECT_EQ(p[3], 255);
        }
}

TEST(FrameRender, MissingColoursAreMeansOfTheirNearestSamples) {
    // A mosaic whose every sample differs: check one site of each kind
    // against the bilinear means worked out by hand.
    const int w = 6, h = 6;
    std::vector<std::uint16_t> m(w * h);
    for (int i = 0; i < w * h; ++i) m[i] = static_cast<std::uint16_t>(1000 * (i + 1));
    const FrameImage img = renderBayer(m.data(), w, h, {});
    auto at = [&](int x, int y) { return static_cast<double>(m[y * w + x]) / 65535.0; };
    struct Case {
        int x, y;
        double r, g, b;
    } cases[] = {
        // red site (2,2): green = cross, blue = diagonal
        {2, 2, at(2, 2), (at(1, 2) + at(3, 2) + at(2, 1) + at(2, 3)) / 4,
         (at(1, 1) + at(3, 1) + at(1, 3) + at(3, 3)) / 4},
        // blue site (3,3)
        {3, 3, (at(2, 2) + at(4, 2) + at(2, 4) + at(4, 4)) / 4,
         (at(2, 3) + at(4, 3) + at(3, 2) + at(3, 4)) / 4, at(3, 3)},
        // green on a red row (3,2): red left/right, blue above/below
        {3, 2, (at(2, 2) + at(4, 2)) / 2, at(3, 2), (at(3, 1) + at(3, 3)) / 2},
        // green on a blue row (2,3): red above/below, blue left/right
        {2, 3, (at(2, 2) + at(2, 4)) / 2, at(2, 3), (at(1, 3) + at(3, 3)) / 2},
    };
    for (const Case &c : cases) {
        const std::uint8_t *p = px(img, c.x, c.y);
        // The display curve is tabulated: within one code of the exact value.
        EXPECT_NEAR(p[0], srgb(c.r), 1) << c.x << "," << c.y;
        EXPECT_NEAR(p[1], srgb(c.g), 1) << c.x << "," << c.y;
        EXPECT_NEAR(p[2], srgb(c.b), 1) << c.x << "," << c.y;
    }
}

TEST(FrameRender, SizeLimitKeepsTheAspectAndRgbPlanesRender) {
    struct Case {
        int w, h, maxW, maxH, wantW, wantH;
    } cases[] = {
        {1920, 1080, 480, 480, 480, 270}, {1080, 1920, 480, 480, 270, 480},
        {320, 200, 480, 480, 320, 200},   {4096, 2160, 0, 0, 4096, 2160},
        {5000, 2, 480, 480, 480, 1},
    };
    for (const Case &c : cases) {
        RenderOptions o;
        o.maxWidth = c.maxW;
        o.maxHeight = c.maxH;
        int w = 0, h = 0;
        renderSize(c.w, c.h, o, &w, &h);
        EXPECT_EQ(w, c.wantW) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.wantH) << c.w << "x" << c.h;
    }
    // Planes R, G, B of 4 x 2: a thumbnail of 2 x 1 takes the samples under
    // its pixels' centres.
    std::vector<std::uint16_t> planes(3 * 8);
    for (int i = 0; i < 8; ++i) {
        planes[i] = static_cast<std::uint16_t>(i * 8000);
        planes[8 + i] = 65535;
        planes[16 + i] = 0;
    }
    RenderOptions o;
    o.maxWidth = 2;
    o.maxHeight = 2;
    const FrameImage img = renderRgbPlanes(planes.data(), 4, 2, o);
    ASSERT_EQ(img.width, 2);
    ASSERT_EQ(img.height, 1);
    EXPECT_EQ(px(img, 0, 0)[0], srgb(8000 * 5 / 65535.0));  // sample (1, 1)
    EXPECT_EQ(px(img, 1, 0)[0], srgb(8000 * 7 / 65535.0));  // sample (3, 1)
    EXPECT_EQ(px(img, 1, 0)[1], 255);
    EXPECT_EQ(px(img, 1, 0)[2], 0);
    EXPECT_TRUE(renderBayer(nullptr, 4, 4, {}).isNull());
    EXPECT_TRUE(renderBayer(planes.data(), 0, 4, {}).isNull());
}
