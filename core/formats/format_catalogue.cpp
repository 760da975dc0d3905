// The records of every format. Adding a format: its family folder (reader or
// sink, and a header declaring the hooks named here), and one record below.
#include "core/formats/format_catalogue.h"

#include "core/formats/arri/ari_reader.h"
#include "core/formats/arri/mxf_reader.h"
#include "core/formats/braw/braw_sink.h"
#include "core/formats/braw/braw_source.h"
#include "core/formats/cineform/cineform_enc.h"
#include "core/formats/cineform/cineform_reader.h"
#include "core/formats/cineform/cineform_sink.h"
#include "core/formats/crm/crm_reader.h"
#include "core/formats/dng/dng_reader.h"
#include "core/formats/dng/dng_sink.h"
#include "core/formats/exr/exr_sink.h"
#include "core/formats/io/dir_list.h"
#include "core/formats/io/ffprobe.h"
#include "core/formats/prores_raw/mov_reader.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "core/formats/prores_raw/prores_raw_sink.h"
#include "core/formats/quicktime/mov_classify.h"
#include "core/formats/r3d/r3d_reader.h"
#include "core/formats/zraw/zraw_reader.h"

namespace {

// The second parameter, the folder flag, is there only to fit the probe hook; the container's
// contents decide.
bool is_cineform_movie(const char *path, bool) {
    return quicktime_input_format(path) == INPUT_FORMAT_CINEFORM;
}

// A .zraw suffix is accepted without opening the file. Any other name, .mov included, must be
// recognised as ZRAW from its contents.
bool is_zraw(const char *path, bool) {
    return has_suffix_ci(path, ".zraw") || quicktime_input_format(path) == INPUT_FORMAT_ZRAW;
}

// A movie whose video is a common delivery codec is no RAW clip, whatever
// its suffix; codes not known here are left to the reader to try.
bool is_raw_movie(const char *path, bool) {
    // This does not test for ProRes RAW itself: a null name means only that the codec is not a
    // known delivery codec, and the path is then accepted.
    return quicktime_non_raw_codec_name(quicktime_video_codec(path)) == nullptr;
}

// A single file passes unexamined here; only a folder is searched for ARRIRAW frames.
bool is_arriraw(const char *path, bool is_folder) {
    return !is_folder || folder_holds_ari_frames(path);
}

bool r3d_sdk_present() {
    return r3d_sdk_available() != 0;
}

// An empty string stands for no refusal. The null test is needed because a std::string must not be
// built from a null pointer.
std::string dng_refusal(const char *path) {
    const char *why = dng_clip_refusal(path);
    return why ? why : std::string();
}

const char *prores_raw_size(std::uint32_t width, std::uint32_t height) {
    return prores_raw_size_requirement(width, height);
}

// Shared by the ARRIRAW, Canon CRM and MXF records, so that their automatic output reads the same.
constexpr const char *kAutoProResRaw = "ProRes RAW MOV (auto)";
// Shared by the .ari and .mxf records, which are both shown as ARRIRAW.
constexpr FormatColour kArriBlue = {0.16, 0.5, 0.73};

// One record per input format, made of plain data and function pointers. Fields left out take the
// record's defaults, and designated initialisers must follow the order in which the struct
// declares its members. Three records list .mov, so that suffix alone does not identify a clip:
// their probes look at the contents, and the ProRes RAW probe is the loosest of them. Only ARRIRAW
// and CinemaDNG accept folders, and only R3D is marked as RGB and depends on an SDK being present.
// The numbers 0 to 8 in the looks are used once each; MXF has -1 because it shares ARRIRAW's
// place.
constexpr InputFormatRecord kInputs[] = {
    {.id = INPUT_FORMAT_CINEFORM,
     .label = "GoPro CineForm",
     .suffixes = {".mov"},
     .probe = is_cineform_movie,
     .open = frame_source_open_cineform,
     .frame_count = cineform_reader_probe_frame_count,
     .dimensions = cineform_reader_probe_dimensions,
     .refusal = quicktime_cut_short,
     .native_output = OUTPUT_FORMAT_PRORES_RAW,
     .has_tracks = true,
     .looks = {{"GoPro RAW", "GP", {0.0, 0.6, 0.87}, "LogoGoPro", false, 7, nullptr}}},
    // The banner has no name of its own for ZRAW.
    {.id = INPUT_FORMAT_ZRAW,
     .label = "ProRes RAW MOV",
     .suffixes = {".zraw", ".mov"},
     .command_line_only = ".zraw",
     .probe = is_zraw,
     .open = frame_source_open_zraw,
     .frame_count = zraw_probe_frame_count,
     .dimensions = zraw_probe_dimensions,
     .refusal = quicktime_cut_short,
     .native_output = OUTPUT_FORMAT_PRORES_RAW,
     .has_tracks = true,
     .looks = {{"Z CAM ZRAW", "ZR", {0.2, 0.2, 0.2}, "LogoZCam", false, 8, nullptr}}},
    {.id = INPUT_FORMAT_PRORES_RAW_MOV,
     .label = "ProRes RAW MOV",
     .suffixes = {".mov"},
     .probe = is_raw_movie,
     .open = frame_source_open_mov,
     .frame_count = ffprobe_frame_count,
     .dimensions = ffprobe_dimensions,
     .wb_gains = mov_reader_wb_gains,
     .refusal = quicktime_cut_short,
     .native_output = OUTPUT_FORMAT_PRORES_RAW,
     .has_tracks = true,
     .looks = {{"ProRes RAW", "PR", {1.0, 0.58, 0.0}, "LogoProRes", false, 0, "mov"}}},
    {.id = INPUT_FORMAT_ARRIRAW,
     .label = "ARRIRAW",
     .suffixes = {".ari"},
     .folder = true,
     .probe = is_arriraw,
     .open = frame_source_open_ari,
     .frame_count = ari_probe_frame_count,
     .dimensions = ari_probe_dimensions,
     .native_output = OUTPUT_FORMAT_PRORES_RAW,
     .auto_output_label = kAutoProResRaw,
     .looks = {{"ARRIRAW", "AR", kArriBlue, "LogoARRI", false, 2, "ari"}}},
    {.id = INPUT_FORMAT_DNG,
     .label = "CinemaDNG",
     .suffixes = {".dng"},
     .folder = true,
     .open = frame_source_open_dng,
     .frame_count = dng_probe_frame_count,
     .dimensions = dng_probe_dimensions,
     .wb_gains = dng_probe_wb_gains,
     .refusal = dng_refusal,
     .native_output = OUTPUT_FORMAT_DNG,
     .named_by_folder = true,
     .window_outputs = {{"CinemaDNG", OUTPUT_FORMAT_AUTO},
                        {"ProRes RAW", OUTPUT_FORMAT_PRORES_RAW}},
     .looks = {{"CinemaDNG", "DNG", {0.1, 0.74, 0.61}, "LogoCinemaDNG", false, 4, "dng"}}},
    {.id = INPUT_FORMAT_BRAW,
     .label = "BRAW",
     .suffixes = {".braw"},
     .open = frame_source_open_braw,
     .frame_count = braw_source_probe_frame_count,
     .dimensions = braw_source_probe_dimensions,
     .refusal = quicktime_cut_short,
     .native_output = OUTPUT_FORMAT_BRAW,
     .has_tracks = true,
     .window_outputs = {{"Blackmagic RAW", OUTPUT_FORMAT_BRAW}},
     .looks = {{"Blackmagic RAW", "BM", {0.61, 0.35, 0.71}, "LogoBlackmagic", false, 1, "braw"}}},
    {.id = INPUT_FORMAT_CRM,
     .label = "Canon CRM",
     .suffixes = {".crm"},
     .open = frame_source_open_crm,
     .frame_count = crm_source_probe_frame_count,
     .dimensions = crm_source_probe_dimensions,
     .refusal = quicktime_cut_short,
     .native_output = OUTPUT_FORMAT_PRORES_RAW,
     .auto_output_label = kAutoProResRaw,
     .has_tracks = true,
     .looks = {{"Canon CRM", "CRM", {0.85, 0.11, 0.14}, "LogoCanon", false, 5, "crm"}}},
    {.id = INPUT_FORMAT_MXF,
     .label = "MXF/ARRIRAW",
     .suffixes = {".mxf"},
     .open = frame_source_open_mxf,
     .frame_count = mxf_probe_frame_count,
     .dimensions = mxf_probe_dimensions,
     .native_output = OUTPUT_FORMAT_PRORES_RAW,
     .auto_output_label = kAutoProResRaw,
     .has_tracks = true,
     // On the hub as ARRIRAW.
     .looks = {{"ARRIRAW", "AR", kArriBlue, "LogoARRI", false, -1, "mxf"}}},
    {.id = INPUT_FORMAT_R3D,
     .label = "RED R3D",
     .suffixes = {".r3d", ".nraw"},
     .rgb = true,
     .open = frame_source_open_r3d,
     .frame_count = r3d_probe_frame_count,
     .dimensions = r3d_probe_dimensions,
     .native_output = OUTPUT_FORMAT_PRORES_RAW,
     .auto_output_label = "ProRes 4444 (RGB input — no raw Bayer available)",
     .has_tracks = true,
     .window_outputs = {{"ProRes 4444", OUTPUT_FORMAT_AUTO}, {"EXR Sequence", OUTPUT_FORMAT_EXR}},
     .looks = {{"RED R3D", "R3D", {0.91, 0.3, 0.24}, "LogoRED", true, 3, "r3d"},
               {"Nikon N-RAW", "NR", {0.98, 0.82, 0.0}, "LogoNikon", true, 6, "nraw"}},
     .sdk_available = r3d_sdk_present},
};

// The refusal that CinemaDNG and BRAW give an RGB source. The text names the permitted outputs by
// hand, so it has to be updated when another output gains RGB support.
constexpr const char *kRgbOnlyOthers =
    "an RGB source is written as ProRes 4444, EXR or CineForm only";

// One record per output choice. The open hooks show which kind of source a format can write:
// CinemaDNG, BRAW and ProRes RAW set only open_bayer, EXR sets only open_rgb, and CineForm sets
// both. bayer_source ties an output to one input format: CinemaDNG names INPUT_FORMAT_DNG and BRAW
// names INPUT_FORMAT_BRAW, while EXR names INPUT_FORMAT_UNKNOWN, which no record in kInputs uses
// as its id. Each of these three carries a bayer_refusal text for the sources it turns away.
// Outputs that are single files give an extension, and those that are folders give a folder_suffix
// instead.
constexpr OutputFormatRecord kOutputs[] = {
    // Every field but the code and the RGB sink comes from the source's native
    // output.
    {.code = OUTPUT_FORMAT_AUTO, .remux = RemuxRule::Always},
    {.code = OUTPUT_FORMAT_PRORES_RAW,
     .words = {"mov", "prores"},
     .label = "ProRes RAW MOV",
     .extension = ".mov",
     .remux = RemuxRule::Always,
     .open_bayer = prores_raw_sink_open,
     .size_requirement = prores_raw_size,
     .writer_name = "ProRes RAW"},
    {.code = OUTPUT_FORMAT_DNG,
     .words = {"dng", "cinemadng"},
     .label = "CinemaDNG",
     .folder_suffix = "_denoised",
     .remux = RemuxRule::WhenTheSourceHasThem,
     .open_bayer = dng_sink_open,
     .bayer_refusal = "CinemaDNG output takes its tags from a CinemaDNG source",
     .bayer_source = INPUT_FORMAT_DNG,
     .rgb_refusal = kRgbOnlyOthers},
    {.code = OUTPUT_FORMAT_BRAW,
     .words = {"braw"},
     .label = "BRAW",
     .extension = ".braw",
     .remux = RemuxRule::Never,
     .open_bayer = braw_sink_open,
     .bayer_refusal = "Blackmagic RAW output reuses a Blackmagic RAW source's frame layout",
     .bayer_source = INPUT_FORMAT_BRAW,
     .rgb_refusal = kRgbOnlyOthers},
    {.code = OUTPUT_FORMAT_EXR,
     .words = {"exr"},
     .label = "EXR Sequence (16-bit half-float)",
     .folder_suffix = "_denoised_exr",
     .remux = RemuxRule::WhenTheSourceHasThem,
     .open_rgb = exr_sink_open,
     .bayer_refusal = "EXR output is for RGB sources; a Bayer source stays RAW",
     .bayer_source = INPUT_FORMAT_UNKNOWN},
    {.code = OUTPUT_FORMAT_CINEFORM,
     .words = {"cfhd", "cineform"},
     .label = "CineForm (CFHD)",
     .extension = ".mov",
     .remux = RemuxRule::WhenTheSourceHasThem,
     .open_bayer = cineform_sink_open,
     .open_rgb = cineform_rgb_sink_open,
     .size_requirement = cineform_size_requirement,
     .writer_name = "CineForm"},
};

}  // namespace

// The span refers to the constant table itself, so it stays valid for the whole run and nothing is
// copied. Records come in the order written above.
std::span<const InputFormatRecord> input_formats() {
    return kInputs;
}

// The span includes the OUTPUT_FORMAT_AUTO record, which sets no words, label or open hook, so a
// caller that lists or searches the outputs has to allow for it.
std::span<const OutputFormatRecord> output_formats() {
    return kOutputs;
}
