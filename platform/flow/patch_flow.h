// Dense optical flow by patch inverse search, coarse to fine: on each level of
// an image pyramid, small patches of the reference image are matched in the
// target by an inverse-compositional Gauss-Newton search (mean-normalised,
// with spatial propagation between neighbouring patches), the patch flows are
// averaged into a per-pixel flow weighted by how well each one fits, and that
// flow seeds the next finer level.
//
// What depends on the reference image alone (its pyramid, gradients and each
// patch's normal matrix) is prepared once in a FlowReference and shared by
// every target it is matched against. Work inside one flow is spread over
// oneTBB's threads in fixed pieces, so the result does not depend on how many
// threads run it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace patch_flow {

// Images are float planes, width * height, row-major; the flow is in pixels
// of these images.
class FlowReference;

// Smallest width and height a flow is worked out for.
constexpr int kMinSide = 16;

// Prepares `image` (copied) as the reference of flows; null when the image is
// below kMinSide on a side.
std::shared_ptr<const FlowReference> flow_reference(const float *image, int width, int height);

// Flow from the reference to `target` (same size): for every pixel of the
// reference, the displacement to the same point in `target`.
void flow_to(const FlowReference &ref, const float *target, float *flow_x, float *flow_y);

}  // namespace patch_flow
