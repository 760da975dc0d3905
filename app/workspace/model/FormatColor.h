// The badge colour a tab takes from its clip's extension.
#pragma once

#include <optional>
#include <QString>

struct RgbColor {
  double r = 0, g = 0, b = 0;  // sRGB, 0..1
  friend bool operator==(const RgbColor &, const RgbColor &) = default;
};

// The colour of an extension, compared exactly (the loader lower-cases it);
// nothing means the toolkit's secondary colour.
std::optional<RgbColor> formatColor(const QString &extension);
