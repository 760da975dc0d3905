// The one frame-source adapter of every reader. A reader describes itself
// with a traits struct:
//
//   using Reader = ...;
//   static Reader *open(const char *path);   // nullptr with nothing allocated
//   static SourceShape shape(const Reader &);
//   static std::int32_t read(Reader &, std::uint32_t n, std::uint16_t *out);
//   static std::int32_t read_rgb(Reader &, std::uint32_t n, std::uint16_t *out);
//   static void close(Reader *);             // frees the reader too
//
// read (Bayer) and read_rgb (three planes R, G, B) get n, the number of
// frames delivered so far, and fill out with frame n; a reader gives the ones
// it has, and the shape read at open picks which one the clip uses. A reader
// that keeps its own position may also give
//
//   static std::uint32_t position(const Reader &);
//
// which becomes frame_index after each read; otherwise a read advances it by
// one. A read that gives FRAME_SOURCE_BAD_FRAME has passed over its frame and
// advances it the same way; any other failed read leaves it where it was.
//
// A reader without its own position reads frame n wherever it stands, so its
// source can seek by itself. One with a position seeks when its traits give
//
//   static std::int32_t seek(Reader &, std::uint32_t n);  // next read: frame n
//
// The source's meta gets the path and the shape's rate; a reader whose clip
// tells more (a camera, a time code, a template an output reuses) adds it in
//
//   static void meta(const Reader &, SourceMeta *);
#pragma once

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "core/formats/frame_source.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/size_claims.h"

struct SourceShape {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t frame_count;
    float fps;  // 0 when the container gives none
    bool rgb;
    std::uint32_t missing = 0;  // FrameSource::missing_frames
};

// Why a clip of this shape cannot be read, or empty when it can: a clip
// with no frames has nothing to denoise, and a mosaic narrower or lower than
// one 2 x 2 cell of the colour filter has no colours to tell apart.
inline std::string source_shape_refusal(const SourceShape &s) {
    if (std::string why = frame_size_claim_refusal(s.width, s.height, 0, 0); !why.empty())
        return why;
    if (s.frame_count == 0) return "it holds no frames";
    if (!s.rgb && (s.width < 2 || s.height < 2))
        return "its frame size " + std::to_string(s.width) + "x" + std::to_string(s.height) +
               " is smaller than one 2x2 cell of the colour filter";
    return {};
}

template <typename Traits>
struct ReaderSource {
    using Reader = typename Traits::Reader;

    using ReadFn = std::int32_t (*)(FrameSource *, std::uint16_t *);

    template <auto Read>
    static std::int32_t step(FrameSource *src, std::uint16_t *out) {
        auto *reader = static_cast<Reader *>(src->context);
        if (!reader || !out) return FRAME_SOURCE_ERR;
        const std::int32_t rc = Read(*reader, src->frame_index, out);
        if (rc != 0 && rc != FRAME_SOURCE_BAD_FRAME) return rc;
        if constexpr (requires(const Reader &r) { Traits::position(r); })
            src->frame_index = Traits::position(*reader);
        else
            ++src->frame_index;
        return rc;
    }

    static constexpr bool kKeepsPosition = requires(const Reader &r) { Traits::position(r); };
    static constexpr bool kSeeks = !kKeepsPosition || requires(Reader & r, std::uint32_t n) {
        Traits::seek(r, n);
    };

    // frame_source_seek has checked n against the clip and sets frame_index.
    static std::int32_t seek(FrameSource *src, std::uint32_t n) {
        auto *reader = static_cast<Reader *>(src->context);
        if (!reader) return FRAME_SOURCE_ERR;
        if constexpr (kKeepsPosition)
            return Traits::seek(*reader, n);
        else
            return FRAME_SOURCE_OK;
    }

    static void close(FrameSource *src) {
        if (auto *reader = static_cast<Reader *>(src->context)) Traits::close(reader);
        src->context = nullptr;
    }

    // -1 with nothing left allocated when the reader does not open.
    static std::int32_t open(FrameSource *src, const char *path) {
        if (!src || !path) return FRAME_SOURCE_ERR;
        Reader *reader = Traits::open(path);
        if (!reader) return FRAME_SOURCE_ERR;
        const SourceShape s = Traits::shape(*reader);
        // Every frame buffer of the run is sized by this: a size no camera
        // records is damage, whatever the reader made of it.
        if (const std::string why = source_shape_refusal(s); !why.empty()) {
            CG_LOG_ERROR("frame_source: cannot read %s: %s", path, why.c_str());
            Traits::close(reader);
            return FRAME_SOURCE_ERR;
        }
        ReadFn bayer = nullptr, rgb = nullptr;
        if constexpr (requires { &Traits::read; }) bayer = step<&Traits::read>;
        if constexpr (requires { &Traits::read_rgb; }) rgb = step<&Traits::read_rgb>;
        if (s.rgb)
            bayer = nullptr;
        else
            rgb = nullptr;
        frame_source_attach(src, s.width, s.height, s.frame_count, s.fps, reader, bayer, close,
                            rgb);
        src->missing_frames = s.missing;
        if constexpr (kSeeks) src->seek = seek;
        src->meta = SourceMeta{};
        src->meta.path = path;
        src->meta.fps = s.fps;
        if constexpr (requires(const Reader &r, SourceMeta *m) { Traits::meta(r, m); })
            Traits::meta(*reader, &src->meta);
        return FRAME_SOURCE_OK;
    }
};

// Traits of a Bayer reader that is a plain struct opened in place and counts
// its own next_frame (QuickTime ProRes RAW, DNG and ARRIRAW folders, MXF).
// Seek is how the reader moves its next_frame (null: it reads in order only);
// Meta adds what the clip tells of itself (null: nothing beyond the shape).
template <typename R, std::int32_t (*Open)(R *, const char *),
          std::int32_t (*Read)(R *, std::uint16_t *), void (*Close)(R *),
          std::int32_t (*Seek)(R *, std::uint32_t) = nullptr,
          void (*Meta)(const R &, SourceMeta *) = nullptr>
struct InPlaceReader {
    using Reader = R;

    static R *open(const char *path) {
        auto *reader = new (std::nothrow) R{};
        if (reader && Open(reader, path) != 0) {
            delete reader;
            return nullptr;
        }
        return reader;
    }

    static SourceShape shape(const R &r) {
        float fps = 0.0f;
        if constexpr (requires { r.fps; }) fps = static_cast<float>(r.fps);
        std::uint32_t missing = 0;
        if constexpr (requires { r.missing_frames; }) missing = r.missing_frames;
        return {static_cast<std::uint32_t>(r.width),
                static_cast<std::uint32_t>(r.height),
                static_cast<std::uint32_t>(r.frame_count),
                fps,
                false,
                missing};
    }

    static std::int32_t read(R &r, std::uint32_t, std::uint16_t *out) { return Read(&r, out); }
    static std::uint32_t position(const R &r) { return static_cast<std::uint32_t>(r.next_frame); }
    static std::int32_t seek(R &r, std::uint32_t n) requires(Seek != nullptr) {
        return Seek(&r, n);
    }
    static void meta(const R &r, SourceMeta *m) requires(Meta != nullptr) { Meta(r, m); }

    static void close(R *r) {
        Close(r);
        delete r;
    }
};

// Open and close of a decoder that opens into an out pointer and frees itself
// on close; traits derive from it and add shape and reads.
template <typename D, std::int32_t (*Open)(D **, const char *), void (*Close)(D *)>
struct OutPointerReader {
    using Reader = D;

    static D *open(const char *path) {
        D *decoder = nullptr;
        return Open(&decoder, path) == 0 ? decoder : nullptr;
    }

    static void close(D *decoder) { Close(decoder); }
};

// The seek of a reader that finds frame next_frame through a table of its own
// (a folder's file list, an index of offsets): any frame of the clip.
template <typename R>
std::int32_t seek_next_frame(R *r, std::uint32_t n) {
    if (static_cast<std::int64_t>(n) >= static_cast<std::int64_t>(r->frame_count))
        return FRAME_SOURCE_ERR;
    r->next_frame = static_cast<decltype(r->next_frame)>(n);
    return FRAME_SOURCE_OK;
}
