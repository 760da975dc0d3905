// BRAW clips as a run's output, encoded with the source clip's own frame
// template.
#pragma once

#include <memory>
#include <string>

#include "core/formats/frame_sink.h"

// Null on failure (the reason printed, *why set). The source (meta.path)
// must be a BRAW clip: its first frame is the encoder's template.
std::unique_ptr<BayerSink> braw_sink_open(const OutputChoice &choice, const SourceMeta &meta,
                                          const std::string &output_path, SinkFailure *why);
