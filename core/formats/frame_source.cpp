/*
 * Fills a FrameSource with a reader's callbacks and forwards each later read, seek and close to
 * them. A missing record or callback makes a read or seek return FRAME_SOURCE_ERR instead of
 * calling through null. Closing clears the close callback too, so a second close does nothing.
 */
#include "core/formats/frame_source.h"

void frame_source_attach(FrameSource *src, std::uint32_t width, std::uint32_t height,
                         std::uint32_t frame_count, float fps, void *context,
                         std::int32_t (*read_frame)(FrameSource *, std::uint16_t *),
                         void (*close)(FrameSource *),
                         std::int32_t (*read_rgb)(FrameSource *, std::uint16_t *)) {
    src->width = width;
    src->height = height;
    src->frame_count = frame_count;
    src->fps = fps;
    src->context = context;
    src->read_frame = read_frame;
    src->read_rgb = read_rgb;
    // With both readers given the source counts as Bayer: is_rgb is 1 only when read_rgb stands
    // alone.
    src->is_rgb = read_rgb && !read_frame ? 1 : 0;
    src->close = close;
    src->missing_frames = 0;
}

std::int32_t frame_source_read(FrameSource *src, std::uint16_t *out) {
    if (!src || !src->read_frame) return FRAME_SOURCE_ERR;
    return src->read_frame(src, out);
}

std::int32_t frame_source_read_rgb(FrameSource *src, std::uint16_t *out) {
    if (!src || !src->read_rgb) return FRAME_SOURCE_ERR;
    return src->read_rgb(src, out);
}

std::int32_t frame_source_seek(FrameSource *src, std::uint32_t index) {
    if (!src || !src->seek || !src->context || index >= src->frame_count) return FRAME_SOURCE_ERR;
    if (src->seek(src, index) != 0) return FRAME_SOURCE_ERR;
    // Moved only after the callback succeeds, so a failed seek leaves the count as it was.
    src->frame_index = index;
    return FRAME_SOURCE_OK;
}

void frame_source_close(FrameSource *src) {
    if (!src) return;
    if (src->close) src->close(src);
    src->read_frame = nullptr;
    src->close = nullptr;
    src->seek = nullptr;
}
