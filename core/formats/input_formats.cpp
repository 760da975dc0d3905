#include "core/formats/input_formats.h"

#include <sys/stat.h>

#include <string>

#include "core/formats/dng/dng_reader.h"
#include "core/formats/format_hooks.h"
#include "core/formats/io/dir_list.h"
#include "core/formats/io/ffprobe.h"
#include "core/formats/io/file_io.h"
#include "core/formats/quicktime/mov_classify.h"

namespace {

bool is_cineform_movie(const char *path, bool) {
    return quicktime_input_format(path) == INPUT_FORMAT_CINEFORM;
}

bool is_zraw(const char *path, bool) {
    return has_suffix_ci(path, ".zraw") || quicktime_input_format(path) == INPUT_FORMAT_ZRAW;
}

// A movie whose video is a common delivery codec is no RAW clip, whatever
// its suffix; codes not known here are left to the reader to try.
bool is_raw_movie(const char *path, bool) {
    return quicktime_non_raw_codec_name(quicktime_video_codec(path)) == nullptr;
}

bool is_arriraw(const char *path, bool is_folder) {
    return !is_folder || folder_holds_ari_frames(path);
}

constexpr const char *kAutoProResRaw = "ProRes RAW MOV (auto)";

constexpr InputFormatRecord kFormats[] = {
    {INPUT_FORMAT_CINEFORM,
     "GoPro CineForm",
     {".mov"},
     false,
     is_cineform_movie,
     frame_source_open_cineform,
     cineform_reader_probe_frame_count,
     cineform_reader_probe_dimensions,
     nullptr,
     SinkKind::ProResRaw,
     nullptr,
     nullptr},
    // The banner has no name of its own for ZRAW.
    {INPUT_FORMAT_ZRAW,
     "ProRes RAW MOV",
     {".zraw", ".mov"},
     false,
     is_zraw,
     frame_source_open_zraw,
     zraw_probe_frame_count,
     zraw_probe_dimensions,
     nullptr,
     SinkKind::ProResRaw,
     nullptr,
     nullptr},
    {INPUT_FORMAT_PRORES_RAW_MOV,
     "ProRes RAW MOV",
     {".mov"},
     false,
     is_raw_movie,
     frame_source_open_mov,
     ffprobe_frame_count,
     ffprobe_dimensions,
     mov_reader_wb_gains,
     SinkKind::ProResRaw,
     nullptr,
     nullptr},
    {INPUT_FORMAT_ARRIRAW,
     "ARRIRAW",
     {".ari"},
     true,
     is_arriraw,
     frame_source_open_ari,
     ari_probe_frame_count,
     ari_probe_dimensions,
     nullptr,
     SinkKind::ProResRaw,
     kAutoProResRaw,
     nullptr},
    {INPUT_FORMAT_DNG,
     "CinemaDNG",
     {".dng"},
     true,
     nullptr,
     frame_source_open_dng,
     dng_probe_frame_count,
     dng_probe_dimensions,
     dng_probe_wb_gains,
     SinkKind::Dng,
     nullptr,
     "_denoised"},
    {INPUT_FORMAT_BRAW,
     "BRAW",
     {".braw"},
     false,
     nullptr,
     frame_source_open_braw,
     braw_source_probe_frame_count,
     braw_source_probe_dimensions,
     nullptr,
     SinkKind::Braw,
     nullptr,
     nullptr},
    {INPUT_FORMAT_CRM,
     "Canon CRM",
     {".crm"},
     false,
     nullptr,
     frame_source_open_crm,
     crm_source_probe_frame_count,
     crm_source_probe_dimensions,
     nullptr,
     SinkKind::ProResRaw,
     kAutoProResRaw,
     nullptr},
    {INPUT_FORMAT_MXF,
     "MXF/ARRIRAW",
     {".mxf"},
     false,
     nullptr,
     frame_source_open_mxf,
     mxf_probe_frame_count,
     mxf_probe_dimensions,
     nullptr,
     SinkKind::ProResRaw,
     kAutoProResRaw,
     nullptr},
    {INPUT_FORMAT_R3D,
     "RED R3D",
     {".r3d", ".nraw"},
     false,
     nullptr,
     frame_source_open_r3d,
     r3d_probe_frame_count,
     r3d_probe_dimensions,
     nullptr,
     SinkKind::ProRes4444,
     "ProRes 4444 (RGB input — no raw Bayer available)",
     nullptr},
};

bool suffix_matches(const InputFormatRecord &r, const char *path) {
    for (const char *s : r.suffixes)
        if (s && has_suffix_ci(path, s)) return true;
    return false;
}

}  // namespace

std::span<const InputFormatRecord> input_formats() {
    return kFormats;
}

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
    const bool is_folder = S_ISDIR(st.st_mode);
    for (const InputFormatRecord &r : table) {
        if (is_folder ? !r.folder : !suffix_matches(r, path)) continue;
        if (!r.probe || r.probe(path, is_folder)) return &r;
    }
    return nullptr;
}

std::int32_t frame_source_open_in(std::span<const InputFormatRecord> table, FrameSource *src,
                                  const char *path) {
    *src = FrameSource{};
    const InputFormatRecord *r = input_format_match(table, path);
    src->format = r ? r->id : INPUT_FORMAT_UNKNOWN;
    if (!r || !r->open || r->open(src, path) != 0) {
        const InputFormat fmt = src->format;
        *src = FrameSource{};
        src->format = fmt;
        return FRAME_SOURCE_ERR;
    }
    src->frame_index = 0;
    return FRAME_SOURCE_OK;
}

InputFormat detect_format(const char *path) {
    const InputFormatRecord *r = input_format_match(input_formats(), path);
    return r ? r->id : INPUT_FORMAT_UNKNOWN;
}

std::int32_t frame_source_open(FrameSource *src, const char *path) {
    return frame_source_open_in(input_formats(), src, path);
}

std::int32_t probe_frame_count(const char *path) {
    const InputFormatRecord *r = input_format_match(input_formats(), path);
    return r && r->frame_count ? r->frame_count(path) : -1;
}

std::int32_t probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height) {
    const InputFormatRecord *r = input_format_match(input_formats(), path);
    return r && r->dimensions ? r->dimensions(path, width, height) : -1;
}

std::int32_t probe_wb_gains(const char *path, float *r_over_g, float *b_over_g) {
    const InputFormatRecord *r = input_format_match(input_formats(), path);
    if (r && r->wb_gains) return r->wb_gains(path, r_over_g, b_over_g);
    *r_over_g = 1.0f;
    *b_over_g = 1.0f;
    return FRAME_SOURCE_ERR;
}

std::string input_refusal(const char *path) {
    if (!path) return {};
    if (const char *kind = special_file_kind(path))
        return std::string("it is ") + kind + ", not a file this program reads";
    if (has_suffix_ci(path, ".mov")) {
        const std::uint32_t codec = quicktime_video_codec(path);
        if (const char *name = quicktime_non_raw_codec_name(codec)) {
            const char tag[5] = {static_cast<char>(codec >> 24), static_cast<char>(codec >> 16),
                                 static_cast<char>(codec >> 8), static_cast<char>(codec), 0};
            return std::string("its video is ") + name + " ('" + tag +
                   "'), not RAW video; this program reads ProRes RAW, CineForm and ZRAW movies";
        }
    }
    const InputFormat format = detect_format(path);
    if (format == INPUT_FORMAT_DNG)
        if (const char *why = dng_clip_refusal(path)) return why;
    switch (format) {
        case INPUT_FORMAT_PRORES_RAW_MOV:
        case INPUT_FORMAT_BRAW:
        case INPUT_FORMAT_CRM:
        case INPUT_FORMAT_CINEFORM:
        case INPUT_FORMAT_ZRAW:
            return quicktime_cut_short(path);
        default:
            return {};
    }
}
