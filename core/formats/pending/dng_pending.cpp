// Placeholder until the CinemaDNG reader module lands: the format is detected but not opened.
#include <cstdio>

#include "core/formats/format_hooks.h"

std::int32_t frame_source_open_dng(FrameSource *, const char *path) {
    std::fprintf(stderr, "dng_reader: cannot open %s: reader not built\n", path);
    return -1;
}
std::int32_t dng_probe_frame_count(const char *) { return -1; }
std::int32_t dng_probe_dimensions(const char *, std::uint32_t *, std::uint32_t *) { return -1; }
std::int32_t dng_probe_wb_gains(const char *, float *r, float *b) {
    *r = *b = 1.0f;
    return -1;
}
std::int32_t frame_source_dng_info(const FrameSource *, std::uint32_t *, std::uint32_t *,
                                   const char **) {
    return -1;
}
