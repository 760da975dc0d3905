// R3D and N-RAW clips are recognised, and refused with a pointer to the SDK
// that would decode them.
#include "core/formats/r3d/r3d_reader.h"

#include <cstdio>
#include <cstring>

#include "core/formats/io/dir_list.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/r3d/r3d_result.h"
#include "core/formats/reader_source.h"

namespace {

// Goes into the log line of r3d_message, which opening a recognised clip, reading and probing
// share.
constexpr const char *kR3dSdkUrl = "https://www.red.com/developers";

void r3d_message() {
    CG_LOG_ERROR("r3d_reader: RED SDK not integrated. Download from %s (free).", kR3dSdkUrl);
}

// Hooks the reader to ReaderSource. r3d_reader_open returns no success code, so
// OutPointerReader::open yields nullptr and ReaderSource::open fails before it asks for a shape or
// attaches read_rgb.
struct R3dSourceTraits : OutPointerReader<R3dReader, r3d_reader_open, r3d_reader_close> {
    static SourceShape shape(const R3dReader &r) {
        return {r.info.width, r.info.height, r.info.frame_count, r.info.fps, true};
    }

    static std::int32_t read_rgb(R3dReader &r, std::uint32_t, std::uint16_t *out) {
        return r3d_reader_read_rgb(&r, out) == 0 ? 0 : -1;
    }
};

}  // namespace

std::int32_t frame_source_open_r3d(FrameSource *src, const char *path) {
    return ReaderSource<R3dSourceTraits>::open(src, path);
}

std::int32_t r3d_sdk_available() {
    return 0;
}

std::int32_t r3d_reader_open(R3dReader **reader_out, const char *path) {
    if (!reader_out || !path) return R3D_ERR;
    // The name from its last dot must be the whole suffix: "a.r3d" gives ".r3d" of length 4, while
    // "a.r3d.bak" gives ".bak" and is R3D_ERR_FORMAT without the SDK message. reader_out is not
    // written on any path, so a caller has to start it at nullptr, as OutPointerReader does.
    const char *dot = std::strrchr(path, '.');
    const bool r3d = dot && has_suffix_ci(dot, ".r3d") && std::strlen(dot) == 4;
    const bool nraw = dot && has_suffix_ci(dot, ".nraw") && std::strlen(dot) == 5;
    if (!r3d && !nraw) return R3D_ERR_FORMAT;
    r3d_message();
    return R3D_ERR_UNSUPPORTED;
}

std::int32_t r3d_reader_get_info(const R3dReader *reader, R3dInfo *info_out) {
    if (!reader || !info_out) return R3D_ERR;
    *info_out = reader->info;
    return 0;
}

std::int32_t r3d_reader_read_rgb(R3dReader *, std::uint16_t *) {
    r3d_message();
    return R3D_ERR_UNSUPPORTED;
}

void r3d_reader_close(R3dReader *reader) {
    delete reader;
}

// Both path probes end here. The path is not looked at, and the width and height of a dimensions
// probe stay untouched.
std::int32_t r3d_probe(const char *) {
    r3d_message();
    return R3D_ERR;
}

std::int32_t r3d_probe_frame_count(const char *path) {
    return r3d_probe(path);
}

std::int32_t r3d_probe_dimensions(const char *path, std::uint32_t *, std::uint32_t *) {
    return r3d_probe(path);
}
