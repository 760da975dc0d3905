#include "core/formats/frame_source.h"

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
