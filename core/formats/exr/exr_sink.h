// OpenEXR sequences as a run's output: a folder of frame_NNNNNN.exr files
// numbered by source frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/formats/frame_sink.h"

// Null on failure (the reason printed, *why set); output_path is the folder
// (made when missing). Frames are numbered, so the rate is not kept.
std::unique_ptr<RgbSink> exr_sink_open(std::int32_t width, std::int32_t height, float fps,
                                       const std::string &output_path, SinkFailure *why);
