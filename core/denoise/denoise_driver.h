// The Bayer run of denoise_file, split from the opening of its input and
// output so tests can drive the whole frame loop with an in-memory source and
// a recording (or failing, or slow) sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/denoise/denoise.h"
#include "core/formats/frame_source.h"

// Where finished frames go: one implementation per output format.
class BayerSink {
  public:
    virtual ~BayerSink() = default;
    // Encodes and appends one finished frame; frame_number is its index in
    // the source clip. False when the frame could not be written.
    virtual bool write(const std::uint16_t *frame, std::int32_t frame_number) = 0;
    // Completes the output so what was written is a valid clip. False when
    // that failed.
    virtual bool finish() = 0;
};

// What the set-up settled about the output before opening it.
struct OutputChoice {
    SinkKind kind;  // never Native: the set-up resolves it from the source
    std::int32_t width;
    std::int32_t height;
    float fps;           // the source's frame rate, 0 when it gives none
    std::uint32_t bits;  // source bit depth (16 unless the source is DNG)
    std::uint32_t cfa;   // source CFA pattern code (0 unless DNG)
};

// Opens the sink for a choice; on failure it prints its own message and sets
// *result to the run's code (-2, or -3 for a buffer) and returns null.
using SinkOpener = std::function<std::unique_ptr<BayerSink>(
    const OutputChoice &choice, FrameSource *src, DenoiseResult *result)>;

// Runs a Bayer source from set-up to the timing summary. src is open (and
// closed here); input_path is what the source was opened from, for the probes
// (white balance, camera metadata, dark frame).
DenoiseResult denoise_bayer_run(FrameSource *src, const std::string &input_path,
                                const DenoiseCConfig &cfg, const SinkOpener &open_sink,
                                DenoiseProgressCallback progress, void *user);

// The RGB branch (planar RGB sources): src is open and closed here.
DenoiseResult denoise_rgb_run(FrameSource *src, const char *input_path, const char *output_path,
                              const DenoiseCConfig &cfg, DenoiseProgressCallback progress,
                              void *user);

// The one-frame preview over an open source; write_movie receives the encoded
// frame and returns the preview's result for the write (0, -2 or -4).
std::int32_t denoise_preview_run(
    FrameSource *src, const std::string &input_path, std::int32_t frame_index,
    const DenoiseCConfig &cfg,
    const std::function<std::int32_t(const std::uint8_t *, std::size_t)> &write_movie);

// Writes one encoded ProRes RAW frame as a movie, with the source movie's
// metadata when source_mov is given: 0, -2 (cannot create) or -4 (write failed).
std::int32_t write_preview_movie(const char *path, const char *source_mov, std::int32_t width,
                                 std::int32_t height, float fps, const std::uint8_t *frame,
                                 std::size_t size);

// The sink for a choice when writing to output_path (ProRes RAW, and the
// other formats as they exist).
std::unique_ptr<BayerSink> open_output_sink(const OutputChoice &choice, FrameSource *src,
                                            const std::string &input_path,
                                            const std::string &output_path, DenoiseResult *result);
