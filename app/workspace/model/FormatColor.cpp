#include "app/workspace/model/FormatColor.h"

std::optional<RgbColor> formatColor(const QString &ext) {
  struct Entry {
    const char *ext;
    RgbColor color;
  };
  static const Entry table[] = {
      {"mov", {1.0, 0.58, 0.0}},   {"braw", {0.61, 0.35, 0.71}}, {"ari", {0.16, 0.5, 0.73}},
      {"mxf", {0.16, 0.5, 0.73}},  {"r3d", {0.91, 0.3, 0.24}},   {"dng", {0.1, 0.74, 0.61}},
      {"crm", {0.85, 0.11, 0.14}}, {"nraw", {0.98, 0.82, 0.0}},
  };
  for (const Entry &e : table)
    if (ext == QLatin1String(e.ext)) return e.color;
  return std::nullopt;
}
