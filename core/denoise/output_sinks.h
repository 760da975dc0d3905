// The run's sink: the one the format catalogue names for the chosen output
// and the source, with the sink's failure as the run's result code.
#pragma once

#include <memory>
#include <string>

#include "core/denoise/denoise.h"
#include "core/formats/frame_sink.h"
#include "core/formats/frame_source.h"

// The sink for a Bayer choice when writing to output_path; null with *result
// set (-2, or -3 for a buffer) when it cannot be opened. The sink learns of
// the source through its meta.
std::unique_ptr<BayerSink> open_output_sink(const OutputChoice &choice, const FrameSource *src,
                                            const std::string &output_path, DenoiseResult *result);

// The sink of an RGB run: the output's own RGB writer, else ProRes 4444.
std::unique_ptr<RgbSink> open_rgb_output_sink(OutputFormat output, InputFormat input,
                                              std::int32_t width, std::int32_t height, float fps,
                                              const std::string &output_path,
                                              DenoiseResult *result);
