// Whether the CNN post-filter may run on a clip. The network takes out what a
// frame's green pairs show as noise, fine detail included; where the noise a
// run measured between its aligned frames is a small share of that, or next
// to none, what the network would take out is the picture itself.
#pragma once

#include <cstdint>

// The noise level (16-bit units) under which a clip counts as clean whatever
// its detail: far below the faintest noise the networks were trained on.
inline constexpr float kPostfilterCleanSigma = 8.0f;
// The share of the green pairs' level under which the measured noise counts
// as the detail's rather than the sensor's.
inline constexpr float kPostfilterNoiseShare = 0.125f;

// True when `clip_sigma`, the noise a run settled on for `frame`, says the
// level the frame's green pairs show is mostly texture.
bool postfilter_sees_texture(float clip_sigma, const std::uint16_t *frame, std::int32_t width,
                             std::int32_t height);
