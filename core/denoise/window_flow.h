// The optical flow from a centre image to every other image of a window, the
// pairs computed side by side: they are independent and each is costly.
#pragma once

#include <cstdint>

// fx[k] and fy[k] receive the flow of position k (planes of width x height);
// position `centre` is skipped, as is any position whose planes are null.
void window_optical_flow(const std::uint16_t *centre_image, const std::uint16_t *const *images,
                         std::int32_t count, std::int32_t centre, std::int32_t width,
                         std::int32_t height, float *const *fx, float *const *fy);
