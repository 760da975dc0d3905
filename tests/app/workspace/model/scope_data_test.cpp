// Scope measurement against small hand-computed pictures.
#include <gtest/gtest.h>

#include "app/workspace/model/ScopeData.h"

namespace {

// Checks the histograms and waveform columns measured from an RGBA picture, using pictures small
// enough to count by hand. The helper makes a picture of one colour with full alpha, and tests
// that need a second colour overwrite single pixels. Each histogram is scaled by its own highest
// entry, with the extremes kept out of that scale so that large black areas do not flatten the
// rest.
RgbaImage solid(std::int64_t w, std::int64_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbaImage img{w, h, std::vector<std::uint8_t>(size_t(w * h * 4), 255)};
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
        img.pixels[i] = r;
        img.pixels[i + 1] = g;
        img.pixels[i + 2] = b;
    }
    return img;
}

TEST(ScopeData, LumaLevelsAreSinglePrecisionTruncated) {
    struct Case {
        // The levels fit weights of 0.2126, 0.7152 and 0.0722, with the sum cut to a whole number:
        // 100, 150, 200 gives 142.98, so 142. Grey 13 comes out as 12 because its single-precision
        // sum falls just short of 13.
        int r, g, b, level;
    } cases[] = {{100, 150, 200, 142}, {255, 0, 0, 54},     {0, 255, 0, 182}, {0, 0, 255, 18},
                 {255, 255, 255, 255}, {13, 13, 13, 12},    {0, 0, 0, 0},     {1, 1, 1, 1},
                 {2, 2, 2, 2},         {128, 128, 128, 128}};
    for (const Case &c : cases)
        EXPECT_EQ(ScopeData::lumaLevel(std::uint8_t(c.r), std::uint8_t(c.g), std::uint8_t(c.b)),
                  c.level)
            << c.r << "," << c.g << "," << c.b;
}

TEST(ScopeData, WaveformGeometry) {
    struct Case {
        std::int64_t w, step, columns;
    } cases[] = {{1920, 6, 320}, {1000, 3, 333}, {599, 1, 599}, {600, 2, 300}, {200, 1, 200}};
    for (const Case &c : cases) {
        // The step is the width divided by 300 and cut, but at least 1, and the columns are the
        // width divided by the step: 1000 / 300 gives 3, and 1000 / 3 gives 333.
        const auto g = ScopeData::waveformGeometry(c.w, 300);
        EXPECT_EQ(g.step, c.step) << c.w;
        EXPECT_EQ(g.columns, c.columns) << c.w;
    }
    const auto full = ScopeData::compute(solid(1000, 2, 9, 9, 9), 300);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->waveformColumns.size(), 333u);
    EXPECT_EQ(full->waveformColumns[0].size(), 6u);  // 3 pixels by 2 rows; x = 999 in none
}

TEST(ScopeData, OnePixelAndExtremes) {
    const auto one = ScopeData::compute(solid(1, 1, 128, 128, 128), 300);
    ASSERT_TRUE(one);
    for (const auto *h : {&one->rHist, &one->gHist, &one->bHist, &one->lumaHist})
        for (int i = 0; i < 256; ++i) EXPECT_EQ((*h)[size_t(i)], i == 128 ? 1.0f : 0.0f);
    ASSERT_EQ(one->waveformColumns.size(), 1u);
    EXPECT_EQ(one->waveformColumns[0], std::vector<std::uint8_t>{128});
    EXPECT_EQ(one->imageWidth, 1);

    // Half black, half grey: level 0 is left out of the scale and caps at 1.
    RgbaImage half = solid(2, 2, 0, 0, 0);
    // Pixels 1 and 3 are the right-hand ones of the two rows. Three bytes are filled, which leaves
    // alpha alone.
    for (int p : {1, 3}) std::fill_n(half.pixels.begin() + p * 4, 3, std::uint8_t(128));
    const auto h = ScopeData::compute(half, 300);
    EXPECT_EQ(h->lumaHist[0], 1.0f);
    EXPECT_EQ(h->lumaHist[128], 1.0f);
    // Rows from the top, left to right: column 0 holds x = 0 of both rows.
    EXPECT_EQ(h->waveformColumns[1], (std::vector<std::uint8_t>{128, 128}));

    // Three pixels at 0 against one at 10: entry 0 is capped at 1, not 3.
    RgbaImage dark = solid(4, 1, 0, 0, 0);
    std::fill_n(dark.pixels.begin(), 3, std::uint8_t(10));
    const auto d = ScopeData::compute(dark, 300);
    EXPECT_EQ(d->rHist[0], 1.0f);
    EXPECT_EQ(d->rHist[10], 1.0f);

    // Only extremes: occupied ones show full, the rest nothing.
    const auto white = ScopeData::compute(solid(3, 3, 255, 255, 255), 300);
    EXPECT_EQ(white->rHist[255], 1.0f);
    EXPECT_EQ(white->rHist[0], 0.0f);

    // A picture without pixels gives no measurement at all.
    EXPECT_FALSE(ScopeData::compute(RgbaImage{}, 300));
}

TEST(ScopeData, ModeRawValues) {
    EXPECT_EQ(ScopeModes::fromRawValue("Waveform"), ScopeMode::waveform);
    EXPECT_EQ(ScopeModes::fromRawValue("waveform"), std::nullopt);
    EXPECT_EQ(ScopeModes::rawValue(ScopeMode::histogram), "Histogram");
}

}  // namespace
