// TEMPORARY: the ProRes RAW pieces the driver uses, until they land.
#pragma once

#include <cstdint>

#include "core/denoise/dark_frame.h"
#include "core/denoise/hotpixel_profile.h"
#include "core/denoise/motion.h"
#include "core/denoise/spatial_denoise.h"
#include "core/denoise/temporal_filter.h"
#include "core/denoise/training_patches.h"
#include "core/formats/cineform_writer.h"
#include "core/formats/exr_writer.h"
#include "platform/vision.h"

using i32 = std::int32_t;
using u16 = std::uint16_t;

// Yields a signed status; the stub in this branch answers -1 and leaves the path unread.
i32 set_frame_header_from_mov(const char *source_path);
std::int64_t prores_raw_encode_frame(const u16 *frame, std::uint32_t width, i32 height,
                                     std::uint8_t *out, std::uint64_t out_capacity);
// The stub writes through both camera and iso without testing them, so callers pass real storage
// for each, with room for at least one character.
i32 probe_camera_metadata(const char *path, char *camera, i32 camera_size, std::uint32_t *iso);
