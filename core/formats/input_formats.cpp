// Recognising, opening and probing clips through the input records.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/formats/format_catalogue.h"
#include "core/formats/io/dir_list.h"
#include "core/formats/io/file_io.h"
#include "core/formats/quicktime/mov_classify.h"

namespace {

bool suffix_matches(const InputFormatRecord &r, const char *path) {
    for (const char *s : r.suffixes)
        if (s && has_suffix_ci(path, s)) return true;
    return false;
}

// Why no reader opened path: what the file says of itself, else what the
// file system tells.
std::string open_failure(const char *path) {
    struct stat st;
    // Tested first so that a file of 0 bytes gets this plain reason before input_refusal looks
    // inside it.
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        return "the file is empty (0 bytes)";
    if (std::string why = input_refusal(path); !why.empty()) return why;
    // stat is called again because input_refusal may have changed errno since the first call; the
    // text must come from this failure.
    if (::stat(path, &st) != 0) return std::strerror(errno);
    // Listing a folder takes read permission and reaching its files takes search permission, so
    // lacking either one is reported as the system's error.
    if (S_ISDIR(st.st_mode))
        return ::access(path, R_OK | X_OK) != 0 ? std::strerror(errno)
                                                : "no frames this program reads in the folder";
    if (::access(path, R_OK) != 0) return std::strerror(errno);
    return "not a clip this program reads, or damaged";
}

}  // namespace

const InputFormatRecord *input_format_record(std::span<const InputFormatRecord> table,
                                             InputFormat id) {
    for (const InputFormatRecord &r : table)
        if (r.id == id) return &r;
    return nullptr;
}

const InputFormatRecord *input_format_record(InputFormat id) {
    return input_format_record(input_formats(), id);
}

const InputFormatRecord *input_format_match(std::span<const InputFormatRecord> table,
                                            const char *path) {
    if (!path) return nullptr;
    struct stat st;
    if (stat(path, &st) != 0) return nullptr;
    // stat follows symbolic links, so a link to a folder is matched as a folder.
    const bool is_folder = S_ISDIR(st.st_mode);
    for (const InputFormatRecord &r : table) {
        // A folder is judged by the record's folder flag alone and a file by its suffix alone: a
        // folder named "clip.mov" never matches through ".mov".
        if (is_folder ? !r.folder : !suffix_matches(r, path)) continue;
        // A probe that says no only passes over this record. The loop goes on, so a later record
        // with the same suffix can still claim the path; this is why table order matters.
        if (!r.probe || r.probe(path, is_folder)) return &r;
    }
    return nullptr;
}

std::int32_t frame_source_open_in(std::span<const InputFormatRecord> table, FrameSource *src,
                                  const char *path, RunError *error) {
    *src = FrameSource{};
    const InputFormatRecord *r = input_format_match(table, path);
    // Set before the open step runs, and kept in fmt across the reset below, so a caller can still
    // tell which format failed to open.
    src->format = r ? r->id : INPUT_FORMAT_UNKNOWN;
    if (!r || !r->open || r->open(src, path) != 0) {
        const InputFormat fmt = src->format;
        *src = FrameSource{};
        src->format = fmt;
        // error is written only on failure; after a successful open it holds whatever the caller
        // left in it. A null path is answered here because open_failure hands its path straight to
        // stat.
        if (error) {
            error->code = FRAME_SOURCE_ERR;
            error->text = path ? open_failure(path) : "no input named";
        }
        return FRAME_SOURCE_ERR;
    }
    src->frame_index = 0;
    return FRAME_SOURCE_OK;
}

InputFormat detect_format(const char *path) {
    const InputFormatRecord *r = input_format_match(input_formats(), path);
    return r ? r->id : INPUT_FORMAT_UNKNOWN;
}

std::int32_t frame_source_open(FrameSource *src, const char *path, RunError *error) {
    return frame_source_open_in(input_formats(), src, path, error);
}

std::int32_t probe_frame_count(const char *path) {
    const InputFormatRecord *r = input_format_match(input_formats(), path);
    // Each probe call matches the path afresh, with its stat and any format probe, and keeps
    // nothing between calls. No match and a record without this callback both give -1.
    return r && r->frame_count ? r->frame_count(path) : -1;
}

std::int32_t probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height) {
    const InputFormatRecord *r = input_format_match(input_formats(), path);
    return r && r->dimensions ? r->dimensions(path, width, height) : -1;
}

std::int32_t probe_wb_gains(const char *path, float *r_over_g, float *b_over_g) {
    const InputFormatRecord *r = input_format_match(input_formats(), path);
    // Without a gains callback both outputs become 1.0, which leaves colours unchanged if a caller
    // applies them despite the error. Both pointers must therefore be valid even for formats that
    // carry no gains.
    if (r && r->wb_gains) return r->wb_gains(path, r_over_g, b_over_g);
    *r_over_g = 1.0f;
    *b_over_g = 1.0f;
    return FRAME_SOURCE_ERR;
}

std::string input_refusal(const char *path) {
    if (!path) return {};
    if (const char *kind = special_file_kind(path))
        return std::string("it is ") + kind + ", not a file this program reads";
    // The codec is examined before the table is matched, so a movie that no record claims can
    // still be refused by the name of its codec.
    if (has_suffix_ci(path, ".mov")) {
        const std::uint32_t codec = quicktime_video_codec(path);
        if (const char *name = quicktime_non_raw_codec_name(codec)) {
            // Unpacks the code from its highest byte down: 0x61766331 becomes "avc1". The fifth
            // element ends the string.
            const char tag[5] = {static_cast<char>(codec >> 24), static_cast<char>(codec >> 16),
                                 static_cast<char>(codec >> 8), static_cast<char>(codec), 0};
            return std::string("its video is ") + name + " ('" + tag +
                   "'), not RAW video; this program reads ProRes RAW, CineForm and ZRAW movies";
        }
    }
    const InputFormatRecord *r = input_format_match(input_formats(), path);
    return r && r->refusal ? r->refusal(path) : std::string();
}

std::string input_clip_stem(const std::string &path, InputFormat input) {
    std::string stem = path;
    while (stem.size() > 1 && stem.back() == '/') stem.pop_back();
    // With trailing slashes already gone, "/clips/A001/" gives "A001".
    stem.erase(0, stem.rfind('/') + 1);  // npos + 1 is 0: a bare name stays
    const InputFormatRecord *r = input_format_record(input);
    // An unknown format also loses its suffix, since it has no record to say otherwise.
    if (!r || !r->named_by_folder) {
        const std::size_t dot = stem.rfind('.');
        // Only the last suffix goes: "clip.01.mov" gives "clip.01". A dot in first place is kept,
        // so ".mov" does not become an empty stem.
        if (dot != std::string::npos && dot > 0) stem.resize(dot);
    }
    return stem;
}

std::vector<std::string> input_suffixes() {
    std::vector<std::string> out;
    for (const InputFormatRecord &r : input_formats())
        for (const char *s : r.suffixes) {
            // The comparison is exact, so command_line_only must be spelled just as in suffixes,
            // dot and case included, or the suffix is offered after all.
            if (!s || (r.command_line_only && std::strcmp(s, r.command_line_only) == 0)) continue;
            // Skips the first character unseen, so every suffix in the table must begin with its
            // dot.
            std::string suffix(s + 1);
            std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // Formats may share a suffix; the first one in the table sets its place in the list.
            if (std::find(out.begin(), out.end(), suffix) == out.end()) out.push_back(suffix);
        }
    return out;
}

// The comparison is case-sensitive, and when two looks name the same badge the earlier one in the
// table wins.
const FormatLook *input_badge_look(const std::string &suffix) {
    for (const InputFormatRecord &r : input_formats())
        for (const FormatLook &l : r.looks)
            if (l.name && l.badge && suffix == l.badge) return &l;
    return nullptr;
}

bool maker_sdks_available() {
    // A record without the callback needs no SDK and is passed over; one absent SDK is enough for
    // false.
    for (const InputFormatRecord &r : input_formats())
        if (r.sdk_available && !r.sdk_available()) return false;
    return true;
}

// The pointers refer to looks inside the table's own records, not to copies.
std::vector<const FormatLook *> hub_looks() {
    std::vector<const FormatLook *> out;
    for (const InputFormatRecord &r : input_formats())
        for (const FormatLook &l : r.looks)
            if (l.name && l.hub_place >= 0) out.push_back(&l);
    // Places need not be consecutive, and looks that share one keep their table order because the
    // sort is stable.
    std::stable_sort(out.begin(), out.end(), [](const FormatLook *a, const FormatLook *b) {
        return a->hub_place < b->hub_place;
    });
    return out;
}
