// The texts every run shows, whoever started it: the single run, a queue item
// or the preview.
#pragma once

#include <QString>

#include <cstdint>

#include "app/engine/ProgressState.h"
#include "app/engine/RunProgress.h"
#include "core/formats/io/log_sink.h"

namespace RunTexts {

// The user's text of a core result code.
QString errorMessage(std::int32_t code);
// What a failed run says: its error record's text as the core gave it, else
// errorMessage of its code (a core that gave no record).
QString failureMessage(std::int32_t code, const RunError &error);
// "12s remaining", "3m 5s remaining", or "calculating..." until the third
// frame.
QString etaText(std::int64_t frame, std::int64_t total, ProgressState::Clock::time_point start,
                ProgressState::Clock::time_point now = ProgressState::Clock::now());

// What a poll of a job's counters shows: its share done, the remaining time
// and its speed since its clock started; while it waits for the core, only
// that it waits.
RunProgress runProgress(const ProgressState &state, std::int32_t current, std::int32_t total,
                        ProgressState::Clock::time_point now = ProgressState::Clock::now());

}  // namespace RunTexts
