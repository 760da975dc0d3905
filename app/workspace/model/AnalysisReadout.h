// What the analysis found, as the sidebar shows it: the motion level, the
// ghosting risk of the chosen settings and the camera box.
#pragma once

#include <QString>
#include <optional>

#include "app/workspace/model/DisplayTexts.h"

namespace AnalysisReadout {

struct Level {
    QString word;  // motion: "Low"...; ghosting: the badge text
    NamedColor color;
    QString symbol;  // ghosting only
};

Level motionLevel(float motionAvg);
QString motionValueText(float motionAvg);  // "(2.3 px avg)"

// m * w * s / 5 with m = max(motion, 0.1), w = (window - 1) / 14, s = strength / 1.5.
double ghostingRisk(float motionAvg, double windowSize, float strength);
Level ghostingLevel(double score);

struct CameraBox {
    QString name;                       // profile name, else model, else empty
    std::optional<QString> isoChip;     // "ISO 800"
    std::optional<QString> suggestion;  // "Suggested: 2.5"
};
// Nothing when neither model nor ISO is known.
std::optional<CameraBox> cameraBox(const std::optional<QString> &cameraModel,
                                   const std::optional<int> &iso,
                                   const std::optional<QString> &matchedProfile,
                                   const std::optional<float> &suggestedSigma);

}  // namespace AnalysisReadout
