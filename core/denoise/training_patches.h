// Training-patch sampling: up to two 256 x 256 noisy/denoised pairs per
// filtered frame, dropped when clipped, untouched, flat, too dark or too
// bright, the rest handed to training_submit_patch.
#pragma once

#include <cstdint>

using u16 = std::uint16_t;

inline constexpr int kTrainingPatchSize = 256;

void collect_training_patches(const u16 *noisy, const u16 *denoised, std::int32_t width,
                              std::int32_t height, std::int32_t frame_index,
                              const char *camera_model, std::int32_t iso, float noise_sigma,
                              float flow_magnitude);
