// The process-wide ProRes 4444 writer slot behind the platform bridge.
#pragma once

#include <cstdint>

std::int32_t accel_prores444_open(const char *path, std::int32_t width, std::int32_t height,
                                  float fps);
std::int32_t accel_prores444_write_frame(const std::uint16_t *rgb);
// 0 when the movie was completed (or none was open).
std::int32_t accel_prores444_close();
