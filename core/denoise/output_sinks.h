// The run's choice of sink: the output-format table's sink kind opened through
// its format family, with the sink's failure as the run's result code.
#pragma once

#include <memory>
#include <string>

#include "core/denoise/denoise.h"
#include "core/formats/frame_sink.h"

// The sink for a Bayer choice when writing to output_path; null with *result
// set (-2, or -3 for a buffer) when it cannot be opened.
// The sink learns of the source through its meta.
std::unique_ptr<BayerSink> open_output_sink(const OutputChoice &choice, const FrameSource *src,
                                            const std::string &output_path, DenoiseResult *result);

// The sink of an RGB run: kind is Exr, CineForm or else ProRes 4444.
std::unique_ptr<RgbSink> open_rgb_output_sink(SinkKind kind, std::int32_t width,
                                              std::int32_t height, float fps,
                                              const std::string &output_path,
                                              DenoiseResult *result);
