#include "accel/person_mask/person_mask_log.h"

void PersonMaskLog::frame(const float *mask, std::int64_t count) {
    std::int64_t covered = 0;
    if (mask)
        for (std::int64_t i = 0; i < count; ++i) covered += mask[i] >= 0.5f;
    const Outcome now = !mask ? Outcome::NoMask : covered > 0 ? Outcome::People : Outcome::NoPerson;
    if (last_ == Outcome::None)
        std::fprintf(out_, "person_mask: masks from %s\n", backend_.c_str());
    if (now == last_) return;
    last_ = now;
    if (now == Outcome::People)
        std::fprintf(out_, "person_mask: people found, the mask covers %.1f %% of the frame\n",
                     100.0 * static_cast<double>(covered) / static_cast<double>(count));
    else if (now == Outcome::NoPerson)
        std::fprintf(out_, "person_mask: no person found, the mask is empty\n");
    else
        std::fprintf(out_,
                     "person_mask: no mask could be made, the post-filter runs without one\n");
}
