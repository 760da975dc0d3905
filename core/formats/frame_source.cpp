#include "core/formats/frame_source.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/formats/io/byte_io.h"
#include "core/formats/io/dir_list.h"
#include "core/formats/io/file_io.h"
#include "core/formats/format_hooks.h"
#include "core/formats/io/qt_atoms.h"

namespace {

constexpr std::uint64_t kScanWindow = 65536;
constexpr std::uint64_t kMoovScanLimit = 524288;
constexpr const char *kR3dSdkUrl = "https://www.red.com/developers";

bool contains(const std::vector<std::uint8_t> &buf, std::string_view tag) {
    return std::search(buf.begin(), buf.end(), tag.begin(), tag.end()) != buf.end();
}

bool scan_range(const InputFile &f, std::uint64_t off, std::uint64_t n, std::string_view tag) {
    std::vector<std::uint8_t> buf;
    return f.read_vec(off, n, &buf) && contains(buf, tag);
}

// The sample-entry code of each track's first sample description: the codec
// of that track, wherever it lies in the movie.
InputFormat classify_by_sample_entries(const InputFile &f, const QtAtom &moov) {
    QtAtomIter tracks(f, moov);
    QtAtom trak;
    while (tracks.next(&trak)) {
        if (trak.type != fourcc("trak")) continue;
        QtAtom stsd;
        if (!qt_find_path_in(f, trak, {fourcc("mdia"), fourcc("minf"), fourcc("stbl"), fourcc("stsd")},
                             &stsd))
            continue;
        std::uint8_t entry[16];
        if (stsd.payload_size() < 16 || !f.read_at(stsd.payload(), entry, 16)) continue;
        if (be_load_u32(entry + 4) == 0) continue;
        std::uint32_t codec = be_load_u32(entry + 12);
        if (codec == fourcc("CFHD")) return INPUT_FORMAT_CINEFORM;
        if (codec == fourcc("zraw")) return INPUT_FORMAT_ZRAW;
    }
    return INPUT_FORMAT_PRORES_RAW_MOV;
}

InputFormat detect_mov(const char *path) {
    InputFile f;
    if (!f.open(path)) return INPUT_FORMAT_PRORES_RAW_MOV;
    const std::uint64_t size = f.size();
    const std::uint64_t head = std::min(size, kScanWindow);
    if (scan_range(f, 0, head, "CFHD")) return INPUT_FORMAT_CINEFORM;
    if (size > kScanWindow && scan_range(f, size - kScanWindow, kScanWindow, "CFHD"))
        return INPUT_FORMAT_CINEFORM;
    if (scan_range(f, 0, head, "zraw")) return INPUT_FORMAT_ZRAW;
    if (size < 9) return INPUT_FORMAT_PRORES_RAW_MOV;

    QtAtom moov;
    if (!qt_find(f, 0, size, fourcc("moov"), &moov)) return INPUT_FORMAT_PRORES_RAW_MOV;
    if (scan_range(f, moov.start, std::min(moov.size, kMoovScanLimit), "zraw"))
        return INPUT_FORMAT_ZRAW;
    // A long movie keeps its sample description far from both ends of the
    // file; read it from the track itself.
    return classify_by_sample_entries(f, moov);
}

InputFormat detect_folder(const char *path) {
    DIR *dir = opendir(path);
    if (!dir) return INPUT_FORMAT_DNG;
    InputFormat fmt = INPUT_FORMAT_DNG;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (has_suffix_ci(e->d_name, ".ari")) {
            fmt = INPUT_FORMAT_ARRIRAW;
            break;
        }
        if (has_suffix_ci(e->d_name, ".dng")) break;
    }
    closedir(dir);
    return fmt;
}

using OpenStep = std::int32_t (*)(FrameSource *, const char *);

OpenStep open_step(InputFormat fmt) {
    switch (fmt) {
        case INPUT_FORMAT_PRORES_RAW_MOV: return frame_source_open_mov;
        case INPUT_FORMAT_DNG: return frame_source_open_dng;
        case INPUT_FORMAT_BRAW: return frame_source_open_braw;
        case INPUT_FORMAT_CRM: return frame_source_open_crm;
        case INPUT_FORMAT_ARRIRAW: return frame_source_open_ari;
        case INPUT_FORMAT_MXF: return frame_source_open_mxf;
        case INPUT_FORMAT_CINEFORM: return frame_source_open_cineform;
        case INPUT_FORMAT_ZRAW: return frame_source_open_zraw;
        default: return nullptr;
    }
}

void r3d_message() {
    std::fprintf(stderr, "r3d_reader: RED SDK not integrated. Download from %s (free).\n",
                 kR3dSdkUrl);
}

std::int32_t frame_source_r3d_read_rgb(FrameSource *src, std::uint16_t *out) {
    return r3d_reader_read_rgb(static_cast<R3dReader *>(src->context), out) == 0 ? 0 : -1;
}

void frame_source_r3d_close(FrameSource *src) {
    r3d_reader_close(static_cast<R3dReader *>(src->context));
    src->context = nullptr;
}

std::int32_t frame_source_open_r3d(FrameSource *src, const char *path) {
    R3dReader *reader = nullptr;
    if (r3d_reader_open(&reader, path) != 0) return -1;
    R3dInfo info{};
    r3d_reader_get_info(reader, &info);
    src->width = info.width;
    src->height = info.height;
    src->frame_count = info.frame_count;
    src->fps = info.fps;
    src->is_rgb = 1;
    src->context = reader;
    src->read_rgb = frame_source_r3d_read_rgb;
    src->close = frame_source_r3d_close;
    return 0;
}

}  // namespace

InputFormat detect_format(const char *path) {
    if (!path) return INPUT_FORMAT_UNKNOWN;
    struct stat st;
    if (stat(path, &st) != 0) return INPUT_FORMAT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return detect_folder(path);
    if (has_suffix_ci(path, ".mov")) return detect_mov(path);
    static constexpr struct {
        const char *suffix;
        InputFormat fmt;
    } kSuffixes[] = {{".dng", INPUT_FORMAT_DNG},     {".braw", INPUT_FORMAT_BRAW},
                     {".crm", INPUT_FORMAT_CRM},     {".ari", INPUT_FORMAT_ARRIRAW},
                     {".zraw", INPUT_FORMAT_ZRAW},   {".mxf", INPUT_FORMAT_MXF},
                     {".r3d", INPUT_FORMAT_R3D},     {".nraw", INPUT_FORMAT_R3D}};
    for (const auto &s : kSuffixes)
        if (has_suffix_ci(path, s.suffix)) return s.fmt;
    return INPUT_FORMAT_UNKNOWN;
}

std::int32_t frame_source_open(FrameSource *src, const char *path) {
    *src = FrameSource{};
    src->format = detect_format(path);
    const InputFormat fmt = src->format;
    OpenStep step = fmt == INPUT_FORMAT_R3D ? frame_source_open_r3d : open_step(fmt);
    if (!step || step(src, path) != 0) {
        *src = FrameSource{};
        src->format = fmt;
        return -1;
    }
    src->frame_index = 0;
    return 0;
}

std::int32_t frame_source_read(FrameSource *src, std::uint16_t *out) {
    if (!src || !src->read_frame) return -1;
    return src->read_frame(src, out);
}

std::int32_t frame_source_read_rgb(FrameSource *src, std::uint16_t *out) {
    if (!src || !src->read_rgb) return -1;
    return src->read_rgb(src, out);
}

void frame_source_close(FrameSource *src) {
    if (!src) return;
    if (src->close) src->close(src);
    src->read_frame = nullptr;
    src->close = nullptr;
}

std::int32_t probe_frame_count(const char *path) {
    switch (detect_format(path)) {
        case INPUT_FORMAT_PRORES_RAW_MOV: return ffprobe_frame_count(path);
        case INPUT_FORMAT_DNG: return dng_probe_frame_count(path);
        case INPUT_FORMAT_BRAW: return braw_source_probe_frame_count(path);
        case INPUT_FORMAT_CRM: return crm_source_probe_frame_count(path);
        case INPUT_FORMAT_ARRIRAW: return ari_probe_frame_count(path);
        case INPUT_FORMAT_MXF: return mxf_probe_frame_count(path);
        case INPUT_FORMAT_R3D: return r3d_probe(path);
        case INPUT_FORMAT_CINEFORM: return cineform_dec_probe_frame_count(path);
        case INPUT_FORMAT_ZRAW: return zraw_probe_frame_count(path);
        default: return -1;
    }
}

std::int32_t probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height) {
    switch (detect_format(path)) {
        case INPUT_FORMAT_PRORES_RAW_MOV: return ffprobe_dimensions(path, width, height);
        case INPUT_FORMAT_DNG: return dng_probe_dimensions(path, width, height);
        case INPUT_FORMAT_BRAW: return braw_source_probe_dimensions(path, width, height);
        case INPUT_FORMAT_CRM: return crm_source_probe_dimensions(path, width, height);
        case INPUT_FORMAT_ARRIRAW: return ari_probe_dimensions(path, width, height);
        case INPUT_FORMAT_MXF: return mxf_probe_dimensions(path, width, height);
        case INPUT_FORMAT_R3D: return r3d_probe(path);
        case INPUT_FORMAT_CINEFORM: return cineform_dec_probe_dimensions(path, width, height);
        case INPUT_FORMAT_ZRAW: return zraw_probe_dimensions(path, width, height);
        default: return -1;
    }
}

std::int32_t probe_wb_gains(const char *path, float *r_over_g, float *b_over_g) {
    switch (detect_format(path)) {
        case INPUT_FORMAT_PRORES_RAW_MOV: return mov_reader_wb_gains(path, r_over_g, b_over_g);
        case INPUT_FORMAT_DNG: return dng_probe_wb_gains(path, r_over_g, b_over_g);
        default:
            *r_over_g = 1.0f;
            *b_over_g = 1.0f;
            return -1;
    }
}

std::int32_t r3d_sdk_available() { return 0; }

std::int32_t r3d_reader_open(R3dReader **reader_out, const char *path) {
    if (!reader_out || !path) return -1;
    const char *dot = std::strrchr(path, '.');
    const bool r3d = dot && has_suffix_ci(dot, ".r3d") && std::strlen(dot) == 4;
    const bool nraw = dot && has_suffix_ci(dot, ".nraw") && std::strlen(dot) == 5;
    if (!r3d && !nraw) return -2;
    r3d_message();
    return -3;
}

std::int32_t r3d_reader_get_info(const R3dReader *reader, R3dInfo *info_out) {
    if (!reader || !info_out) return -1;
    *info_out = reader->info;
    return 0;
}

std::int32_t r3d_reader_read_rgb(R3dReader *, std::uint16_t *) {
    r3d_message();
    return -3;
}

void r3d_reader_close(R3dReader *reader) { delete reader; }

std::int32_t r3d_probe(const char *) {
    r3d_message();
    return -1;
}
