// One record per input format: how a path is recognised, opened and probed,
// and how the format is named to the user. detect_format, frame_source_open
// and the probes walk the table, so a new format is one record here and the
// file that defines its functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/formats/frame_source.h"
#include "core/formats/output_formats.h"

struct InputFormatRecord {
    InputFormat id;
    // The name on the headless banner.
    const char *label;
    // File suffixes, lower case with the dot (matched in any case); unused
    // entries null.
    const char *suffixes[3];
    // Whether a folder (of frame files) can be this format.
    bool folder;
    // Whether a path whose suffix or folder kind matched really is this
    // format; null when the match alone decides.
    bool (*probe)(const char *path, bool is_folder);
    // Fills width, height, frame_count, fps (where the format has one),
    // context and the callbacks; -1 with nothing left allocated on failure.
    std::int32_t (*open)(FrameSource *src, const char *path);
    std::int32_t (*frame_count)(const char *path);
    std::int32_t (*dimensions)(const char *path, std::uint32_t *width, std::uint32_t *height);
    // White-balance gains R/G and B/G; null when the format carries none.
    std::int32_t (*wb_gains)(const char *path, float *r_over_g, float *b_over_g);
    // The sink that writes the format's Bayer frames back when no other
    // output is chosen.
    SinkKind native_sink;
    // The banner's name of the automatic output; null for none.
    const char *auto_output_label;
    // Suffix of the default output beside the input when the output format
    // leaves it to the source; null for "_headless.mov".
    const char *output_suffix;
};

// The built-in formats in the order they are tried: a format whose probe
// looks inside a file comes before the one its suffix falls back to.
std::span<const InputFormatRecord> input_formats();

// The record of a format in a table, or null.
const InputFormatRecord *input_format_record(InputFormat id);
const InputFormatRecord *input_format_record(std::span<const InputFormatRecord> table,
                                             InputFormat id);

// The first record of the table that path matches, or null (no such path, or
// no format claims it).
const InputFormatRecord *input_format_match(std::span<const InputFormatRecord> table,
                                            const char *path);

// frame_source_open over another table (tests add made-up formats this way).
std::int32_t frame_source_open_in(std::span<const InputFormatRecord> table, FrameSource *src,
                                  const char *path);

// Why the clip a path names cannot be read, where the file itself says so (a
// movie of another codec, a DNG that holds no mosaic); empty otherwise.
std::string input_refusal(const char *path);
