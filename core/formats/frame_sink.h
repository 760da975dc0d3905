// Where a run's finished frames go: one sink per output format, the writing
// counterpart of FrameSource. Each format family opens its own sinks (see the
// *_sink.h headers in the family folders); the format catalogue names the
// opener of each output, and the processing core opens the one chosen.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/formats/source_meta.h"

// The code of an output format (format_catalogue.h names them). A type of
// its own, so a format is never mistaken for another number; the codes are
// stored in settings and sessions, so its values never change.
enum class OutputFormat : std::int32_t {};

// Bayer frames: width x height 16-bit samples.
class BayerSink {
  public:
    virtual ~BayerSink() = default;
    // Encodes and appends one finished frame; frame_number is its index in
    // the source clip. False when the frame could not be written.
    virtual bool write(const std::uint16_t *frame, std::int32_t frame_number) = 0;
    // Completes the output so what was written is a valid clip and settles
    // where it stays (core/formats/io/staged_file.h): at its target when the
    // run is complete, else under its "_incomplete" name. False when
    // completing it failed.
    virtual bool finish(bool complete) = 0;
    // Where the output is after finish; empty when nothing was kept.
    virtual std::string output_path() const = 0;
};

// Planar RGB frames: three planes R, G, B of width x height 16-bit samples.
class RgbSink {
  public:
    virtual ~RgbSink() = default;
    // frame_number is the frame's index in the source clip, i its index in
    // the run (for messages).
    virtual bool write(const std::uint16_t *rgb, std::int32_t frame_number, std::int32_t i) = 0;
    // As BayerSink's.
    virtual bool finish(bool complete) = 0;
    virtual std::string output_path() const = 0;
};

// What the run's set-up settled about the output before opening it.
struct OutputChoice {
    OutputFormat output;  // the output format chosen (automatic: the source's own)
    std::int32_t width;
    std::int32_t height;
    float fps;           // the source's frame rate, 0 when it gives none
    std::uint32_t bits;  // source bit depth (16 unless the source is DNG)
    std::uint32_t cfa;   // source CFA pattern code (0 unless DNG)
};

// Why a sink did not open; the sink has printed the details.
enum class SinkFailure : std::int32_t {
    Output,  // the output could not be created or its writer refused it
    Alloc,   // a buffer could not be allocated
};

// How an output format opens its sink for a run writing to output_path: null
// on failure, the reason printed and *why set. A Bayer sink learns what it
// keeps of the source from its meta.
using BayerSinkOpen = std::unique_ptr<BayerSink> (*)(const OutputChoice &choice,
                                                     const SourceMeta &meta,
                                                     const std::string &output_path,
                                                     SinkFailure *why);
using RgbSinkOpen = std::unique_ptr<RgbSink> (*)(std::int32_t width, std::int32_t height, float fps,
                                                 const std::string &output_path, SinkFailure *why);
