#include "core/formats/braw/braw_source.h"

#include <climits>
#include <cstdio>
#include <new>

#include "core/formats/io/folder_clip.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/size_claims.h"
#include "core/formats/reader_source.h"

namespace {

// Reads frame n of an indexed clip and takes its size from the header.
std::int32_t frame_size(const char *path, const MovIndex &index, std::uint32_t n,
                        std::uint32_t *width, std::uint32_t *height) {
    MovFrameBytes frame;
    if (mov_index_read_frame(path, &index, n, &frame) != 0) return BRAW_ERR;
    return braw_probe_frame_header(frame.data.get(), static_cast<std::size_t>(frame.size), width,
                                   height);
}

// The frame whose header gives the clip's frame size: of the first frames
// whose headers read, the earliest of the size most of them share (as for a
// folder of frame files), so a damaged first header costs that frame only;
// -1 when none reads.
long reference_frame(const char *path, const MovIndex &index) {
    struct Size {
        std::uint32_t width, height;
        bool operator==(const Size &) const = default;
    };
    return folder_reference_frame<Size>(index.frame_count, [&](std::size_t n, Size *size) {
        return frame_size(path, index, static_cast<std::uint32_t>(n), &size->width,
                          &size->height) == 0;
    });
}

// Why the reference frame's header cannot give the clip's frame size (its tiles do not
// cover it, or the clip's frames cannot hold a frame that size); empty when
// it can. Checked before anything is sized by it.
std::string size_claim_refusal(BrawSource &s, std::uint32_t reference) {
    MovFrameBytes frame;
    if (mov_index_read_frame(s.path.c_str(), &s.index, reference, &frame) != 0 ||
        braw_parse_frame_header(&s.decoder, frame.data.get(),
                                static_cast<std::size_t>(frame.size)) != 0)
        return "its frame header cannot be read";
    const BrawHeader &h = s.decoder.header;
    if (!braw_tiles_cover_frame(h))
        return "its frame header's tiles do not cover its " + std::to_string(h.width) + "x" +
               std::to_string(h.height) + " samples";
    InputFile f;
    const std::uint64_t largest = f.open(s.path)
                                      ? mov_largest_frame_in_file(s.index.offsets, s.index.sizes,
                                                                  s.index.frame_count, f.size())
                                      : 0;
    return frame_size_claim_refusal(h.width, h.height, largest, braw_least_frame_bytes(h));
}

void release(BrawSource *s) {
    braw_decoder_release(&s->decoder);
    mov_index_free(&s->index);
    delete s;
}

struct BrawSourceTraits {
    using Reader = BrawSource;

    static BrawSource *open(const char *path) {
        auto *s = new (std::nothrow) BrawSource{};
        if (!s) return nullptr;
        s->path = path;
        if (const std::int32_t rc = mov_index_open(path, &s->index); rc != 0) {
            CG_LOG_ERROR("braw_reader: cannot index %s: %s", path, mov_index_message(rc));
            delete s;
            return nullptr;
        }
        // Frames are numbered with 32-bit signed integers when they are read.
        if (s->index.frame_count > INT32_MAX || braw_decoder_init(&s->decoder) != 0) {
            release(s);
            return nullptr;
        }
        const long ref = reference_frame(path, s->index);
        if (ref < 0) {
            CG_LOG_ERROR(
                "braw_reader: cannot read %s: no frame header can be read (a field out of "
                "range, or tiles outside its frame size)",
                path);
            release(s);
            return nullptr;
        }
        frame_size(path, s->index, static_cast<std::uint32_t>(ref), &s->width, &s->height);
        if (const std::string why = size_claim_refusal(*s, static_cast<std::uint32_t>(ref));
            !why.empty()) {
            CG_LOG_ERROR("braw_reader: cannot read %s: %s", path, why.c_str());
            release(s);
            return nullptr;
        }
        InputFile f;
        if (f.open(path))
            mov_warn_cut_short("braw_reader", path, s->index.offsets, s->index.sizes,
                               s->index.frame_count, f.size());
        return s;
    }

    // The index's rate (0 when the movie gives none: the driver's default).
    static SourceShape shape(const BrawSource &s) {
        return {s.width, s.height, s.index.frame_count, static_cast<float>(s.index.fps), false};
    }

    static std::int32_t read(BrawSource &s, std::uint32_t n, std::uint16_t *out) {
        if (n >= s.index.frame_count) return BRAW_ERR;
        // The clip indexes its frames: one that cannot be read or decoded is
        // passed over.
        MovFrameBytes frame;
        if (const std::int32_t rc = mov_index_read_frame(s.path.c_str(), &s.index, n, &frame)) {
            CG_LOG_ERROR("braw_reader: cannot read frame %u of %s: %s", n, s.path.c_str(),
                         mov_index_message(rc));
            return FRAME_SOURCE_BAD_FRAME;
        }
        // A frame whose header gives another size than frame 0 is refused by
        // the decoder: out holds only width x height samples.
        if (const std::int32_t rc = braw_decode_frame(&s.decoder, frame.data.get(),
                                                      static_cast<std::size_t>(frame.size), out,
                                                      s.width, s.width, s.height, nullptr)) {
            CG_LOG_ERROR("braw_reader: cannot decode frame %u of %s: %s", n, s.path.c_str(),
                         braw_message(rc));
            return FRAME_SOURCE_BAD_FRAME;
        }
        return 0;
    }

    static void close(BrawSource *s) { release(s); }
};

}  // namespace

std::int32_t frame_source_open_braw(FrameSource *src, const char *path) {
    return ReaderSource<BrawSourceTraits>::open(src, path);
}

std::int32_t braw_source_probe_frame_count(const char *path) {
    MovIndex index;
    if (!path || mov_index_open(path, &index) != 0) return BRAW_ERR;
    const std::uint32_t n = index.frame_count;
    mov_index_free(&index);
    return n > INT32_MAX ? -1 : static_cast<std::int32_t>(n);
}

std::int32_t braw_source_probe_dimensions(const char *path, std::uint32_t *width,
                                          std::uint32_t *height) {
    MovIndex index;
    if (!path || mov_index_open(path, &index) != 0) return BRAW_ERR;
    std::uint32_t w = 0, h = 0;
    const long ref = reference_frame(path, index);
    const std::int32_t rc =
        ref < 0 ? BRAW_ERR : frame_size(path, index, static_cast<std::uint32_t>(ref), &w, &h);
    mov_index_free(&index);
    if (rc != 0) return BRAW_ERR;
    if (width) *width = w;
    if (height) *height = h;
    return 0;
}
