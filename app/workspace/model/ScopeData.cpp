// oneTBB before any Qt header: Qt's emit macro breaks TBB's profiling header.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "app/workspace/model/ScopeData.h"

#include <algorithm>
#include <cstring>

namespace ScopeModes {
QString rawValue(ScopeMode m) {
    return m == ScopeMode::waveform ? QStringLiteral("Waveform") : QStringLiteral("Histogram");
}
std::optional<ScopeMode> fromRawValue(const QString &raw) {
    if (raw == QLatin1String("Histogram")) return ScopeMode::histogram;
    if (raw == QLatin1String("Waveform")) return ScopeMode::waveform;
    return std::nullopt;
}
}  // namespace ScopeModes

int ScopeData::lumaLevel(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Kept in float on purpose: grey 13 measures 12, as the scope always has.
    const float luma = (static_cast<float>(r) * 0.2126f + static_cast<float>(g) * 0.7152f) +
                       static_cast<float>(b) * 0.0722f;
    return std::min(static_cast<int>(luma), 255);
}

ScopeData::Geometry ScopeData::waveformGeometry(std::int64_t width, int columns) {
    const std::int64_t c = std::max(columns, 1);
    Geometry g;
    g.step = width / c;
    if (g.step < 1) {
        g.step = 1;
        g.columns = width;
    } else {
        g.columns = std::max<std::int64_t>(width / g.step, 1);
    }
    return g;
}

std::optional<ScopeData> ScopeData::compute(const RgbaImage &image, int columns) {
    if (!image.valid()) return std::nullopt;
    return compute(image.pixels.data(), image.width, image.height, columns);
}

std::optional<ScopeData> ScopeData::compute(const std::uint8_t *rgba, std::int64_t w,
                                            std::int64_t h, int columns) {
    if (!rgba || w < 1 || h < 1) return std::nullopt;
    // Two parallel passes: rows in bands count the histograms and note each
    // pixel's luma level; then each waveform column gathers its slice of
    // every row, top to bottom.
    using Counts = std::array<std::array<std::uint64_t, 256>, 4>;
    const Geometry geo = waveformGeometry(w, columns);
    std::vector<std::uint8_t> levels(static_cast<std::size_t>(w * h));
    const Counts counts = tbb::parallel_reduce(
        tbb::blocked_range<std::int64_t>(0, h, 8), Counts{},
        [&](const tbb::blocked_range<std::int64_t> &rows, Counts c) {
            for (std::int64_t y = rows.begin(); y < rows.end(); ++y) {
                const std::uint8_t *p = rgba + y * w * 4;
                std::uint8_t *lv = levels.data() + y * w;
                for (std::int64_t x = 0; x < w; ++x, p += 4) {
                    const int level = lumaLevel(p[0], p[1], p[2]);
                    ++c[0][p[0]];
                    ++c[1][p[1]];
                    ++c[2][p[2]];
                    ++c[3][static_cast<std::size_t>(level)];
                    lv[x] = static_cast<std::uint8_t>(level);
                }
            }
            return c;
        },
        [](Counts a, const Counts &b) {
            for (std::size_t k = 0; k < 4; ++k)
                for (std::size_t i = 0; i < 256; ++i) a[k][i] += b[k][i];
            return a;
        });
    ScopeData out;
    out.waveformColumns.resize(static_cast<std::size_t>(geo.columns));
    tbb::parallel_for(std::int64_t(0), geo.columns, [&](std::int64_t k) {
        auto &col = out.waveformColumns[static_cast<std::size_t>(k)];
        col.resize(static_cast<std::size_t>(h * geo.step));
        for (std::int64_t y = 0; y < h; ++y)
            std::memcpy(col.data() + y * geo.step, levels.data() + y * w + k * geo.step,
                        static_cast<std::size_t>(geo.step));
    });
    // The extremes are left out of the scale so a clipped sky or crushed
    // shadows do not flatten the rest of the curve.
    std::uint64_t peak = 0;
    for (const auto &c : counts)
        peak = std::max(peak, *std::max_element(c.begin() + 1, c.end() - 1));
    const float m = static_cast<float>(peak);
    Histogram *hists[4] = {&out.rHist, &out.gHist, &out.bHist, &out.lumaHist};
    for (int k = 0; k < 4; ++k) {
        for (int i = 0; i < 256; ++i) {
            const auto n = counts[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
            // With nothing between the extremes there is no scale: an occupied
            // extreme shows full, an empty one nothing.
            const float v =
                m > 0.0f ? std::min(static_cast<float>(n) / m, 1.0f) : (n > 0 ? 1.0f : 0.0f);
            (*hists[k])[static_cast<std::size_t>(i)] = v;
        }
    }
    out.imageWidth = w;
    out.imageHeight = h;
    return out;
}
