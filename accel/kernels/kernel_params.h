// Parameter blocks bound inline to the temporal-filter kernels.
#pragma once

#include <cstdint>

// The merge kernel's block (binding 2); its grid is the frame's cells
// (width / 2 by height / 2).
struct TemporalKernelParams {
    std::uint32_t width;
    std::uint32_t height;
    float noiseOffset;  // the noise model: variance = offset + gain * sample
    float noiseGain;
    float strength;
    std::uint32_t count;  // entries of the neighbour table
};
static_assert(sizeof(TemporalKernelParams) == 24);

// The merge kernel's neighbour table (binding 3), like an argument buffer:
// where each neighbour frame and its two flow planes lie in the device's
// memory, which the host shares.
struct TemporalNeighbourEntry {
    const std::uint16_t *frame;
    const float *flowX;
    const float *flowY;
};
inline constexpr int kTemporalNeighboursMax = 14;

// The VST kernels' block: the same fields as the merge kernel's.
struct VSTBilateralParams {
    std::uint32_t width;
    std::uint32_t height;
    float noiseOffset;
    float noiseGain;
    float strength;
    std::uint32_t count;  // entries of the neighbour table
};
static_assert(sizeof(VSTBilateralParams) == 24);

// Size pairs bound inline to the post-filter kernels: the frame's (width,
// height) and the CNN planes' (width / 2, height / 2).
struct PostfilterSizePair {
    std::uint32_t width;
    std::uint32_t height;
};
static_assert(sizeof(PostfilterSizePair) == 8);
