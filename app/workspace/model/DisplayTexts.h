// The texts the workspace shows for times, progress, speeds, sizes and queue
// rows, and the colours it names. Views draw these; they compute nothing.
#pragma once

#include <QString>
#include <optional>

enum class NamedColor { green, orange, red, blue, purple, secondary };

namespace DisplayTexts {

// "45s elapsed", "1m 5s elapsed" (no hours unit).
QString elapsedText(double seconds);
// The completion pill: the elapsed text without " elapsed"; "<1s" below a
// second.
QString elapsedPill(double seconds);
// Whole percent of a 0..1 progress, truncated.
long long wholePercent(double progress);
QString percentText(double progress);  // "42%"
// "8.3 fps" when fps is above 0.01, else nothing.
std::optional<QString> speedText(double fps);
// "Starting..." until the total is known, then "Frame 12 of 240".
QString frameCaption(long long frame, long long total);
// What a run, a queue item or a preview shows while another job has the core.
QString waitingForCoreText();
// A finished queue item's line: "Complete", and the name of the file written.
QString completeLine(const QString &outputPath);
// The window-size readout: "9 frames", or "5 of 9 frames" when a run of the
// clip uses fewer than the setting.
QString windowSizeText(long long setting, long long used);
// Why a run uses fewer frames than set; empty when it uses them all.
QString windowUsedNote(long long setting, long long used, bool ml);
// The panel of a tab recovered with a run that the crash cut off.
QString interruptedRunText();
// Decimal byte count as a file manager shows it ("1.5 MB").
QString byteCountText(long long bytes);
// The size text of a file or folder entry; nothing when it cannot be read.
std::optional<QString> fileSizeText(const QString &path);

// Queue rows.
std::optional<QString> rangeBadge(int startFrame, int endFrame);  // "[0–120]"
QString queueProgressLine(long long frame, long long total, double fps, const QString &eta);
QString queueHeader(long long count);  // "Queue (3)"

// Trim slider summary: "All 1200 frames", "240 of 1200 frames (2 sections)".
QString trimSummary(long long framesInRanges, long long totalFrames, long long rangeCount);

// LUT section.
QString lutIntensityText(float blend);                // "75%"
QString lutDescription(bool threeD, long long size);  // "3D • 33 pts"

// Sliders.
QString spatialStrengthText(float value);  // "Off" or "0.3"

}  // namespace DisplayTexts
