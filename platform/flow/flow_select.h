// The last step of a flow: a camera's motion is one smooth field over most of
// a frame, so an affine motion is fitted to the patch flow (weighted by how
// much detail carries each vector, robust to what moves on its own) and
// refined on the two images themselves, and every block of the frame takes that motion wherever it
// matches the target as well as the block's own flow does. Flat and noisy blocks, whose own flow
// follows the noise, then move with the camera, and a still picture's flow is
// zero; blocks that move on their own keep their flow.
#pragma once

#include <cstdint>

namespace patch_flow {

// reference: 16-bit samples seen through `curve` (65536 entries); target: the
// float image the flow matched it to, width x height; flow_x / flow_y: the
// flow from reference to target, replaced block by block where the fitted
// motion matches as well. Holds no frame-sized memory of its own.
void select_global_motion(const std::uint16_t *reference, const float *curve, const float *target,
                          int width, int height, float *flow_x, float *flow_y);

}  // namespace patch_flow
