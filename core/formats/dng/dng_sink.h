// CinemaDNG sequences as a run's output: a folder of DNG files, each made
// from the source's first file as template and named as its source frame.
#pragma once

#include <memory>
#include <string>

#include "core/formats/frame_sink.h"

// Null on failure (the reason printed, *why set). The source must be a DNG
// sequence (meta.dng_files); output_path is the folder.
std::unique_ptr<BayerSink> dng_sink_open(const OutputChoice &choice, const SourceMeta &meta,
                                         const std::string &output_path, SinkFailure *why);
