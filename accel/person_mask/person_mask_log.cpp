/*
 * Sorts each frame's mask into one of three outcomes and logs only when the outcome differs from
 * the previous frame's.
 */
#include "accel/person_mask/person_mask_log.h"

#include "core/formats/io/log_sink.h"

void PersonMaskLog::frame(const float *mask, std::int64_t count) {
    std::int64_t covered = 0;
    if (mask)
        for (std::int64_t i = 0; i < count; ++i) covered += mask[i] >= 0.5f;
    const Outcome now = !mask ? Outcome::NoMask : covered > 0 ? Outcome::People : Outcome::NoPerson;
    // None is only the starting state, so this must be tested before last_ is overwritten.
    if (last_ == Outcome::None) CG_LOG_INFO("person_mask: masks from %s", backend_.c_str());
    if (now == last_) return;
    last_ = now;
    // People needs a covered sample, so count is above zero in the division.
    if (now == Outcome::People)
        CG_LOG_INFO("person_mask: people found, the mask covers %.1f %% of the frame",
                    100.0 * static_cast<double>(covered) / static_cast<double>(count));
    else if (now == Outcome::NoPerson)
        CG_LOG_INFO("person_mask: no person found, the mask is empty");
    else
        CG_LOG_WARNING("person_mask: no mask could be made, the post-filter runs without one");
}
