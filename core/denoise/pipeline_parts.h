// Everything a run is built from: the filters and the readers' probes the
// driver, the preview and the sweep call.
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
#include "core/formats/mov_reader.h"
#include "core/formats/prores_raw_enc.h"
#include "platform/vision.h"

using i32 = std::int32_t;
using u16 = std::uint16_t;
