/*
 * Turns raw numbers and paths into the strings the workspace shows, holding no state between
 * calls. Several texts build on another function here: the pill cuts down elapsedText, percentText
 * prints wholePercent, and fileSizeText formats its total with byteCountText. Out-of-range input
 * mostly falls back to a plain text or to no value, which the caller can leave undrawn.
 */
#include "app/workspace/model/DisplayTexts.h"

#include <QDirIterator>
#include <QFileInfo>
#include <cmath>

namespace DisplayTexts {

QString elapsedText(double seconds) {
    // Fractions are dropped and NaN, infinity and negatives count as 0, tested before the cast
    // because converting NaN to an integer is undefined. 65.9 gives 65, so "1m 5s elapsed"; 3725
    // gives "62m 5s elapsed".
    const long long s = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds) : 0;
    if (s > 59) return QStringLiteral("%1m %2s elapsed").arg(s / 60).arg(s % 60);
    return QStringLiteral("%1s elapsed").arg(s);
}

QString elapsedPill(double seconds) {
    // A finished run took some time: below a second it did not take "0s".
    if (seconds < 1) return QStringLiteral("<1s");
    QString t = elapsedText(seconds);
    // Depends on the exact suffix elapsedText writes; a change of wording there must be made here
    // too.
    t.remove(QStringLiteral(" elapsed"));
    return t;
}

long long wholePercent(double progress) {
    if (!std::isfinite(progress)) return 0;
    return static_cast<long long>(progress * 100.0);
}

QString percentText(double progress) {
    return QStringLiteral("%1%").arg(wholePercent(progress));
}

std::optional<QString> speedText(double fps) {
    // Written as a negated comparison so that NaN, which fails every ordering test, also yields
    // nothing.
    if (!(fps > 0.01)) return std::nullopt;
    return QString::asprintf("%.1f fps", fps);
}

QString frameCaption(long long frame, long long total) {
    if (total < 1) return QStringLiteral("Starting...");
    return QStringLiteral("Frame %1 of %2").arg(frame).arg(total);
}

QString waitingForCoreText() {
    return QStringLiteral("Waiting for another job to finish...");
}

QString completeLine(const QString &outputPath) {
    const QString name = QFileInfo(outputPath).fileName();
    // The name is empty for an empty path and for one that ends in a slash.
    if (name.isEmpty()) return QStringLiteral("Complete");
    return QStringLiteral("Complete \u2192 %1").arg(name);
}

QString windowSizeText(long long setting, long long used) {
    // The same test, inverted, guards windowUsedNote, so the short readout and its explanation
    // appear together. A used count below 1 shows the setting alone.
    if (used >= 1 && used < setting)
        return QStringLiteral("%1 of %2 frames").arg(used).arg(setting);
    return QStringLiteral("%1 frames").arg(setting);
}

QString windowUsedNote(long long setting, long long used, bool ml) {
    if (used < 1 || used >= setting) return {};
    if (ml) return QStringLiteral("The ML denoiser always uses %1 frames.").arg(used);
    return QStringLiteral(
               "Fast motion in this clip: runs use %1 frames, so that moving edges "
               "do not ghost.")
        .arg(used);
}

QString interruptedRunText() {
    return QStringLiteral(
        "This session\u2019s run was interrupted when Calmgrain quit unexpectedly; its output "
        "was not finished. Denoise runs it again.");
}

QString byteCountText(long long bytes) {
    if (bytes < 0) bytes = 0;
    if (bytes == 1) return QStringLiteral("1 byte");
    if (bytes < 1000) return QStringLiteral("%1 bytes").arg(bytes);
    const double b = static_cast<double>(bytes);
    // Units step by 1000, not 1024. Kilobytes are rounded to a whole number, halves upwards: 1250
    // bytes read "1 KB" and 1500 read "2 KB".
    if (b < 1e6) return QStringLiteral("%1 KB").arg(std::llround(b / 1e3));
    if (b < 1e9) return QString::asprintf("%.1f MB", b / 1e6);
    if (b < 1e12) return QString::asprintf("%.2f GB", b / 1e9);
    return QString::asprintf("%.2f TB", b / 1e12);
}

std::optional<QString> fileSizeText(const QString &path) {
    const QFileInfo info(path);
    if (!info.exists()) return std::nullopt;
    if (!info.isDir()) return byteCountText(info.size());
    // A frame sequence is as large as its frames, not its folder entry.
    qint64 bytes = 0;
    // Counts hidden files and those in subfolders, but leaves out symbolic links, so linked data
    // outside the folder adds nothing. An empty folder gives "0 bytes".
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        bytes += it.fileInfo().size();
    }
    return byteCountText(bytes);
}

std::optional<QString> rangeBadge(int startFrame, int endFrame) {
    // A range starting at frame 0 still gets its badge as long as its end is above 0; two zeros
    // mean no range.
    if (startFrame <= 0 && endFrame <= 0) return std::nullopt;
    return QStringLiteral("[%1\u2013%2]").arg(startFrame).arg(endFrame);
}

QString queueProgressLine(long long frame, long long total, double fps, const QString &eta) {
    // The parts are joined with single spaces and the later ones carry their own separator, so
    // leaving out the speed leaves no stray mark.
    QStringList parts{QStringLiteral("Frame %1/%2").arg(frame).arg(total)};
    if (fps > 0.01) parts << QString::asprintf("\u00b7 %.1f fps", fps);
    parts << QStringLiteral("\u2014 ") + eta;
    return parts.join(u' ');
}

QString queueHeader(long long count) {
    return QStringLiteral("Queue (%1)").arg(count);
}

QString trimSummary(long long framesInRanges, long long totalFrames, long long rangeCount) {
    // With no ranges the whole clip counts, and framesInRanges is ignored.
    if (rangeCount == 0) return QStringLiteral("All %1 frames").arg(totalFrames);
    return QStringLiteral("%1 of %2 frames (%3 %4)")
        .arg(framesInRanges)
        .arg(totalFrames)
        .arg(rangeCount)
        .arg(rangeCount == 1 ? QStringLiteral("section") : QStringLiteral("sections"));
}

QString lutIntensityText(float blend) {
    // In single precision like the intensity itself: the slider's 0.35 is
    // 0.3499999940 as a float and must still read 35%, not 34%.
    const float v = blend * 100.0f;
    return QStringLiteral("%1%").arg(std::isfinite(v) ? static_cast<long long>(v) : 0);
}

QString lutDescription(bool threeD, long long size) {
    return QStringLiteral("%1 \u2022 %2 pts")
        .arg(threeD ? QStringLiteral("3D") : QStringLiteral("1D"))
        .arg(size);
}

QString spatialStrengthText(float value) {
    // Only an exact zero is off; a small value such as 0.3 is printed as a number.
    if (value == 0.0f) return QStringLiteral("Off");
    return QString::asprintf("%.1f", static_cast<double>(value));
}

}  // namespace DisplayTexts
