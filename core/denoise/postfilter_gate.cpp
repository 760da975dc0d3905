/*
 * Checks the run's noise against a fixed floor, then against a share of the frame's own estimate.
 */
#include "core/denoise/postfilter_gate.h"

#include "core/denoise/temporal_filter.h"

bool postfilter_sees_texture(float clip_sigma, const std::uint16_t *frame, std::int32_t width,
                             std::int32_t height) {
    // Negated so that a NaN sigma also returns true here.
    if (!(clip_sigma >= kPostfilterCleanSigma)) return true;
    return clip_sigma < kPostfilterNoiseShare * estimate_noise_sigma(frame, width, height);
}
