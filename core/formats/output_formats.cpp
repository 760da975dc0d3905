#include "core/formats/output_formats.h"

#include <algorithm>
#include <cctype>

#include "core/formats/input_formats.h"

namespace {

constexpr OutputFormatRecord kFormats[] = {
    {OUTPUT_FORMAT_AUTO, {}, nullptr, nullptr, SinkKind::Native, SinkKind::ProRes4444},
    {OUTPUT_FORMAT_PRORES_RAW,
     {"mov", "prores"},
     "ProRes RAW MOV",
     "_headless.mov",
     SinkKind::ProResRaw,
     SinkKind::ProRes4444},
    {OUTPUT_FORMAT_DNG,
     {"dng", "cinemadng"},
     "CinemaDNG",
     nullptr,
     SinkKind::Dng,
     SinkKind::ProRes4444},
    {OUTPUT_FORMAT_BRAW, {"braw"}, "BRAW", "_headless.braw", SinkKind::Braw, SinkKind::ProRes4444},
    // Bayer sources have no EXR writer and are written in their own format.
    {OUTPUT_FORMAT_EXR,
     {"exr"},
     "EXR Sequence (16-bit half-float)",
     "_denoised_exr",
     SinkKind::Native,
     SinkKind::Exr},
    {OUTPUT_FORMAT_CINEFORM,
     {"cfhd", "cineform"},
     "CineForm (CFHD)",
     "_headless.mov",
     SinkKind::CineForm,
     SinkKind::CineForm},
};

const InputFormatRecord *input_record(InputFormat input) {
    return input_format_record(input);
}

}  // namespace

std::span<const OutputFormatRecord> output_formats() {
    return kFormats;
}

const OutputFormatRecord &output_format_record(OutputFormat code) {
    for (const OutputFormatRecord &r : kFormats)
        if (r.code == code) return r;
    return kFormats[0];
}

OutputFormat output_format_from_word(const std::string &word, InputFormat input) {
    std::string w = word;
    std::transform(w.begin(), w.end(), w.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const OutputFormatRecord &r : kFormats)
        for (const char *x : r.words)
            if (x && w == x) return r.code;
    // A Blackmagic RAW source names its own format, so the banner says which.
    return input == INPUT_FORMAT_BRAW ? OUTPUT_FORMAT_BRAW : OUTPUT_FORMAT_AUTO;
}

SinkKind output_sink_kind(OutputFormat code, InputFormat input, bool rgb_source) {
    const OutputFormatRecord &r = output_format_record(code);
    if (rgb_source) return r.rgb_sink;
    if (r.bayer_sink != SinkKind::Native) return r.bayer_sink;
    const InputFormatRecord *in = input_record(input);
    return in ? in->native_sink : SinkKind::ProResRaw;
}

const char *output_format_label(OutputFormat code, InputFormat input) {
    const OutputFormatRecord &r = output_format_record(code);
    if (r.label) return r.label;
    const InputFormatRecord *in = input_record(input);
    return in ? in->auto_output_label : nullptr;
}

const char *output_format_suffix(OutputFormat code, InputFormat input) {
    const OutputFormatRecord &r = output_format_record(code);
    if (r.suffix) return r.suffix;
    const InputFormatRecord *in = input_record(input);
    return in && in->output_suffix ? in->output_suffix : "_headless.mov";
}
