#include "core/formats/braw/braw_source.h"

#include <climits>
#include <cstdio>
#include <new>

#include "core/formats/format_hooks.h"

namespace {

// Reads frame n of an indexed clip and takes its size from the header.
std::int32_t frame_size(const char *path, const MovIndex &index, std::int32_t n,
                        std::uint32_t *width, std::uint32_t *height) {
    std::uint8_t *bytes = nullptr;
    std::uint64_t size = 0;
    if (mov_index_read_frame(path, &index, n, &bytes, &size) != 0) return -1;
    const std::int32_t rc =
        braw_probe_frame_header(bytes, static_cast<std::size_t>(size), width, height);
    delete[] bytes;
    return rc;
}

}  // namespace

std::int32_t frame_source_braw_read(FrameSource *src, std::uint16_t *out) {
    auto *s = static_cast<BrawSource *>(src ? src->context : nullptr);
    if (!s || !out || s->next_frame >= s->frame_count) return -1;
    std::uint8_t *bytes = nullptr;
    std::uint64_t size = 0;
    if (mov_index_read_frame(s->path.c_str(), &s->index, static_cast<std::int32_t>(s->next_frame),
                             &bytes, &size) != 0) {
        std::fprintf(stderr, "braw_reader: cannot read frame %u of %s\n", s->next_frame,
                     s->path.c_str());
        src->frame_index = ++s->next_frame;
        return FRAME_SOURCE_BAD_FRAME;
    }
    // A frame whose header gives another size than frame 0 is refused by
    // the decoder: out holds only width x height samples.
    const std::int32_t rc = braw_decode_frame(&s->decoder, bytes, static_cast<std::size_t>(size),
                                              out, s->width, s->width, s->height, nullptr);
    delete[] bytes;
    if (rc != 0) {
        std::fprintf(stderr, "braw_reader: cannot decode frame %u of %s\n", s->next_frame,
                     s->path.c_str());
        src->frame_index = ++s->next_frame;
        return FRAME_SOURCE_BAD_FRAME;
    }
    ++s->next_frame;
    src->frame_index = s->next_frame;
    return 0;
}

void frame_source_braw_close(FrameSource *src) {
    if (!src) return;
    auto *s = static_cast<BrawSource *>(src->context);
    if (s) {
        braw_decoder_release(&s->decoder);
        mov_index_free(&s->index);
        delete s;
    }
    src->context = nullptr;
}

std::int32_t frame_source_open_braw(FrameSource *src, const char *path) {
    if (!src || !path) return -1;
    auto *s = new (std::nothrow) BrawSource{};
    if (!s) return -1;
    s->path = path;
    if (mov_index_open(path, &s->index) != 0) {
        delete s;
        return -1;
    }
    // Frames are numbered with 32-bit signed integers when they are read.
    if (s->index.frame_count > INT32_MAX || braw_decoder_init(&s->decoder) != 0) {
        mov_index_free(&s->index);
        delete s;
        return -1;
    }
    if (frame_size(path, s->index, 0, &s->width, &s->height) != 0) {
        braw_decoder_release(&s->decoder);
        mov_index_free(&s->index);
        delete s;
        return -1;
    }
    s->frame_count = s->index.frame_count;
    s->next_frame = 0;
    frame_source_attach(src, s->width, s->height, s->frame_count, src->fps, s,
                        frame_source_braw_read, frame_source_braw_close);
    return 0;
}

std::int32_t braw_source_probe_frame_count(const char *path) {
    MovIndex index;
    if (!path || mov_index_open(path, &index) != 0) return -1;
    const std::uint32_t n = index.frame_count;
    mov_index_free(&index);
    return n > INT32_MAX ? -1 : static_cast<std::int32_t>(n);
}

std::int32_t braw_source_probe_dimensions(const char *path, std::uint32_t *width,
                                          std::uint32_t *height) {
    MovIndex index;
    if (!path || mov_index_open(path, &index) != 0) return -1;
    std::uint32_t w = 0, h = 0;
    const std::int32_t rc = frame_size(path, index, 0, &w, &h);
    mov_index_free(&index);
    if (rc != 0) return -1;
    if (width) *width = w;
    if (height) *height = h;
    return 0;
}
