/*
 * Turns a job's result codes, error records and frame counters into the text and numbers a view
 * shows. A poll goes through runProgress, which reads the job's clock from ProgressState and
 * passes the same start and now to etaText, so speed and remaining time rest on one moment.
 * Nothing is kept between calls.
 */
#include "app/engine/RunTexts.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/denoise/denoise.h"

namespace RunTexts {

QString errorMessage(std::int32_t code) {
    char buf[64];
    return QString::fromUtf8(denoise_result_message(code, buf, sizeof buf));
}

QString failureMessage(std::int32_t code, const RunError &error) {
    if (error.text.empty()) return errorMessage(code);
    return QString::fromStdString(error.text);
}

QString etaText(std::int64_t frame, std::int64_t total, ProgressState::Clock::time_point start,
                ProgressState::Clock::time_point now) {
    if (frame < 3 || total < 1) return QStringLiteral("calculating...");
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const double rate = static_cast<double>(frame) / elapsed;
    // With 30 of 120 frames done after 10 s the rate is 3 per second, so 90 / 3 = 30 seconds
    // remain.
    double remaining = static_cast<double>(total - frame) / rate;
    // A frame count past the total (a poll pairing a new current with an old
    // total) would read as negative time; a stalled clock as unbounded time.
    if (std::isnan(remaining)) return QStringLiteral("calculating...");
    constexpr double kMaxSeconds = 1.0e9;
    // Clamped before the cast below, because converting a double outside the int64 range is
    // undefined.
    remaining = std::clamp(remaining, 0.0, kMaxSeconds);
    const auto s = static_cast<std::int64_t>(remaining);
    if (remaining < 60) return QStringLiteral("%1s remaining").arg(s);
    const std::int64_t m = s / 60;
    // 185.7 s gives s = 185 and m = 3, so "3m 5s remaining". Minutes are not folded into hours:
    // 7200 s reads "120m 0s remaining".
    return QStringLiteral("%1m %2s remaining").arg(m).arg(s - 60 * m);
}

RunProgress runProgress(const ProgressState &state, std::int32_t current, std::int32_t total,
                        ProgressState::Clock::time_point now) {
    RunProgress run;
    if (state.isWaiting()) {
        run.waiting = true;
        return run;
    }
    const auto start = state.startTime();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    run.progress = total < 1 ? 0.0 : static_cast<double>(current) / total;
    run.frame = current;
    run.total = total;
    run.eta = etaText(current, total, start, now);
    // Without a finished frame or any elapsed time the speed is 0, which also avoids dividing by
    // zero.
    run.fps = current >= 1 && elapsed > 0 ? current / elapsed : 0.0;
    return run;
}

}  // namespace RunTexts
