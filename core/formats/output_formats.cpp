// Choosing, naming and opening outputs through the output records.
#include <algorithm>
#include <cctype>

#include "core/formats/format_catalogue.h"

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 may have.
std::string lower(const std::string &word) {
    std::string w = word;
    std::transform(w.begin(), w.end(), w.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return w;
}

// Only the caller's word is lowered, so the words in the table must be lower case to match. Null
// entries are skipped, and the first matching record wins.
const OutputFormatRecord *record_of_word(const std::string &word) {
    const std::string w = lower(word);
    for (const OutputFormatRecord &r : output_formats())
        for (const char *x : r.words)
            if (x && w == x) return &r;
    return nullptr;
}

// The count of labelled offers serves as the length of a prefix, so labelled offers must come
// before the unlabelled ones in window_outputs. An input without a record has no offers.
std::span<const OutputOffer> window_offers(InputFormat input) {
    const InputFormatRecord *in = input_format_record(input);
    if (!in) return {};
    const std::size_t n = static_cast<std::size_t>(
        std::count_if(std::begin(in->window_outputs), std::end(in->window_outputs),
                      [](const OutputOffer &o) { return o.label != nullptr; }));
    return {in->window_outputs, n};
}

}  // namespace

// An unknown code gets the first record of the table, so the table must hold at least one.
const OutputFormatRecord &output_format_record(OutputFormat code) {
    for (const OutputFormatRecord &r : output_formats())
        if (r.code == code) return r;
    return output_formats().front();
}

// Replaces automatic by the input's native output, or by ProRes RAW when the input has no record;
// for instance DNG stays DNG whatever the input is.
const OutputFormatRecord &output_format_resolved(OutputFormat code, InputFormat input) {
    const OutputFormatRecord &r = output_format_record(code);
    if (r.code != OUTPUT_FORMAT_AUTO) return r;
    const InputFormatRecord *in = input_format_record(input);
    return output_format_record(in ? in->native_output : OUTPUT_FORMAT_PRORES_RAW);
}

OutputFormat output_format_from_word(const std::string &word, InputFormat input) {
    if (const OutputFormatRecord *r = record_of_word(word)) return r->code;
    // A source whose window offers one output (Blackmagic RAW names its own
    // format) gets it, so the banner says which.
    const std::span<const OutputOffer> offers = window_offers(input);
    // With several offers the first one is the default.
    return offers.empty() ? OUTPUT_FORMAT_AUTO : offers.front().code;
}

bool output_format_word_known(const std::string &word) {
    return record_of_word(word) != nullptr;
}

std::string output_format_words() {
    std::vector<std::string> words;
    for (const OutputFormatRecord &r : output_formats())
        for (const char *x : r.words)
            if (x) words.emplace_back(x);
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The last separator differs: three words a, b and c give "a, b or c", and a single word
        // gets no separator.
        if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
        out += words[i];
    }
    return out;
}

// The user's choice counts only when there is something to choose: a single offer overrides it,
// and no offers mean automatic.
OutputFormat output_format_for_window(InputFormat input, OutputFormat choice) {
    const std::span<const OutputOffer> offers = window_offers(input);
    if (offers.size() > 1) return choice;
    return offers.empty() ? OUTPUT_FORMAT_AUTO : offers.front().code;
}

// A format without a Bayer writer cannot take a Bayer source, so the input's automatic output
// replaces it. An RGB input keeps the chosen format.
const OutputFormatRecord &output_format_written(OutputFormat code, InputFormat input) {
    const OutputFormatRecord &r = output_format_resolved(code, input);
    const InputFormatRecord *in = input_format_record(input);
    if (r.open_bayer || (in && in->rgb)) return r;
    return output_format_resolved(OUTPUT_FORMAT_AUTO, input);
}

// Can be null for an RGB input, because output_format_written then keeps a format that has no
// Bayer writer.
BayerSinkOpen output_bayer_sink(OutputFormat code, InputFormat input) {
    return output_format_written(code, input).open_bayer;
}

RgbSinkOpen output_rgb_sink(OutputFormat code, InputFormat input) {
    return output_format_resolved(code, input).open_rgb;
}

const char *output_format_label(OutputFormat code, InputFormat input) {
    const OutputFormatRecord &r = output_format_record(code);
    if (r.label) return r.label;
    const InputFormatRecord *in = input_format_record(input);
    return in ? in->auto_output_label : nullptr;
}

bool output_writes_folder(OutputFormat code, InputFormat input) {
    return output_format_written(code, input).folder_suffix != nullptr;
}

// A folder suffix stands alone, without the movie tag. Otherwise tag and extension are joined: the
// tag "_x" and no extension give "_x.mov". movie_tag must not be null in that case.
std::string output_default_suffix(OutputFormat code, InputFormat input, const char *movie_tag) {
    const OutputFormatRecord &r = output_format_resolved(code, input);
    if (r.folder_suffix) return r.folder_suffix;
    return std::string(movie_tag) + (r.extension ? r.extension : ".mov");
}

std::string output_default_name(const std::string &stem, OutputFormat code, InputFormat input,
                                const char *movie_tag) {
    return stem + output_default_suffix(code, input, movie_tag);
}

// An input without a record counts as having tracks.
bool output_remux(OutputFormat code, InputFormat input) {
    const InputFormatRecord *in = input_format_record(input);
    switch (output_format_resolved(code, input).remux) {
        case RemuxRule::Always:
            return true;
        case RemuxRule::Never:
            return false;
        case RemuxRule::WhenTheSourceHasThem:
            return !in || in->has_tracks;
    }
    return false;
}

// Narrower than output_remux: a format that is always remuxed still carries nothing over when the
// source has no tracks.
bool output_carries_source_tracks(OutputFormat code, InputFormat input) {
    const InputFormatRecord *in = input_format_record(input);
    return (!in || in->has_tracks) && output_remux(code, input);
}

// Looks at the code as given, without resolving automatic. A Bayer refusal is waived for the one
// input named in bayer_source; null means the output is accepted.
const char *output_format_refusal(OutputFormat code, InputFormat input, bool rgb_source) {
    const OutputFormatRecord &r = output_format_record(code);
    if (rgb_source) return r.rgb_refusal;
    return r.bayer_refusal && input != r.bayer_source ? r.bayer_refusal : nullptr;
}
