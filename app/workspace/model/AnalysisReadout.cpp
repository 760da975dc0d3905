/*
 * Turns analysis numbers into display words, colours and symbol names by fixed thresholds, keeping
 * no state; the score from ghostingRisk() is what ghostingLevel() grades.
 */
#include "app/workspace/model/AnalysisReadout.h"

namespace AnalysisReadout {

Level motionLevel(float m) {
    // The limits belong to the higher level: exactly 1.0 is Medium and exactly 4.0 is High.
    if (m < 1.0f) return {QStringLiteral("Low"), NamedColor::green, {}};
    if (m < 4.0f) return {QStringLiteral("Medium"), NamedColor::orange, {}};
    return {QStringLiteral("High"), NamedColor::red, {}};  // NaN lands here too
}

QString motionValueText(float m) {
    return QString::asprintf("(%.1f px avg)", static_cast<double>(m));
}

// Motion 2, window 15 and strength 1.5 give 2 * 1 * 1 / 5 = 0.4, a moderate risk. A window of 1
// gives 0. A NaN motion passes the floor and ends as High.
double ghostingRisk(float motionAvg, double windowSize, float strength) {
    double m = motionAvg;
    if (m <= 0.1) m = 0.1;
    const double w = (windowSize - 1.0) / 14.0;
    const double s = static_cast<double>(strength) / 1.5;
    return m * w * s / 5.0;
}

Level ghostingLevel(double score) {
    if (score < 0.3)
        return {QStringLiteral("Low ghosting risk"), NamedColor::green,
                QStringLiteral("checkmark.circle.fill")};
    if (score < 0.7)
        return {QStringLiteral("Moderate ghosting risk"), NamedColor::orange,
                QStringLiteral("exclamationmark.triangle.fill")};
    return {QStringLiteral("High ghosting risk \u2014 reduce window or lower strength"),
            NamedColor::red, QStringLiteral("xmark.circle.fill")};
}

std::optional<CameraBox> cameraBox(const std::optional<QString> &cameraModel,
                                   const std::optional<int> &iso,
                                   const std::optional<QString> &matchedProfile,
                                   const std::optional<float> &suggestedSigma) {
    if (!cameraModel && !iso) return std::nullopt;
    CameraBox box;
    // When only the ISO is known the name stays empty.
    box.name = matchedProfile.value_or(cameraModel.value_or(QString()));
    if (iso) box.isoChip = QStringLiteral("ISO %1").arg(*iso);
    if (suggestedSigma)
        box.suggestion = QString::asprintf("Suggested: %.1f", static_cast<double>(*suggestedSigma));
    return box;
}

}  // namespace AnalysisReadout
