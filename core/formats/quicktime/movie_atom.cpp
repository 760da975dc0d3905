#include "core/formats/quicktime/movie_atom.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/formats/io/log_sink.h"

namespace {

void put_matrix(ByteWriter &w) {
    static constexpr std::uint32_t kMatrix[9] = {0x00010000, 0, 0, 0,         0x00010000,
                                                 0,          0, 0, 0x40000000};
    for (std::uint32_t m : kMatrix) w.be32(m);
}

void put_bytes(ByteWriter &w, const std::vector<std::uint8_t> &b) {
    w.bytes(b.data(), b.size());
}

// A full atom holding one 32-bit count followed by what put writes.
template <typename Put>
void put_table(ByteWriter &w, const char (&type)[5], Put put) {
    const std::size_t at = w.begin_atom(type);
    w.version_flags(0, 0);
    put();
    w.end_atom(at);
}

}  // namespace

QtVideoTrack qt_video_track(std::uint32_t width, std::uint32_t height, std::uint32_t timescale,
                            std::uint32_t frame_duration) {
    QtVideoTrack t;
    t.width = width;
    t.height = height;
    t.timescale = timescale;
    t.frame_duration = frame_duration;
    return t;
}

std::vector<std::uint8_t> qt_handler_atom(const char *component, const char (&subtype)[5]) {
    std::vector<std::uint8_t> out;
    out.reserve(33);
    ByteWriter w(out);
    const std::size_t at = w.begin_atom("hdlr");
    w.version_flags(0, 0);
    if (component)
        w.bytes(component, 4);
    else
        w.be32(0);
    w.tag(subtype);
    w.zeros(12);  // manufacturer, flags, flag mask
    w.u8(0);      // empty name
    w.end_atom(at);
    return out;
}

std::size_t qt_begin_video_sample_entry(ByteWriter &w, const char (&type)[5], const char *vendor,
                                        std::uint32_t spatial_quality, std::uint32_t width,
                                        std::uint32_t height, const char *compressor_name) {
    const std::size_t at = w.begin_atom(type);
    w.zeros(6);
    w.be16(1);  // data reference index
    w.be16(0);  // version
    w.be16(0);  // revision
    if (vendor)
        w.bytes(vendor, 4);
    else
        w.be32(0);
    w.be32(0);  // temporal quality
    w.be32(spatial_quality);
    w.be16(static_cast<std::uint16_t>(width));
    w.be16(static_cast<std::uint16_t>(height));
    w.be32(0x00480000);  // 72 dpi
    w.be32(0x00480000);
    w.be32(0);  // data size
    w.be16(1);  // frames per sample
    std::uint8_t name[32] = {};
    if (compressor_name) {
        const std::size_t n = std::min<std::size_t>(std::strlen(compressor_name), 31);
        name[0] = static_cast<std::uint8_t>(n);
        std::memcpy(name + 1, compressor_name, n);
    }
    w.bytes(name, sizeof name);
    w.be16(24);      // depth
    w.be16(0xFFFF);  // no colour table
    return at;
}

std::vector<std::uint8_t> qt_movie_atom(const QtVideoTrack &t,
                                        const std::vector<std::uint32_t> &sizes,
                                        const std::vector<std::uint64_t> &offsets) {
    const auto n = static_cast<std::uint32_t>(sizes.size());
    const std::uint32_t duration = t.frame_duration * n;
    std::vector<std::uint8_t> out;
    out.reserve(12 * std::size_t{n} + 1024 + t.sample_entry.size() + t.trailer.size() +
                t.media_handler.size() + t.data_handler.size());
    ByteWriter w(out);
    const std::size_t moov = w.begin_atom("moov");

    std::size_t at = w.begin_atom("mvhd");
    w.version_flags(0, 0);
    w.be32(0);  // creation time
    w.be32(0);  // modification time
    w.be32(t.timescale);
    w.be32(duration);
    w.be32(0x00010000);  // rate
    w.be16(0x0100);      // volume
    w.zeros(10);
    put_matrix(w);
    w.zeros(24);  // preview, poster, selection and current times
    w.be32(2);    // next track id
    w.end_atom(at);

    const std::size_t trak = w.begin_atom("trak");
    at = w.begin_atom("tkhd");
    w.version_flags(0, t.header_flags);
    w.be32(0);
    w.be32(0);
    w.be32(1);  // track id
    w.be32(0);
    w.be32(duration);
    w.zeros(8);
    w.be16(0);  // layer
    w.be16(0);  // alternate group
    w.be16(t.volume);
    w.be16(0);
    put_matrix(w);
    w.be32(t.width << 16);
    w.be32(t.height << 16);
    w.end_atom(at);

    if (t.edit_list) {
        const std::size_t edts = w.begin_atom("edts");
        put_table(w, "elst", [&] {
            w.be32(1);
            w.be32(duration);
            w.be32(0);  // media time
            w.be32(0x00010000);
        });
        w.end_atom(edts);
    }

    const std::size_t mdia = w.begin_atom("mdia");
    at = w.begin_atom("mdhd");
    w.version_flags(0, 0);
    w.be32(0);
    w.be32(0);
    w.be32(t.timescale);
    w.be32(duration);
    w.be16(0);  // language
    w.be16(0);  // quality
    w.end_atom(at);
    put_bytes(w, t.media_handler);

    const std::size_t minf = w.begin_atom("minf");
    at = w.begin_atom("vmhd");
    w.version_flags(0, 1);
    w.zeros(8);  // graphics mode, op colour
    w.end_atom(at);
    put_bytes(w, t.data_handler);
    const std::size_t dinf = w.begin_atom("dinf");
    put_table(w, "dref", [&] {
        w.be32(1);
        w.be32(12);
        w.bytes(t.data_reference, 4);
        w.version_flags(0, 1);  // the media is in this file
    });
    w.end_atom(dinf);

    const std::size_t stbl = w.begin_atom("stbl");
    put_table(w, "stsd", [&] {
        w.be32(1);
        put_bytes(w, t.sample_entry);
    });
    put_table(w, "stts", [&] {
        w.be32(1);
        w.be32(n);
        w.be32(t.frame_duration);
    });
    put_table(w, "stsc", [&] {
        w.be32(1);
        w.be32(1);  // first chunk
        w.be32(1);  // samples per chunk
        w.be32(1);  // sample description
    });
    put_table(w, "stsz", [&] {
        w.be32(0);
        w.be32(n);
        for (std::uint32_t s : sizes) w.be32(s);
    });
    put_table(w, "co64", [&] {
        w.be32(n);
        for (std::uint64_t o : offsets) w.be64(o);
    });
    w.end_atom(stbl);
    w.end_atom(minf);
    w.end_atom(mdia);
    w.end_atom(trak);
    put_bytes(w, t.trailer);
    w.end_atom(moov);
    return out;
}

std::int64_t qt_finish_movie(OutputFile &file, std::vector<std::uint32_t> &sizes,
                             std::vector<std::uint64_t> &offsets,
                             const std::function<bool()> &write_end, const char *who) {
    const std::size_t had = sizes.size();
    for (;;) {
        errno = 0;
        bool ok = false;
        try {
            ok = write_end();
        } catch (const std::bad_alloc &) {
            return -1;
        }
        if (ok) break;
        const int err = errno;
        if (sizes.empty() || !file.rewind_to(offsets.back())) return -1;
        if (sizes.size() == had)
            CG_LOG_WARNING(
                "%s: no room for the movie's index after its %zu frames (%s); giving up "
                "frames from the end until it fits",
                who, had, err ? std::strerror(err) : "write failed");
        sizes.pop_back();
        offsets.pop_back();
    }
    if (sizes.size() < had)
        CG_LOG_INFO("%s: the movie keeps %zu of its %zu frames", who, sizes.size(), had);
    return static_cast<std::int64_t>(sizes.size());
}
