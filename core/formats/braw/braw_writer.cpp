#include "core/formats/braw/braw_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/formats/io/byte_io.h"
#include "core/formats/io/qt_atoms.h"

namespace {

// Source atoms larger than this are not carried over.
constexpr std::uint64_t kMaxKeptAtom = 16u << 20;

// Timescale and frame duration of a frame rate; false for a rate no track can
// carry.
bool timing(double fps, std::uint32_t *timescale, std::uint32_t *duration) {
    if (!std::isfinite(fps) || fps <= 0 || fps > 1e6) return false;
    static constexpr struct {
        double lo, hi;
        std::uint32_t timescale, duration;
    } kRates[] = {
        {23.97, 23.98, 24000, 1001}, {23.99, 24.01, 24, 1},       {24.99, 25.01, 25, 1},
        {29.96, 29.98, 30000, 1001}, {29.99, 30.01, 30, 1},       {47.94, 47.96, 48000, 1001},
        {49.99, 50.01, 50, 1},       {59.93, 59.95, 60000, 1001}, {59.99, 60.01, 60, 1}};
    for (const auto &r : kRates) {
        if (fps > r.lo && fps < r.hi) {
            *timescale = r.timescale;
            *duration = r.duration;
            return true;
        }
    }
    const auto n = static_cast<std::uint32_t>(fps + 0.5);
    if (n - 0.01 < fps && fps < n + 0.01) {
        *timescale = n;
        *duration = 1;
        return true;
    }
    const auto d = static_cast<std::uint64_t>(90000.0 / fps + 0.5);
    if (d == 0 || d > UINT32_MAX) return false;
    *timescale = 90000;
    *duration = static_cast<std::uint32_t>(d);
    return true;
}

// Zero bytes up to the next multiple of the alignment.
bool pad_to_alignment(OutputFile &f) {
    static const std::uint8_t zeros[256] = {};
    std::uint64_t pad = (BRAW_WRITER_ALIGN - f.tell() % BRAW_WRITER_ALIGN) % BRAW_WRITER_ALIGN;
    while (pad > 0) {
        const std::size_t n = pad < sizeof zeros ? static_cast<std::size_t>(pad) : sizeof zeros;
        if (!f.write(zeros, n)) return false;
        pad -= n;
    }
    return true;
}

// A copy of an atom, always with the 8-byte header form: a source atom whose
// size ran to the end of its parent gets its actual size.
bool keep_atom(const InputFile &f, const QtAtom &a, std::vector<std::uint8_t> *out) {
    if (a.overrun || a.size > kMaxKeptAtom) return false;
    std::vector<std::uint8_t> payload;
    if (!f.read_vec(a.payload(), a.payload_size(), &payload)) return false;
    out->assign(8, 0);
    be_store_u32(out->data(), static_cast<std::uint32_t>(payload.size() + 8));
    be_store_u32(out->data() + 4, a.type);
    out->insert(out->end(), payload.begin(), payload.end());
    return true;
}

// The first video track's handlers and sample description.
bool keep_video_track(BrawWriter *w, const InputFile &f, const QtAtom &trak) {
    QtAtom mdia, hdlr;
    if (!qt_find_child(f, trak, fourcc("mdia"), &mdia) || mdia.overrun) return false;
    if (!qt_find_child(f, mdia, fourcc("hdlr"), &hdlr) || hdlr.payload_size() < 12) return false;
    std::uint8_t subtype[4];
    if (!f.read_at(hdlr.payload() + 8, subtype, 4) || be_load_u32(subtype) != fourcc("vide"))
        return false;
    keep_atom(f, hdlr, &w->media_handler);
    QtAtom minf, a;
    if (!qt_find_child(f, mdia, fourcc("minf"), &minf)) return true;
    if (qt_find_child(f, minf, fourcc("hdlr"), &a)) keep_atom(f, a, &w->data_handler);
    QtAtom stbl;
    if (qt_find_child(f, minf, fourcc("stbl"), &stbl) &&
        qt_find_child(f, stbl, fourcc("stsd"), &a) && a.size > 16 && a.payload_size() > 8 &&
        !a.overrun && a.size <= kMaxKeptAtom) {
        if (!f.read_vec(a.payload() + 8, a.payload_size() - 8, &w->sample_entries))
            w->sample_entries.clear();
    }
    return true;
}

void full_atom_head(ByteWriter &b, std::uint8_t version, std::uint32_t flags) {
    b.version_flags(version, flags);
}

void put_matrix(ByteWriter &b) {
    const std::uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (std::uint32_t v : m) b.be32(v);
}

void put_default_handler(ByteWriter &b, const char (&type)[5], const char (&subtype)[5]) {
    const std::size_t at = b.begin_atom("hdlr");
    full_atom_head(b, 0, 0);
    b.tag(type);
    b.tag(subtype);
    b.zeros(12);  // manufacturer, flags, mask
    b.u8(0);      // empty name
    b.end_atom(at);
}

std::vector<std::uint8_t> build_moov(const BrawWriter &w) {
    const std::uint32_t n = w.frame_count;
    const std::uint32_t T = w.timescale, D = w.frame_duration;
    const auto total = static_cast<std::uint32_t>(std::uint64_t{D} * n);
    std::vector<std::uint8_t> out;
    ByteWriter b(out);
    const std::size_t moov = b.begin_atom("moov");

    std::size_t at = b.begin_atom("mvhd");
    full_atom_head(b, 0, 0);
    b.be32(0);
    b.be32(0);
    b.be32(T);
    b.be32(total);
    b.be32(0x00010000);
    b.be16(0x0100);
    b.zeros(10);
    put_matrix(b);
    b.zeros(24);
    b.be32(2);
    b.end_atom(at);

    const std::size_t trak = b.begin_atom("trak");
    at = b.begin_atom("tkhd");
    full_atom_head(b, 0, 0x00000F);
    b.be32(0);
    b.be32(0);
    b.be32(1);
    b.be32(0);
    b.be32(total);
    b.zeros(8);
    b.be16(0);  // layer
    b.be16(0);  // alternate group
    b.be16(0);  // volume
    b.zeros(2);
    put_matrix(b);
    b.be16(static_cast<std::uint16_t>(w.width));
    b.zeros(2);
    b.be16(static_cast<std::uint16_t>(w.height));
    b.zeros(2);
    b.end_atom(at);

    const std::size_t edts = b.begin_atom("edts");
    at = b.begin_atom("elst");
    full_atom_head(b, 0, 0);
    b.be32(1);
    b.be32(total);
    b.be32(0);
    b.be32(0x00010000);
    b.end_atom(at);
    b.end_atom(edts);

    const std::size_t mdia = b.begin_atom("mdia");
    at = b.begin_atom("mdhd");
    full_atom_head(b, 0, 0);
    b.be32(0);
    b.be32(0);
    b.be32(T);
    b.be32(total);
    b.be16(0);
    b.be16(0);
    b.end_atom(at);
    if (!w.media_handler.empty())
        b.bytes(w.media_handler.data(), w.media_handler.size());
    else
        put_default_handler(b, "mhlr", "vide");

    const std::size_t minf = b.begin_atom("minf");
    at = b.begin_atom("vmhd");
    full_atom_head(b, 0, 1);
    b.zeros(8);
    b.end_atom(at);
    if (!w.data_handler.empty())
        b.bytes(w.data_handler.data(), w.data_handler.size());
    else
        put_default_handler(b, "dhlr", "alis");
    const std::size_t dinf = b.begin_atom("dinf");
    at = b.begin_atom("dref");
    full_atom_head(b, 0, 0);
    b.be32(1);
    b.be32(12);
    b.tag("alis");
    full_atom_head(b, 0, 1);
    b.end_atom(at);
    b.end_atom(dinf);

    const std::size_t stbl = b.begin_atom("stbl");
    at = b.begin_atom("stsd");
    full_atom_head(b, 0, 0);
    b.be32(1);
    if (!w.sample_entries.empty()) {
        b.bytes(w.sample_entries.data(), w.sample_entries.size());
    } else {
        b.be32(86);
        b.be32(w.sample_format);
        b.zeros(6);
        b.be16(1);  // data reference index
        b.be16(0);  // version
        b.be16(0);  // revision
        b.tag("bmd ");
        b.be32(0);     // temporal quality
        b.be32(1023);  // spatial quality
        b.be16(static_cast<std::uint16_t>(w.width));
        b.be16(static_cast<std::uint16_t>(w.height));
        b.be32(0x00480000);
        b.be32(0x00480000);
        b.be32(0);  // data size
        b.be16(1);  // frame count
        static const char kName[] = "Blackmagic RAW";
        std::uint8_t name[32] = {};
        name[0] = sizeof kName - 1;
        for (std::size_t i = 0; i + 1 < sizeof kName; ++i)
            name[1 + i] = static_cast<std::uint8_t>(kName[i]);
        b.bytes(name, sizeof name);
        b.be16(24);
        b.be16(0xFFFF);
    }
    b.end_atom(at);
    at = b.begin_atom("stts");
    full_atom_head(b, 0, 0);
    b.be32(1);
    b.be32(n);
    b.be32(D);
    b.end_atom(at);
    at = b.begin_atom("stsc");
    full_atom_head(b, 0, 0);
    b.be32(1);
    b.be32(1);
    b.be32(1);
    b.be32(1);
    b.end_atom(at);
    at = b.begin_atom("stsz");
    full_atom_head(b, 0, 0);
    b.be32(0);
    b.be32(n);
    for (std::uint32_t i = 0; i < n; ++i) b.be32(w.sizes[i]);
    b.end_atom(at);
    at = b.begin_atom("co64");
    full_atom_head(b, 0, 0);
    b.be32(n);
    for (std::uint32_t i = 0; i < n; ++i) b.be64(w.offsets[i]);
    b.end_atom(at);
    b.end_atom(stbl);
    b.end_atom(minf);
    b.end_atom(mdia);
    b.end_atom(trak);
    if (!w.meta.empty()) b.bytes(w.meta.data(), w.meta.size());
    if (!w.udta.empty()) b.bytes(w.udta.data(), w.udta.size());
    b.end_atom(moov);
    return out;
}

}  // namespace

std::size_t braw_writer_mdat_header(std::uint64_t end, std::uint8_t header[16], std::uint64_t *at) {
    if (end - 8 <= UINT32_MAX) {
        be_store_u32(header, static_cast<std::uint32_t>(end - 8));
        std::memcpy(header + 4, "mdat", 4);
        *at = 8;
        return 8;
    }
    // Media data of 4 GiB or more: the 64-bit form takes the wide atom's place.
    be_store_u32(header, 1);
    std::memcpy(header + 4, "mdat", 4);
    be_store_u64(header + 8, end);
    *at = 0;
    return 16;
}

std::int32_t braw_writer_open(BrawWriter *w, const char *path, std::uint32_t width,
                              std::uint32_t height, double fps) {
    if (!w || !path) return -1;
    *w = BrawWriter{};
    w->width = width;
    w->height = height;
    w->fps = fps;
    w->sample_format = fourcc("brhq");
    if (!timing(fps, &w->timescale, &w->frame_duration)) {
        std::fprintf(stderr, "braw_writer: unusable frame rate %g\n", fps);
        return -1;
    }
    auto file = std::make_unique<OutputFile>();
    if (!file->open(path)) {
        std::fprintf(stderr, "braw_writer: failed to open %s\n", path);
        return -1;
    }
    static const std::uint8_t head[16] = {0, 0, 0, 8, 'w', 'i', 'd', 'e',
                                          0, 0, 0, 0, 'm', 'd', 'a', 't'};
    if (!file->write(head, sizeof head) || !pad_to_alignment(*file)) {
        std::fprintf(stderr, "braw_writer: failed to write %s\n", path);
        file->close();
        *w = BrawWriter{};
        return -1;
    }
    w->mdat_pos = 8;
    w->path = path;
    w->file = std::move(file);
    return 0;
}

std::int32_t braw_writer_copy_source_atoms(BrawWriter *w, const char *source_path) {
    if (!w || !source_path) return -1;
    InputFile f;
    if (!f.open(source_path)) return -1;
    QtAtom moov;
    if (!qt_find(f, 0, f.size(), fourcc("moov"), &moov)) return -1;
    bool have_meta = false, have_udta = false, have_video = false;
    QtAtomIter it(f, moov);
    QtAtom a;
    while (it.next(&a) && !a.overrun) {
        if (a.type == fourcc("meta") && !have_meta) {
            have_meta = keep_atom(f, a, &w->meta);
        } else if (a.type == fourcc("udta") && !have_udta) {
            have_udta = keep_atom(f, a, &w->udta);
        } else if (a.type == fourcc("trak") && !have_video) {
            have_video = keep_video_track(w, f, a);
        }
    }
    return 0;
}

std::int32_t braw_writer_write_frame(BrawWriter *w, const std::uint8_t *data, std::uint32_t size) {
    if (!w || !w->file || (!data && size > 0)) return -1;
    if (w->frame_count >= BRAW_WRITER_MAX_FRAMES) {
        std::fprintf(stderr, "braw_writer: exceeded max frames\n");
        return -1;
    }
    try {
        // The tables grow with the clip, up to the frame limit; reserving
        // first keeps the push below from failing after the frame is written.
        if (w->sizes.size() == w->sizes.capacity()) {
            const std::size_t n = std::min<std::size_t>(
                std::max<std::size_t>(64, 2 * w->sizes.size()), BRAW_WRITER_MAX_FRAMES);
            w->offsets.reserve(n);
            w->sizes.reserve(n);
        }
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "braw_writer: allocation failed\n");
        return -1;
    }
    OutputFile &f = *w->file;
    const std::uint64_t at = f.tell();
    if (!f.write(data, size) || !pad_to_alignment(f)) {
        std::fprintf(stderr, "braw_writer: short write at frame %d\n",
                     static_cast<int>(w->frame_count));
        // Drop the partial frame so the clip can still be finished after it.
        f.rewind_to(at);
        return -1;
    }
    w->offsets.push_back(at);
    w->sizes.push_back(size);
    ++w->frame_count;
    return 0;
}

std::int32_t braw_writer_finish(BrawWriter *w) {
    if (!w || !w->file) return -1;
    OutputFile &f = *w->file;
    const std::uint64_t end = f.tell();
    bool ok = true;
    try {
        const std::vector<std::uint8_t> moov = build_moov(*w);
        ok = f.write(moov.data(), moov.size());
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    std::uint8_t header[16];
    std::uint64_t at = 0;
    const std::size_t len = braw_writer_mdat_header(end, header, &at);
    ok = f.write_at(at, header, len) && ok;
    ok = f.close() && ok;
    if (ok) {
        std::fprintf(stderr, "braw_writer: wrote %d frames, mdat=%llu bytes\n",
                     static_cast<int>(w->frame_count), static_cast<unsigned long long>(end - at));
    } else {
        std::fprintf(stderr, "braw_writer: failed to write %s\n", w->path.c_str());
    }
    *w = BrawWriter{};
    return ok ? 0 : -1;
}
