// Motion machinery of the Bayer pipeline: the half-resolution green image,
// its edge-preserving prefilter, the centre weight the temporal filter takes
// from the flow, and the motion probe of a whole clip. The optical flow itself
// is vision_optical_flow (platform/vision.h).
#pragma once

#include <cstdint>

#include "core/denoise/denoise.h"
#include "platform/big_buffer.h"

struct FrameSource;
using u16 = std::uint16_t;

// half[y * (width/2) + x] = mean of the two greens of cell (x, y), rounded up.
void bin_green_half(const u16 *frame, std::int32_t width, std::int32_t height, u16 *half);

// The image the flow is worked out on: the mean of each 2x2 cell (a quarter
// of a sample's noise variance where all four see the same light), smoothed
// by the binomial [1 4 6 4 1] / 16 across and down, into
// guide[(width/2) x (height/2)]. Frames too small for a cell leave it as it is.
void make_flow_guide(const u16 *frame, std::int32_t width, std::int32_t height, u16 *guide);

// The working planes of make_flow_guide, kept by a caller that makes a guide
// per frame: fresh planes of a 4K frame cost more to fault in than the guide.
struct FlowGuideScratch {
    big_buffer::Vector<float> quad, across;
};
void make_flow_guide(const u16 *frame, std::int32_t width, std::int32_t height, u16 *guide,
                     FlowGuideScratch &scratch);

// In-place 5 x 5 bilateral filter with range weight ~exp(-(v - c)^2 / (4 sigma^2)).
void bilateral_prefilter(u16 *image, std::int32_t width, std::int32_t height, float sigma);

// The flow the run computes between two Bayer frames of width x height, from
// centre_frame to other_frame (on their flow guides): one vector per cell, in
// cells, into fx and fy ((width/2) x (height/2) each). 0, or
// DENOISE_ERR_ALLOC / -1 (leaving zero flow) when it cannot be computed.
std::int32_t motion_pair_flow(const u16 *centre_frame, const u16 *other_frame, std::int32_t width,
                              std::int32_t height, float *fx, float *fy);

// 0.3 + 0.3 * min(mean flow / 3, 1) over the neighbours' flows sampled every
// 16th value; 0.3 (mean 0) when no plane is present.
float flow_centre_weight(float **flow_x, float **flow_y, std::int32_t count, std::int32_t centre,
                         std::int32_t half_width, std::int32_t half_height, float *mean_out);

// qsort comparator of floats, ascending.
int compare_floats(const void *a, const void *b);

// The probe's statistics of m >= 1 pair values (sorted in place): the upper
// middle value and the largest.
void probe_motion_stats(float *values, std::int32_t m, float *median_out, float *max_out);

// probe_motion over an open source (the entry point opens the clip and hands
// it here; the source stays open and is not closed).
std::int32_t probe_motion_source(FrameSource *src, float *median_out, float *max_out,
                                 MotionProbeProgressCallback progress, void *ctx);
