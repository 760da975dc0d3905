/*
 * Keeps each named preset's strength and window in two parallel tables, read forwards by strength
 * and windowSize and searched backwards by matching. A preset's enum value is its index into both
 * tables, so the order of the enum, the tables and allCases must change together.
 */
#include "app/workspace/model/DenoisePreset.h"

#include <cmath>

namespace Presets {
namespace {
// Indexed by light = 0, standard = 1, strong = 2. Custom would be index 3, past the end, so both
// lookups return before indexing for it.
constexpr std::array<float, 3> kStrength{0.8f, 1.2f, 1.5f};
constexpr std::array<double, 3> kWindow{7.0, 11.0, 15.0};
}  // namespace

QString rawValue(DenoisePreset p) {
    switch (p) {
        case DenoisePreset::light:
            return QStringLiteral("Light");
        case DenoisePreset::standard:
            return QStringLiteral("Standard");
        case DenoisePreset::strong:
            return QStringLiteral("Strong");
        case DenoisePreset::custom:
            break;
    }
    return QStringLiteral("Custom");
}

std::optional<DenoisePreset> fromRawValue(const QString &raw) {
    for (DenoisePreset p : allCases)
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

QString caption(DenoisePreset p) {
    switch (p) {
        case DenoisePreset::light:
            return QStringLiteral("Preserves maximum detail");
        case DenoisePreset::standard:
            return QStringLiteral("Balanced noise reduction");
        case DenoisePreset::strong:
            return QStringLiteral("Maximum noise reduction");
        case DenoisePreset::custom:
            break;
    }
    return QStringLiteral("Manual slider control");
}

std::optional<float> strength(DenoisePreset p) {
    if (p == DenoisePreset::custom) return std::nullopt;
    return kStrength[static_cast<size_t>(p)];
}

std::optional<double> windowSize(DenoisePreset p) {
    if (p == DenoisePreset::custom) return std::nullopt;
    return kWindow[static_cast<size_t>(p)];
}

DenoisePreset matching(float s, double w) {
    // Strength is compared in single precision, the window in double, both
    // strictly: the tolerances are part of what users see as "on the preset".
    for (size_t i = 0; i < kStrength.size(); ++i) {
        // Single precision decides the edge: 1.25 minus 1.2f is 0.04999995, below 0.05f, so 1.25
        // with window 11 is still standard. Strength 0.8 with window 11 fits no single row and
        // gives custom.
        const float ds = std::fabs(kStrength[i] - s);
        const double dw = std::fabs(kWindow[i] - w);
        if (ds < 0.05f && dw < 0.5) return allCases[i];
    }
    return DenoisePreset::custom;
}

}  // namespace Presets
