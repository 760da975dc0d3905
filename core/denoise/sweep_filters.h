// The experimental temporal filters compared by the technique sweep. Each
// writes every sample of out from the window's frames and the flow from the
// centre frame to each position (half-resolution planes, null at the centre).
#pragma once

#include <cstdint>

using u16 = std::uint16_t;

// Same-colour samples of pixel (x, y) along the motion: the centre's own sample
// and the warped value of every other position with flow. values holds up to
// kSweepMaxSamples entries; is_centre (optional) flags the centre's entry.
inline constexpr int kSweepMaxSamples = 32;
std::int32_t gather_warped_samples(std::int32_t x, std::int32_t y, u16 **frames, float **flow_x,
                                   float **flow_y, std::int32_t count, std::int32_t centre,
                                   std::int32_t w, std::int32_t h, float *values,
                                   std::uint32_t *is_centre);

using SweepFilter = void (*)(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                             std::int32_t count, std::int32_t centre, std::int32_t width,
                             std::int32_t height, float noise_sigma);

void temporal_filter_vst_wiener(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                std::int32_t count, std::int32_t centre, std::int32_t width,
                                std::int32_t height, float noise_sigma);
void temporal_filter_inv_variance(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                  std::int32_t count, std::int32_t centre, std::int32_t width,
                                  std::int32_t height, float noise_sigma);
void temporal_filter_vst_nlm(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                             std::int32_t count, std::int32_t centre, std::int32_t width,
                             std::int32_t height, float noise_sigma);
void temporal_filter_dct_shrinkage(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                   std::int32_t count, std::int32_t centre, std::int32_t width,
                                   std::int32_t height, float noise_sigma);
void temporal_filter_sigma_clip(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                std::int32_t count, std::int32_t centre, std::int32_t width,
                                std::int32_t height, float noise_sigma);
void temporal_filter_guided(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                            std::int32_t count, std::int32_t centre, std::int32_t width,
                            std::int32_t height, float noise_sigma, float eps);
void temporal_filter_guided_eps_1_0(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                    std::int32_t count, std::int32_t centre, std::int32_t width,
                                    std::int32_t height, float noise_sigma);
void temporal_filter_guided_eps_0_1(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                    std::int32_t count, std::int32_t centre, std::int32_t width,
                                    std::int32_t height, float noise_sigma);
void temporal_filter_guided_eps_0_3(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                    std::int32_t count, std::int32_t centre, std::int32_t width,
                                    std::int32_t height, float noise_sigma);
void temporal_filter_bilateral_narrow(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                      std::int32_t count, std::int32_t centre, std::int32_t width,
                                      std::int32_t height, float noise_sigma);
void temporal_filter_bilateral_wide(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                    std::int32_t count, std::int32_t centre, std::int32_t width,
                                    std::int32_t height, float noise_sigma);

// The stabilising transform of the sensor noise model at noise level sigma.
struct SweepVst {
    float r;
    explicit SweepVst(float sigma) : r(0.55f * sigma * sigma / 32400.0f) {}
    float z(float v) const;
    u16 inverse(float e) const;
};
// Noise standard deviation at level v.
float sweep_noise_sd(float v, float sigma);
