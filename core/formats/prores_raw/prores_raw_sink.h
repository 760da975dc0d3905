// ProRes RAW movies as a run's output, and the one-frame preview movie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/formats/frame_sink.h"
#include "core/formats/prores_raw/prores_raw_result.h"

// Null on failure (the reason printed, *why set). A ProRes RAW source lends
// its movie metadata and first frame header to the output (meta).
std::unique_ptr<BayerSink> prores_raw_sink_open(const OutputChoice &choice, const SourceMeta &meta,
                                                const std::string &output_path, SinkFailure *why);

// Writes one encoded ProRes RAW frame as a movie, with the source movie's
// metadata when source_mov is given: 0, -2 (cannot create) or -4 (write failed).
std::int32_t write_preview_movie(const char *path, const char *source_mov, std::int32_t width,
                                 std::int32_t height, float fps, const std::uint8_t *frame,
                                 std::size_t size);
