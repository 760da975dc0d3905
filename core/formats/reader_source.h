// The frame-source adapter of a reader that keeps its own position (ARRIRAW
// folders, MXF): open a heap reader, copy its size, and after every read copy
// its next-frame number into frame_index.
#pragma once

#include <cstdint>
#include <new>

#include "core/formats/frame_source.h"

template <typename Reader, std::int32_t (*Read)(Reader *, std::uint16_t *), void (*Close)(Reader *)>
struct ReaderSource {
    static std::int32_t read(FrameSource *src, std::uint16_t *out) {
        auto *reader = static_cast<Reader *>(src->context);
        const std::int32_t rc = Read(reader, out);
        if (rc == 0 || rc == FRAME_SOURCE_BAD_FRAME)
            src->frame_index = static_cast<std::uint32_t>(reader->next_frame);
        return rc;
    }

    static void close(FrameSource *src) {
        auto *reader = static_cast<Reader *>(src->context);
        if (reader) Close(reader);
        delete reader;
        src->context = nullptr;
    }

    // -1 with nothing left allocated when the reader does not open.
    static std::int32_t open(FrameSource *src, const char *path,
                             std::int32_t (*open_reader)(Reader *, const char *)) {
        auto *reader = new (std::nothrow) Reader{};
        if (!reader) return -1;
        if (open_reader(reader, path) != 0) {
            delete reader;
            return -1;
        }
        frame_source_attach(src, static_cast<std::uint32_t>(reader->width),
                            static_cast<std::uint32_t>(reader->height),
                            static_cast<std::uint32_t>(reader->frame_count), src->fps, reader, read,
                            close);
        return 0;
    }
};
