// Placeholder until the ProRes RAW reader module lands: the format is detected but not opened.
#include <cstdio>

#include "core/formats/format_hooks.h"

std::int32_t frame_source_open_mov(FrameSource *, const char *path) {
    std::fprintf(stderr, "mov_reader: cannot open %s: reader not built\n", path);
    return -1;
}
std::int32_t ffprobe_frame_count(const char *) { return -1; }
std::int32_t ffprobe_dimensions(const char *, std::uint32_t *, std::uint32_t *) { return -1; }
std::int32_t mov_reader_wb_gains(const char *, float *r, float *b) {
    *r = *b = 1.0f;
    return -1;
}
