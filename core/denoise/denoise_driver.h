// The Bayer run of denoise_file, split from the opening of its input and
// output so tests can drive the whole frame loop with an in-memory source and
// a recording (or failing, or slow) sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/denoise/denoise.h"
#include "core/formats/frame_sink.h"

// Opens the sink for a choice; on failure it prints its own message and sets
// *result to the run's code (-2, or -3 for a buffer) and returns null.
using SinkOpener = std::function<std::unique_ptr<BayerSink>(
    const OutputChoice &choice, FrameSource *src, DenoiseResult *result)>;

// Runs a Bayer source from set-up to the timing summary. src is open (and
// closed here); input_path is what the source was opened from, for the probes
// (white balance, camera metadata, dark frame).
DenoiseResult denoise_bayer_run(FrameSource *src, const std::string &input_path,
                                const DenoiseCConfig &cfg, const SinkOpener &open_sink,
                                DenoiseProgressCallback progress, void *user,
                                DenoiseRunReport *report = nullptr);

// Notes in report the frames of cfg's range that src lists past the end of
// its file (FrameSource::missing_frames), which no run can give.
// The report of the frames a run replaced (numbers in the clip): those a
// numbered sequence lacks apart from the others.
DenoiseRunReport denoise_report_replaced(const std::vector<std::int32_t> &replaced,
                                         const SourceMeta &meta);

void denoise_note_missing_frames(const FrameSource &src, const DenoiseCConfig &cfg,
                                 DenoiseRunReport *report);

// The RGB branch (planar RGB sources): src is open and closed here.
DenoiseResult denoise_rgb_run(FrameSource *src, const char *input_path, const char *output_path,
                              const DenoiseCConfig &cfg, DenoiseProgressCallback progress,
                              void *user, DenoiseRunReport *report = nullptr);

// The one-frame preview over an open source; write_movie receives the encoded
// frame and returns the preview's result for the write (0, -2 or -4).
std::int32_t denoise_preview_run(
    FrameSource *src, const std::string &input_path, std::int32_t frame_index,
    const DenoiseCConfig &cfg,
    const std::function<std::int32_t(const std::uint8_t *, std::size_t)> &write_movie);
