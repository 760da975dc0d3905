/*
 * Suggests a noise level from a camera's name and ISO. The camera text is tried against the
 * table's patterns in row order, and the first match supplies both the profile name and the curve,
 * which is then interpolated at the ISO. The table and its compiled patterns are function-local
 * statics, built on first use and paired by index, so both must keep the same length and order.
 */
#include "app/engine/CameraNoiseProfiles.h"

#include <QRegularExpression>

const std::vector<CameraNoiseProfile> &cameraNoiseProfiles() {
    // Row order decides overlaps: "Canon EOS R5 C" matches both R5 patterns, so the R5 C row has
    // to stay above the R5 row. Each curve needs ascending ISOs, because interpolateCurve takes
    // the first and last points as its limits.
    static const std::vector<CameraNoiseProfile> table = {
        {QStringLiteral("(?i)nikon.*z\\s*6"),
         QStringLiteral("Nikon Z6 / Z6 II / Z6 III"),
         {{100, 0.8f},
          {200, 1.0f},
          {400, 1.5f},
          {800, 2.5f},
          {1600, 4.0f},
          {3200, 6.0f},
          {6400, 9.0f},
          {12800, 14.0f},
          {25600, 22.0f}}},
        {QStringLiteral("(?i)nikon.*z\\s*(8|9)"),
         QStringLiteral("Nikon Z8 / Z9"),
         {{64, 0.5f},
          {100, 0.7f},
          {200, 0.9f},
          {400, 1.3f},
          {800, 2.2f},
          {1600, 3.5f},
          {3200, 5.5f},
          {6400, 8.0f},
          {12800, 12.0f},
          {25600, 18.0f}}},
        {QStringLiteral("(?i)nikon.*z\\s*5"),
         QStringLiteral("Nikon Z5"),
         {{100, 0.9f},
          {400, 1.6f},
          {800, 2.8f},
          {1600, 4.5f},
          {3200, 7.0f},
          {6400, 10.0f},
          {12800, 16.0f}}},
        {QStringLiteral("(?i)canon.*r5\\s*c"),
         QStringLiteral("Canon EOS R5 C"),
         {{100, 0.6f},
          {400, 1.2f},
          {800, 2.0f},
          {1600, 3.2f},
          {3200, 5.0f},
          {6400, 7.5f},
          {12800, 11.0f},
          {25600, 17.0f}}},
        {QStringLiteral("(?i)canon.*r5"),
         QStringLiteral("Canon EOS R5"),
         {{100, 0.7f},
          {400, 1.3f},
          {800, 2.2f},
          {1600, 3.5f},
          {3200, 5.5f},
          {6400, 8.0f},
          {12800, 12.0f}}},
        {QStringLiteral("(?i)canon.*r3"),
         QStringLiteral("Canon EOS R3"),
         {{100, 0.7f},
          {400, 1.2f},
          {800, 2.0f},
          {1600, 3.0f},
          {3200, 4.8f},
          {6400, 7.0f},
          {12800, 10.0f},
          {25600, 15.0f}}},
        {QStringLiteral("(?i)panasonic.*(s1h|s5|s5ii|gh6|gh7)"),
         QStringLiteral("Panasonic S1H / S5 / GH6"),
         {{100, 0.8f},
          {400, 1.5f},
          {800, 2.5f},
          {1600, 4.0f},
          {3200, 6.5f},
          {6400, 9.5f},
          {12800, 14.0f}}},
        {QStringLiteral("(?i)sony.*(a7s|fx3|fx6|fx9)"),
         QStringLiteral("Sony A7S III / FX3 / FX6"),
         {{100, 0.5f},
          {400, 0.9f},
          {800, 1.5f},
          {1600, 2.5f},
          {3200, 4.0f},
          {6400, 6.0f},
          {12800, 9.0f},
          {25600, 13.0f},
          {51200, 20.0f}}},
        {QStringLiteral("(?i)red.*(komodo|raptor|v-raptor|dsmc3)"),
         QStringLiteral("RED Komodo / V-Raptor"),
         {{250, 0.6f}, {800, 1.5f}, {1600, 2.8f}, {3200, 4.5f}, {6400, 7.0f}, {12800, 10.0f}}},
    };
    return table;
}

float interpolateCurve(int iso, const std::vector<std::pair<int, float>> &points) {
    if (points.empty()) return 0;
    const float x = static_cast<float>(iso);
    // Outside the curve the end value holds instead of being extrapolated: with the Z6 row, ISO 50
    // gives 0.8 and ISO 51200 gives 22. An unknown ISO passed as 0 likewise gets the lowest
    // point's level.
    if (x <= static_cast<float>(points.front().first)) return points.front().second;
    if (x >= static_cast<float>(points.back().first) || points.size() == 1)
        return points.back().second;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const float x0 = static_cast<float>(points[i].first);
        const float x1 = static_cast<float>(points[i + 1].first);
        if (x0 <= x && x <= x1) {
            const float y0 = points[i].second, y1 = points[i + 1].second;
            // Equal neighbouring ISOs would divide by zero; the lower one holds.
            if (x1 == x0) return y0;
            // For ISO 600 on the Z6 row the neighbours are (400, 1.5) and (800, 2.5), giving 1.5 +
            // 1.0 * 200 / 400 = 2.0.
            return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
        }
    }
    return points.back().second;  // points out of order
}

std::optional<NoiseSuggestion> suggestNoise(const QString &camera, int iso) {
    // Compiled once: the patterns are constant.
    static const std::vector<QRegularExpression> compiled = [] {
        std::vector<QRegularExpression> out;
        // One entry per row, even for a pattern that fails to compile, so that index i means the
        // same camera in both lists.
        for (const CameraNoiseProfile &p : cameraNoiseProfiles()) out.emplace_back(p.pattern);
        return out;
    }();
    const auto &table = cameraNoiseProfiles();
    for (std::size_t i = 0; i < table.size(); ++i) {
        // An invalid pattern is passed over, and the rows after it are still tried.
        if (!compiled[i].isValid()) continue;
        if (compiled[i].match(camera).hasMatch())
            return NoiseSuggestion{table[i].name, interpolateCurve(iso, table[i].points)};
    }
    return std::nullopt;
}
