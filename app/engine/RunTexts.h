// The texts every run shows, whoever started it: the single run, a queue item
// or the preview.
#pragma once

#include <QString>

#include <cstdint>

#include "app/engine/ProgressState.h"

namespace RunTexts {

// The user's text of a core result code.
QString errorMessage(std::int32_t code);
// "12s remaining", "3m 5s remaining", or "calculating..." until the third
// frame.
QString etaText(std::int64_t frame, std::int64_t total, ProgressState::Clock::time_point start,
                ProgressState::Clock::time_point now = ProgressState::Clock::now());

}  // namespace RunTexts
