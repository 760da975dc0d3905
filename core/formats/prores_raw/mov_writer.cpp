#include "core/formats/prores_raw/mov_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/formats/io/byte_io.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "core/formats/io/qt_atoms.h"

namespace {

constexpr std::uint64_t kMaxCopiedAtom = 16u << 20;
constexpr std::uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

void put_matrix(ByteWriter &w) {
    for (std::uint32_t m : kMatrix) w.be32(m);
}

void put_handler(ByteWriter &w, const char (&component)[5], const char (&subtype)[5]) {
    const std::size_t at = w.begin_atom("hdlr");
    w.version_flags(0, 0);
    w.tag(component);
    w.tag(subtype);
    w.zeros(12);  // manufacturer, flags, flag mask
    w.u8(0);      // empty name
    w.end_atom(at);
}

// The ProRes RAW HQ sample description: the video entry, then its field and
// pixel-aspect atoms.
void put_sample_description(ByteWriter &w, std::uint32_t width, std::uint32_t height) {
    const std::size_t stsd = w.begin_atom("stsd");
    w.version_flags(0, 0);
    w.be32(1);
    const std::size_t entry = w.begin_atom("aprh");
    w.zeros(6);
    w.be16(1);  // data reference index
    w.be16(0);  // version
    w.be16(0);  // revision
    w.tag("appl");
    w.be32(0);           // temporal quality
    w.be32(0x000003FF);  // spatial quality
    w.be16(static_cast<std::uint16_t>(width));
    w.be16(static_cast<std::uint16_t>(height));
    w.be32(0x00480000);
    w.be32(0x00480000);
    w.be32(0);  // data size
    w.be16(1);  // frames per sample
    static constexpr char kName[] = "Apple ProRes RAW HQ";
    std::uint8_t name[32] = {};
    name[0] = sizeof kName - 1;
    std::memcpy(name + 1, kName, sizeof kName - 1);
    w.bytes(name, sizeof name);
    w.be16(24);      // depth
    w.be16(0xFFFF);  // no colour table
    const std::size_t fiel = w.begin_atom("fiel");
    w.u8(1);
    w.u8(0);
    w.end_atom(fiel);
    const std::size_t pasp = w.begin_atom("pasp");
    w.be32(1);
    w.be32(1);
    w.end_atom(pasp);
    w.end_atom(entry);
    w.end_atom(stsd);
}

std::vector<std::uint8_t> build_moov(const MovWriter &m) {
    const std::uint32_t n = m.frame_count;
    const std::uint32_t duration = m.frame_duration * n;
    std::vector<std::uint8_t> out;
    ByteWriter w(out);
    const std::size_t moov = w.begin_atom("moov");

    const std::size_t mvhd = w.begin_atom("mvhd");
    w.version_flags(0, 0);
    w.be32(0);  // creation time
    w.be32(0);  // modification time
    w.be32(m.timescale);
    w.be32(duration);
    w.be32(0x00010000);  // rate
    w.be16(0x0100);      // volume
    w.zeros(10);
    put_matrix(w);
    w.zeros(24);  // preview, poster, selection and current times
    w.be32(2);    // next track id
    w.end_atom(mvhd);

    const std::size_t trak = w.begin_atom("trak");
    const std::size_t tkhd = w.begin_atom("tkhd");
    w.version_flags(0, 0x00000F);
    w.be32(0);
    w.be32(0);
    w.be32(1);  // track id
    w.be32(0);
    w.be32(duration);
    w.zeros(8);
    w.be16(0);  // layer
    w.be16(0);  // alternate group
    w.be16(0x0100);
    w.be16(0);
    put_matrix(w);
    w.be32(m.width << 16);
    w.be32(m.height << 16);
    w.end_atom(tkhd);

    const std::size_t edts = w.begin_atom("edts");
    const std::size_t elst = w.begin_atom("elst");
    w.version_flags(0, 0);
    w.be32(1);
    w.be32(duration);
    w.be32(0);  // media time
    w.be32(0x00010000);
    w.end_atom(elst);
    w.end_atom(edts);

    const std::size_t mdia = w.begin_atom("mdia");
    const std::size_t mdhd = w.begin_atom("mdhd");
    w.version_flags(0, 0);
    w.be32(0);
    w.be32(0);
    w.be32(m.timescale);
    w.be32(duration);
    w.be16(0);  // language
    w.be16(0);  // quality
    w.end_atom(mdhd);
    put_handler(w, "mhlr", "vide");

    const std::size_t minf = w.begin_atom("minf");
    const std::size_t vmhd = w.begin_atom("vmhd");
    w.version_flags(0, 1);
    w.zeros(8);  // graphics mode, op colour
    w.end_atom(vmhd);
    put_handler(w, "dhlr", "alis");
    const std::size_t dinf = w.begin_atom("dinf");
    const std::size_t dref = w.begin_atom("dref");
    w.version_flags(0, 0);
    w.be32(1);
    const std::size_t alis = w.begin_atom("alis");
    w.version_flags(0, 1);  // the media is in this file
    w.end_atom(alis);
    w.end_atom(dref);
    w.end_atom(dinf);

    const std::size_t stbl = w.begin_atom("stbl");
    put_sample_description(w, m.width, m.height);
    const std::size_t stts = w.begin_atom("stts");
    w.version_flags(0, 0);
    w.be32(1);
    w.be32(n);
    w.be32(m.frame_duration);
    w.end_atom(stts);
    const std::size_t stsc = w.begin_atom("stsc");
    w.version_flags(0, 0);
    w.be32(1);
    w.be32(1);  // first chunk
    w.be32(1);  // samples per chunk
    w.be32(1);  // sample description
    w.end_atom(stsc);
    const std::size_t stsz = w.begin_atom("stsz");
    w.version_flags(0, 0);
    w.be32(0);
    w.be32(n);
    for (std::uint32_t s : m.sizes) w.be32(s);
    w.end_atom(stsz);
    const std::size_t co64 = w.begin_atom("co64");
    w.version_flags(0, 0);
    w.be32(n);
    for (std::uint64_t o : m.offsets) w.be64(o);
    w.end_atom(co64);
    w.end_atom(stbl);
    w.end_atom(minf);
    w.end_atom(mdia);
    w.end_atom(trak);

    w.bytes(m.meta.data(), m.meta.size());
    w.bytes(m.udta.data(), m.udta.size());
    w.end_atom(moov);
    return out;
}

}  // namespace

void mov_writer_time_base(double fps, std::uint32_t *timescale, std::uint32_t *frame_duration) {
    if (!(fps > 0) || !std::isfinite(fps) || fps > 100000) {
        *timescale = 90000;
        *frame_duration = 3003;
        return;
    }
    // 24000/1001, 30000/1001, 60000/1001 and their kin, within what a
    // float-stored rate keeps.
    const double k = std::round(fps * 1.001);
    if (k >= 1 && std::abs(fps - k / 1.001) < 0.002 && std::abs(fps - std::round(fps)) > 0.002) {
        *timescale = static_cast<std::uint32_t>(k) * 1000;
        *frame_duration = 1001;
        return;
    }
    *timescale = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(fps * 1000)));
    *frame_duration = 1000;
}

std::int32_t mov_writer_open(MovWriter *writer, const char *path, std::uint32_t width,
                             std::uint32_t height, double fps) {
    *writer = MovWriter{};
    if (!path) return -1;
    if (!prores_raw_size_supported(width, height, "mov_writer: ")) return -1;
    writer->width = width;
    writer->height = height;
    mov_writer_time_base(fps, &writer->timescale, &writer->frame_duration);
    auto file = std::make_unique<OutputFile>();
    if (!file->open(path)) {
        std::fprintf(stderr, "mov_writer: failed to open %s\n", path);
        return -1;
    }
    std::vector<std::uint8_t> head;
    ByteWriter w(head);
    const std::size_t ftyp = w.begin_atom("ftyp");
    w.tag("qt  ");
    w.be32(0x20110700);
    w.tag("qt  ");
    w.tag("pana");
    w.end_atom(ftyp);
    writer->mdat_start = static_cast<std::int64_t>(head.size());
    // The 64-bit size form, so that a movie may pass 4 GiB; the size is
    // patched at close.
    w.be32(1);
    w.tag("mdat");
    w.be64(0);
    if (!file->write(head)) {
        std::fprintf(stderr, "mov_writer: failed to write %s: %s\n", path, std::strerror(errno));
        file->close();
        return -1;
    }
    writer->file = std::move(file);
    return 0;
}

std::int32_t mov_writer_write_frame(MovWriter *writer, const std::uint8_t *frame,
                                    std::uint32_t size) {
    if (!writer || !writer->file || !frame) return -1;
    if (writer->frame_count >= kMovWriterMaxFrames) {
        std::fprintf(stderr, "mov_writer: exceeded max frames (%d)\n", kMovWriterMaxFrames);
        return -1;
    }
    const std::uint64_t at = writer->file->tell();
    try {
        // Room for the entries first, so that a frame on disk always has them.
        if (writer->sizes.size() == writer->sizes.capacity()) {
            writer->sizes.reserve(std::max<std::size_t>(1024, 2 * writer->sizes.size()));
            writer->offsets.reserve(writer->sizes.capacity());
        }
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "mov_writer: allocation failed\n");
        return -1;
    }
    errno = 0;
    if (!writer->file->write(frame, size)) {
        const int err = errno;
        std::fprintf(
            stderr,
            "mov_writer: short write at frame %u (wrote %zu of %u, ferror=%d errno=%d: %s)\n",
            writer->frame_count, std::size_t{0}, size, 1, err, std::strerror(err));
        // Drop the partial frame so the movie can still be finished after it.
        writer->file->rewind_to(at);
        return -1;
    }
    writer->sizes.push_back(size);
    writer->offsets.push_back(at);
    ++writer->frame_count;
    return 0;
}

std::int32_t mov_writer_copy_metadata(MovWriter *writer, const char *source_path) {
    if (!writer || !source_path) return -1;
    InputFile src;
    if (!src.open(source_path)) {
        std::fprintf(stderr, "mov_writer_copy_metadata: cannot open %s\n", source_path);
        return -1;
    }
    QtAtom moov;
    if (!qt_find(src, 0, src.size(), fourcc("moov"), &moov)) {
        std::fprintf(stderr, "mov_writer_copy_metadata: no moov atom found\n");
        return -1;
    }
    bool have_meta = false, have_udta = false;
    QtAtomIter it(src, moov);
    QtAtom a;
    while (it.next(&a) && !a.overrun) {
        const bool is_meta = a.type == fourcc("meta") && !have_meta;
        const bool is_udta = a.type == fourcc("udta") && !have_udta;
        if (!is_meta && !is_udta) continue;
        (is_meta ? have_meta : have_udta) = true;
        std::vector<std::uint8_t> copy;
        if (a.size > kMaxCopiedAtom || !src.read_vec(a.start, a.size, &copy)) continue;
        std::printf("mov_writer: copied %s atom (%llu bytes)\n", is_meta ? "meta" : "udta",
                    static_cast<unsigned long long>(copy.size()));
        (is_meta ? writer->meta : writer->udta) = std::move(copy);
    }
    return 0;
}

std::int32_t mov_writer_close(MovWriter *writer) {
    if (!writer || !writer->file) return -1;
    OutputFile &f = *writer->file;
    const std::uint64_t mdat_size = f.tell() - static_cast<std::uint64_t>(writer->mdat_start);
    bool ok = true;
    try {
        ok = f.write(build_moov(*writer));
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    std::uint8_t size64[8];
    be_store_u64(size64, mdat_size);
    ok = f.write_at(static_cast<std::uint64_t>(writer->mdat_start) + 8, size64, 8) && ok;
    ok = f.close() && ok;
    const std::uint32_t frames = writer->frame_count;
    *writer = MovWriter{};
    if (!ok) {
        std::fprintf(stderr, "mov_writer: failed to finish the movie (%u frames): %s\n", frames,
                     std::strerror(errno));
        return -1;
    }
    std::printf("mov_writer: wrote %u frames, mdat=%llu bytes\n", frames,
                static_cast<unsigned long long>(mdat_size));
    return 0;
}
