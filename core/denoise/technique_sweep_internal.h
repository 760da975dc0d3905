// The sweep over an open source, for tests that drive it with an in-memory
// clip and a folder of their own.
#pragma once

#include <cstdint>
#include <string>

#include "core/denoise/denoise.h"
#include "core/formats/frame_source.h"

// folder ends in "/". Returns 12, or -1 when no frame could be read or no dump
// could be written.
std::int32_t technique_sweep_run(FrameSource *src, std::int32_t frame_count,
                                 std::int32_t centre_frame, const DenoiseCConfig &cfg,
                                 const std::string &folder);
