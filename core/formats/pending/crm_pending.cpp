// Placeholder until the Canon CRM reader module lands: the format is detected but not opened.
#include <cstdio>

#include "core/formats/format_hooks.h"

std::int32_t frame_source_open_crm(FrameSource *, const char *path) {
    std::fprintf(stderr, "crm_reader: cannot open %s: reader not built\n", path);
    return -1;
}
std::int32_t crm_source_probe_frame_count(const char *) { return -1; }
std::int32_t crm_source_probe_dimensions(const char *, std::uint32_t *, std::uint32_t *) { return -1; }
