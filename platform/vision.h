// Dense optical flow between two 16-bit images (the stand-in of the platform's
// optical-flow request): our coarse-to-fine patch search (platform/flow), on
// a square-root curve of the reference image. A window's pairs share their
// reference image, and its preparation is kept for the next pairs that use it.
#pragma once

#include <cstdint>

// Flow from `from` to `to`: for every pixel of `from`, the displacement in
// pixels of these images to the same point in `to`, into both planes (width *
// height f32). 0, or -1 when the flow cannot be computed (images too small, a
// failure inside), leaving zero flow.
std::int32_t vision_optical_flow(const std::uint16_t *from, const std::uint16_t *to,
                                 std::int32_t width, std::int32_t height, float *flow_x,
                                 float *flow_y);

// The same flow by OpenCV's DIS (medium preset), on a curve shared by the
// pair: kept to compare ours against.
std::int32_t vision_optical_flow_opencv(const std::uint16_t *from, const std::uint16_t *to,
                                        std::int32_t width, std::int32_t height, float *flow_x,
                                        float *flow_y);

// How many flows of width x height images may run at once: the number of
// cores, fewer where their working memory would grow beyond a fixed budget
// (large frames). More callers than this wait for one another.
std::int32_t vision_flow_concurrency(std::int32_t width, std::int32_t height);
