// Placeholder until the ZRAW reader module lands: the format is detected but not opened.
#include <cstdio>

#include "core/formats/format_hooks.h"

std::int32_t frame_source_open_zraw(FrameSource *, const char *path) {
    std::fprintf(stderr, "zraw_dec: cannot open %s: reader not built\n", path);
    return -1;
}
std::int32_t zraw_probe_frame_count(const char *) { return -1; }
std::int32_t zraw_probe_dimensions(const char *, std::uint32_t *, std::uint32_t *) { return -1; }
