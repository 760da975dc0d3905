// The measurement of one picture for the video scopes: four normalised
// 256-level histograms and the luma levels of each waveform column.
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/workspace/model/RgbaImage.h"

enum class ScopeMode { histogram, waveform };

namespace ScopeModes {
QString rawValue(ScopeMode m);
std::optional<ScopeMode> fromRawValue(const QString &raw);
}  // namespace ScopeModes

struct ScopeData {
    using Histogram = std::array<float, 256>;
    Histogram rHist{}, gHist{}, bHist{}, lumaHist{};
    // Per column, the luma level of each pixel in it, rows from the top.
    std::vector<std::vector<std::uint8_t>> waveformColumns;
    std::int64_t imageWidth = 0;
    std::int64_t imageHeight = 0;

    friend bool operator==(const ScopeData &, const ScopeData &) = default;

    // Nothing for a picture without pixels. columns is at least 1.
    static std::optional<ScopeData> compute(const RgbaImage &image, int columns);
    // The same over rows of width * 4 bytes.
    static std::optional<ScopeData> compute(const std::uint8_t *rgba, std::int64_t width,
                                            std::int64_t height, int columns);

    // Luma level of one pixel: single precision, in this order, truncated.
    static int lumaLevel(std::uint8_t r, std::uint8_t g, std::uint8_t b);

    // Waveform geometry for a width: pixels per column and column count.
    struct Geometry {
        std::int64_t step = 1;
        std::int64_t columns = 0;
    };
    static Geometry waveformGeometry(std::int64_t width, int columns);
};
