// Parameter blocks bound inline to the temporal-filter kernels.
#pragma once

#include <cstdint>

struct TemporalKernelParams {
    std::uint32_t width;
    std::uint32_t height;
    float lutScaleLuma;    // 256 / (3 h)
    float lutScaleChroma;  // 256 / (3 hChroma)
    float distScale;       // 128 / (3 flow_sigma)
    float motionScale;
    float h;
    float hChroma;
};
static_assert(sizeof(TemporalKernelParams) == 32);

struct VSTBilateralParams {
    std::uint32_t width;
    std::uint32_t height;
    float noiseSigma;
    float rangeH;       // 1.0
    float maxDiff;      // 3.0
    float flowFalloff;  // 8.0
    float minZ;         // 0.5
};
static_assert(sizeof(VSTBilateralParams) == 28);

// Size pairs bound inline to the post-filter kernels: the frame's (width,
// height) and the CNN planes' (width / 2, height / 2).
struct PostfilterSizePair {
    std::uint32_t width;
    std::uint32_t height;
};
static_assert(sizeof(PostfilterSizePair) == 8);
