// The format catalogue: one record per input format and one per output
// format, read by the core (recognising, opening and probing clips, choosing,
// opening and naming outputs) and by the application (what it offers,
// watches and shows, how it names outputs and whether it carries a source's
// sound over). A new format is its family folder and one record in
// format_catalogue.cpp; nothing else switches on a format.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/formats/frame_sink.h"
#include "core/formats/frame_source.h"

// Output format codes. Stored in settings and sessions: never renumbered.
inline constexpr OutputFormat OUTPUT_FORMAT_AUTO{0};
inline constexpr OutputFormat OUTPUT_FORMAT_PRORES_RAW{1};
inline constexpr OutputFormat OUTPUT_FORMAT_DNG{2};
inline constexpr OutputFormat OUTPUT_FORMAT_BRAW{3};
inline constexpr OutputFormat OUTPUT_FORMAT_EXR{4};
inline constexpr OutputFormat OUTPUT_FORMAT_CINEFORM{5};

struct FormatColour {
    double r, g, b;  // 0 to 1
};

// How the window shows a camera format: an orb on the format hub, and the
// colour of a tab's badge for the suffix it names.
struct FormatLook {
    const char *name;  // null: an unused look
    const char *initials;
    FormatColour colour;
    const char *logo;   // the name of its logo image
    bool needs_sdk;     // recognised, but decoded only with its maker's SDK
    int hub_place;      // its place on the hub's ring from 0; -1: not on the hub
    const char *badge;  // the suffix (lower case, no dot) whose badge takes the colour
};

// An output the window offers for a source of a format.
struct OutputOffer {
    const char *label;  // null: an unused offer
    OutputFormat code;
};

struct InputFormatRecord {
    InputFormat id;
    // The name on the headless banner.
    const char *label;
    // File suffixes, lower case with the dot (matched in any case); unused
    // entries null. The window offers, accepts and watches them all but
    // command_line_only.
    const char *suffixes[3];
    // The one of suffixes only the command line reads; null for none.
    const char *command_line_only;
    // Whether a folder (of frame files) can be this format.
    bool folder;
    // Whether its frames are RGB (demosaiced): no Bayer writer takes them.
    bool rgb;
    // Whether a path whose suffix or folder kind matched really is this
    // format; null when the match alone decides.
    bool (*probe)(const char *path, bool is_folder);
    // Fills width, height, frame_count, fps (where the format has one),
    // context, meta and the callbacks; -1 with nothing left allocated on
    // failure.
    std::int32_t (*open)(FrameSource *src, const char *path);
    std::int32_t (*frame_count)(const char *path);
    std::int32_t (*dimensions)(const char *path, std::uint32_t *width, std::uint32_t *height);
    // White-balance gains R/G and B/G; null when the format carries none.
    std::int32_t (*wb_gains)(const char *path, float *r_over_g, float *b_over_g);
    // Why the file itself cannot be read (cut short, no mosaic); empty when
    // it can or the reader says no more. Null: nothing to tell before opening.
    std::string (*refusal)(const char *path);
    // The output that writes the format's frames when no other is chosen.
    OutputFormat native_output;
    // The banner's name of that automatic output; null for none.
    const char *auto_output_label;
    // Whether its clips can carry sound and timecode tracks an output movie
    // copies (false for a folder of stills).
    bool has_tracks;
    // Whether a clip is the folder of its frame files, named by the folder
    // also when one of its files was opened.
    bool named_by_folder;
    // The outputs the window offers, the default first; none: the automatic
    // one. With one, the window shows no choice.
    OutputOffer window_outputs[2];
    FormatLook looks[2];
    // Whether the maker's SDK that decodes a format some look marks as
    // needing one is present; null for formats read without one.
    bool (*sdk_available)();
};

// Whether an output copies the source's sound and timecode tracks.
enum class RemuxRule {
    Always,
    Never,
    WhenTheSourceHasThem,  // from a source whose record has tracks
};

struct OutputFormatRecord {
    OutputFormat code;
    // Command-line words, lower case (matched in any case); unused entries null.
    const char *words[2];
    // The banner's "OutFmt" name; null when the input record names it.
    const char *label;
    // The default output is named after the clip: a movie "<stem><tag>
    // <extension>" (the tag is "_denoised" in the window, "_headless" on the
    // command line), a folder of frames "<stem><folder_suffix>".
    const char *extension;      // null: the output is a folder of frames
    const char *folder_suffix;  // null for a movie
    RemuxRule remux;
    // Opens the sink of Bayer sources; null: the source's native output
    // writes them.
    BayerSinkOpen open_bayer;
    // Opens the sink of RGB sources; null: ProRes 4444, written by the core
    // through the platform's encoder.
    RgbSinkOpen open_rgb;
    // Why a Bayer source is refused, unless it is of format bayer_source
    // (whose layout the writer reuses); null when every one is taken.
    const char *bayer_refusal;
    InputFormat bayer_source;
    // Why an RGB source is refused; null when it is taken.
    const char *rgb_refusal;
    // What a frame size must be for this output's own writers, when width x
    // height is not (the text of a refusal, null when it can be written);
    // null when they take any size. writer_name names the format in it.
    const char *(*size_requirement)(std::uint32_t width, std::uint32_t height);
    const char *writer_name;
};

// ---- The tables (format_catalogue.cpp) ----------------------------------------

// The input formats in the order they are tried: a format whose probe looks
// inside a file comes before the one its suffix falls back to.
std::span<const InputFormatRecord> input_formats();
// The output formats; the first is the automatic one (the source's native).
std::span<const OutputFormatRecord> output_formats();

// ---- Inputs (input_formats.cpp) ----------------------------------------------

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
                                  const char *path, RunError *error = nullptr);

// Why the clip a path names cannot be read, where the file itself says so (a
// movie of another codec, a DNG that holds no mosaic); empty otherwise.
std::string input_refusal(const char *path);

// The name outputs of a clip are named after: its path's last component,
// without its suffix unless the format's clips are named by their folder.
std::string input_clip_stem(const std::string &path, InputFormat input);

// Every suffix of the input formats the window offers and watches, lower
// case without the dot, each once, in the table's order.
std::vector<std::string> input_suffixes();

// The look whose badge is this suffix (lower case, no dot), or null.
const FormatLook *input_badge_look(const std::string &suffix);

// The looks shown on the format hub, in their places.
std::vector<const FormatLook *> hub_looks();

// Whether every maker's SDK a format needs is present.
bool maker_sdks_available();

// ---- Outputs (output_formats.cpp) ----------------------------------------------

// The record of a code; codes outside the table behave as automatic.
const OutputFormatRecord &output_format_record(OutputFormat code);

// The record that writes a source of format input when code is chosen: the
// automatic output (and a code outside the table) is the input's native
// output; an unknown input's is ProRes RAW.
const OutputFormatRecord &output_format_resolved(OutputFormat code, InputFormat input);

// The code a command-line word chooses for a source; without a known word
// the source's window default decides.
OutputFormat output_format_from_word(const std::string &word, InputFormat input);
// Whether a command-line word names an output; every word, joined as a list
// ("a, b or c").
bool output_format_word_known(const std::string &word);
std::string output_format_words();

// The code the window's run uses for a source: its one offer, else the
// offer chosen (choice), else the automatic one.
OutputFormat output_format_for_window(InputFormat input, OutputFormat choice);

// The sinks a run opens for a code and a source (RGB: null means ProRes 4444).
BayerSinkOpen output_bayer_sink(OutputFormat code, InputFormat input);
RgbSinkOpen output_rgb_sink(OutputFormat code, InputFormat input);

// The banner's name of the output, or null when it shows none.
const char *output_format_label(OutputFormat code, InputFormat input);

// The record whose writer a run of a source of format input opens when code
// is chosen: the resolved one, or for a Bayer source of an output that has
// no Bayer writer (EXR), the source's native one.
const OutputFormatRecord &output_format_written(OutputFormat code, InputFormat input);

// Whether the output written is a folder of frames rather than one movie.
bool output_writes_folder(OutputFormat code, InputFormat input);

// The default name of an output in the chosen format (resolved, not what a
// refused choice would fall back to) for a clip whose stem (input_clip_stem)
// is stem; movie_tag goes between the stem and a movie's extension.
std::string output_default_name(const std::string &stem, OutputFormat code, InputFormat input,
                                const char *movie_tag);
// What output_default_name puts after the stem.
std::string output_default_suffix(OutputFormat code, InputFormat input, const char *movie_tag);

// Whether the output movie copies the source's tracks by the output's rule
// (before asking the source), and whether it does for this source.
bool output_remux(OutputFormat code, InputFormat input);
bool output_carries_source_tracks(OutputFormat code, InputFormat input);

// Why a source cannot be written in the chosen format, or null when it can.
const char *output_format_refusal(OutputFormat code, InputFormat input, bool rgb_source);
