// One record per output format: the words that choose it, its code, the name
// the banner shows, how the default output is named and which sink writes
// Bayer and RGB sources. The command line, the run's set-up and the RGB run
// read this table instead of switching on the code.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/formats/frame_source.h"

using OutputFormat = std::int32_t;
inline constexpr OutputFormat OUTPUT_FORMAT_AUTO = 0;
inline constexpr OutputFormat OUTPUT_FORMAT_PRORES_RAW = 1;
inline constexpr OutputFormat OUTPUT_FORMAT_DNG = 2;
inline constexpr OutputFormat OUTPUT_FORMAT_BRAW = 3;
inline constexpr OutputFormat OUTPUT_FORMAT_EXR = 4;
inline constexpr OutputFormat OUTPUT_FORMAT_CINEFORM = 5;

// The writers a run can open.
enum class SinkKind : std::int32_t {
    Native,  // the source's own format (its input record's native output)
    ProResRaw,
    Dng,
    Braw,
    CineForm,
    Exr,
    ProRes4444,
};

struct OutputFormatRecord {
    OutputFormat code;
    // Command-line words, lower case (matched in any case); unused entries null.
    const char *words[2];
    // The banner's "OutFmt" name; null when the input record names it.
    const char *label;
    // Suffix of the default output beside the input; null when the input
    // record's own suffix applies.
    const char *suffix;
    SinkKind bayer_sink;
    SinkKind rgb_sink;
};

std::span<const OutputFormatRecord> output_formats();

// The record of a code; codes outside the table behave as automatic.
const OutputFormatRecord &output_format_record(OutputFormat code);

// The code a command-line word chooses for a source; without a known word
// the source's format decides.
OutputFormat output_format_from_word(const std::string &word, InputFormat input);

// The sink a run opens for a code and a source.
SinkKind output_sink_kind(OutputFormat code, InputFormat input, bool rgb_source);

// The banner's name of the output, or null when it shows none.
const char *output_format_label(OutputFormat code, InputFormat input);

// The suffix of the default output path beside the input.
const char *output_format_suffix(OutputFormat code, InputFormat input);
