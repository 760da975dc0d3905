// The named pairs of temporal strength and window size offered by the preset
// picker, and the rule that names the pair on screen.
#pragma once

#include <QString>
#include <array>
#include <optional>

enum class DenoisePreset { light, standard, strong, custom };

namespace Presets {

// Picker order.
constexpr std::array<DenoisePreset, 4> allCases{DenoisePreset::light, DenoisePreset::standard,
                                                DenoisePreset::strong, DenoisePreset::custom};

QString rawValue(DenoisePreset p);
// Exact, case-sensitive raw value; anything else is no preset.
std::optional<DenoisePreset> fromRawValue(const QString &raw);
QString caption(DenoisePreset p);
// The table values of a named preset; custom has none.
std::optional<float> strength(DenoisePreset p);
std::optional<double> windowSize(DenoisePreset p);
// The named preset whose strength and window both lie close to the given pair,
// else custom. NaN never matches.
DenoisePreset matching(float strength, double windowSize);

}  // namespace Presets
