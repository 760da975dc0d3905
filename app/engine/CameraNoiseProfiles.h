// The built-in camera noise profiles: which camera a clip's metadata names
// and what noise level its ISO suggests. Constant data, built once.
#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <vector>

struct CameraNoiseProfile {
    QString pattern;  // matched case-insensitively anywhere in the camera text
    QString name;     // shown to the user
    std::vector<std::pair<int, float>> points;  // (ISO, noise level), ascending ISO
};

// The table, searched in order; the first matching row wins, so the more
// specific model comes before the one whose name it contains.
const std::vector<CameraNoiseProfile> &cameraNoiseProfiles();

// Piecewise-linear noise level at iso, clamped to the end points; 0 with no
// points.
float interpolateCurve(int iso, const std::vector<std::pair<int, float>> &points);

// The suggestion for a camera text and ISO: the first matching row and its
// level at that ISO.
struct NoiseSuggestion {
    QString profileName;
    float sigma = 0;
};
std::optional<NoiseSuggestion> suggestNoise(const QString &camera, int iso);
