/*
 * Builds a QuickTime movie atom in memory, with a video track, an optional timecode track and the
 * tables that locate each frame, and finishes a movie whose frames are already in the file. Atoms
 * nest through begin and end calls: the position returned by the first goes to the second, and
 * inner atoms close before outer ones. The sizes and offsets are parallel vectors gathered by the
 * caller while writing frames. A timecode sample has to be written before the atom is built,
 * because writing it sets the offset that the atom stores.
 */
#include "core/formats/quicktime/movie_atom.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/formats/io/log_sink.h"

namespace {

void put_matrix(ByteWriter &w) {
    // The identity matrix. The first two columns are 16.16 fixed point, where 0x00010000 is 1.0;
    // the last is 2.30, where 1.0 is 0x40000000.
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
    // The callback writes the count as well as the entries; nothing is added here.
    put();
    w.end_atom(at);
}

// Serves both tracks: the timecode track passes zero for width, height and volume, but shares the
// flags and the edit list choice of the video track.
void put_track_header(ByteWriter &w, const QtVideoTrack &t, std::uint32_t id,
                      std::uint32_t duration, std::uint32_t width, std::uint32_t height,
                      std::uint16_t volume) {
    const std::size_t at = w.begin_atom("tkhd");
    w.version_flags(0, t.header_flags);
    w.be32(0);
    w.be32(0);
    w.be32(id);
    w.be32(0);
    // Track and edit durations count in the movie's timescale, media durations in the media's own.
    // Both headers are given the same timescale, which is why one value fits all of them.
    w.be32(duration);
    w.zeros(8);
    w.be16(0);  // layer
    w.be16(0);  // alternate group
    w.be16(volume);
    w.be16(0);
    put_matrix(w);
    // Sizes are 16.16 fixed point: 1920 becomes 0x07800000. They must stay below 65536, or the
    // shift drops their high bits.
    w.be32(width << 16);
    w.be32(height << 16);
    w.end_atom(at);
    // A single edit plays the whole media from its start at normal rate (1.0 in 16.16).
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
}

void put_media_header(ByteWriter &w, std::uint32_t timescale, std::uint32_t duration) {
    const std::size_t at = w.begin_atom("mdhd");
    w.version_flags(0, 0);
    w.be32(0);
    w.be32(0);
    w.be32(timescale);
    w.be32(duration);
    w.be16(0);  // language
    w.be16(0);  // quality
    w.end_atom(at);
}

void put_data_information(ByteWriter &w, const char (&data_reference)[5]) {
    const std::size_t dinf = w.begin_atom("dinf");
    put_table(w, "dref", [&] {
        w.be32(1);
        // The size of the one entry: 4 bytes of size, 4 of type and 4 of version and flags.
        w.be32(12);
        w.bytes(data_reference, 4);
        w.version_flags(0, 1);  // the media is in this file
    });
    w.end_atom(dinf);
}

// One chunk per sample, each sample_duration long.
void put_sample_tables(ByteWriter &w, const std::vector<std::uint8_t> &entry,
                       std::uint32_t sample_duration, const std::vector<std::uint32_t> &sizes,
                       const std::vector<std::uint64_t> &offsets) {
    // Counts samples and chunks alike, so offsets must hold exactly one entry for each size.
    const auto n = static_cast<std::uint32_t>(sizes.size());
    const std::size_t stbl = w.begin_atom("stbl");
    put_table(w, "stsd", [&] {
        w.be32(1);
        put_bytes(w, entry);
    });
    put_table(w, "stts", [&] {
        w.be32(1);
        w.be32(n);
        w.be32(sample_duration);
    });
    // One run starting at chunk 1 covers all the chunks. With one sample in each, a chunk offset
    // is also the offset of its frame.
    put_table(w, "stsc", [&] {
        w.be32(1);
        w.be32(1);  // first chunk
        w.be32(1);  // samples per chunk
        w.be32(1);  // sample description
    });
    put_table(w, "stsz", [&] {
        // No common size, so readers take the sizes from the table that follows.
        w.be32(0);
        w.be32(n);
        for (std::uint32_t s : sizes) w.be32(s);
    });
    // 64-bit offsets are used whatever the file's length, so the table's size depends on the
    // number of frames alone.
    put_table(w, "co64", [&] {
        w.be32(n);
        for (std::uint64_t o : offsets) w.be64(o);
    });
    w.end_atom(stbl);
}

// Track 2: one sample, the frame number of the movie's first frame, that
// lasts the whole movie; its description says how the number counts.
void put_timecode_track(ByteWriter &w, const QtVideoTrack &t, const QtTimecodeTrack &tc,
                        std::uint32_t duration) {
    const std::size_t trak = w.begin_atom("trak");
    // Id 2 is what the video track's timecode reference names; the two must change together.
    put_track_header(w, t, 2, duration, 0, 0, 0);
    const std::size_t mdia = w.begin_atom("mdia");
    put_media_header(w, t.timescale, duration);
    put_bytes(w, qt_handler_atom("mhlr", "tmcd"));
    const std::size_t minf = w.begin_atom("minf");
    const std::size_t gmhd = w.begin_atom("gmhd");
    std::size_t at = w.begin_atom("gmin");
    w.version_flags(0, 0);
    w.be16(0x40);  // graphics mode: dither copy
    for (int i = 0; i < 3; ++i) w.be16(0x8000);
    w.be16(0);  // balance
    w.be16(0);
    w.end_atom(at);
    const std::size_t tmcd = w.begin_atom("tmcd");
    at = w.begin_atom("tcmi");
    w.version_flags(0, 0);
    w.be16(0);   // font
    w.be16(0);   // face
    w.be16(12);  // size
    w.be16(0);
    for (int i = 0; i < 3; ++i) w.be16(0xFFFF);  // text colour
    for (int i = 0; i < 3; ++i) w.be16(0);       // background
    w.u8(0);                                     // empty font name
    w.end_atom(at);
    w.end_atom(tmcd);
    w.end_atom(gmhd);
    put_bytes(w, qt_handler_atom("dhlr", "alis"));
    put_data_information(w, t.data_reference);
    std::vector<std::uint8_t> entry;
    ByteWriter e(entry);
    at = e.begin_atom("tmcd");
    e.zeros(6);
    e.be16(1);  // data reference index
    e.be32(0);
    // Flags: drop frame, wraps at 24 hours.
    e.be32((tc.drop_frame ? 1u : 0u) | 2u);
    // Timescale over frame duration is the true rate, and the byte after them the whole number of
    // frames that a timecode second counts: 30000, 1001 and 30 for 29.97 frames a second.
    e.be32(t.timescale);
    e.be32(t.frame_duration);
    e.u8(tc.frames_per_second);
    e.u8(0);
    e.end_atom(at);
    // One sample of 4 bytes whose duration is that of the whole movie. The offset must already
    // have been set by qt_write_timecode_sample.
    put_sample_tables(w, entry, duration, {4}, {tc.sample_offset});
    w.end_atom(minf);
    w.end_atom(mdia);
    w.end_atom(trak);
}

}  // namespace

// Sets the picture size and timing alone; the sample entry, handlers and other fields keep the
// struct's defaults until the caller fills them.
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
    // The exact length: 8 of header, 4 of version and flags, 4 of component, 4 of subtype, 12
    // zeros and 1 for the name.
    out.reserve(33);
    ByteWriter w(out);
    const std::size_t at = w.begin_atom("hdlr");
    w.version_flags(0, 0);
    // Four bytes are read from component, so it must be at least that long; null writes zeros
    // instead.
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

// Leaves the entry open and returns its position, so the caller can append codec-specific atoms
// before passing that position to end_atom.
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
    // The entry has 16-bit fields, so a dimension above 65535 would be cut to its low bits.
    w.be16(static_cast<std::uint16_t>(width));
    w.be16(static_cast<std::uint16_t>(height));
    w.be32(0x00480000);  // 72 dpi
    w.be32(0x00480000);
    w.be32(0);  // data size
    w.be16(1);  // frames per sample
    // A length byte, then at most 31 characters, padded with zeros to 32 bytes: a six-letter name
    // gives 6, the letters and 25 zeros.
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
                                        const std::vector<std::uint64_t> &offsets,
                                        const QtTimecodeTrack *tc) {
    const auto n = static_cast<std::uint32_t>(sizes.size());
    // The product has to fit the 32-bit duration fields. At 1001 units a frame that allows 4290676
    // frames.
    const std::uint32_t duration = t.frame_duration * n;
    std::vector<std::uint8_t> out;
    // Each frame costs 12 bytes, 4 for its size and 8 for its offset. The rest is an allowance
    // that spares reallocations, not a limit.
    out.reserve(12 * std::size_t{n} + 2048 + t.sample_entry.size() + t.trailer.size() +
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
    w.zeros(24);           // preview, poster, selection and current times
    // Must exceed the ids in use: 1 for video and, when present, 2 for timecode.
    w.be32(tc ? 3u : 2u);  // next track id
    w.end_atom(at);

    const std::size_t trak = w.begin_atom("trak");
    put_track_header(w, t, 1, duration, t.width, t.height, t.volume);
    // Points the video track at track 2 as its timecode; without the reference nothing would tie
    // the two together.
    if (tc) {
        const std::size_t tref = w.begin_atom("tref");
        const std::size_t tmcd = w.begin_atom("tmcd");
        w.be32(2);
        w.end_atom(tmcd);
        w.end_atom(tref);
    }
    const std::size_t mdia = w.begin_atom("mdia");
    put_media_header(w, t.timescale, duration);
    // The handlers are copied as they stand, so each must be a complete atom, like those made by
    // qt_handler_atom.
    put_bytes(w, t.media_handler);
    const std::size_t minf = w.begin_atom("minf");
    at = w.begin_atom("vmhd");
    w.version_flags(0, 1);
    w.zeros(8);  // graphics mode, op colour
    w.end_atom(at);
    put_bytes(w, t.data_handler);
    put_data_information(w, t.data_reference);
    put_sample_tables(w, t.sample_entry, t.frame_duration, sizes, offsets);
    w.end_atom(minf);
    w.end_atom(mdia);
    w.end_atom(trak);

    if (tc) put_timecode_track(w, t, *tc, duration);
    // Written before the movie atom closes, so these bytes lie inside it and count towards its
    // size.
    put_bytes(w, t.trailer);
    w.end_atom(moov);
    return out;
}

bool qt_write_timecode_sample(OutputFile &file, QtTimecodeTrack *tc) {
    std::uint8_t sample[4];
    be_store_u32(sample, tc->first_frame);
    // The position is taken before the write, which moves it past the sample.
    tc->sample_offset = file.tell();
    return file.write(sample, sizeof sample);
}

// Calls write_end until it succeeds, dropping the last frame after each failure. write_end must
// therefore build the index from these same vectors as they stand at each call. Returns the number
// of frames kept, which may be 0, or -1.
std::int64_t qt_finish_movie(OutputFile &file, std::vector<std::uint32_t> &sizes,
                             std::vector<std::uint64_t> &offsets,
                             const std::function<bool()> &write_end, const char *who) {
    const std::size_t had = sizes.size();
    for (;;) {
        // Cleared so that a code left by an earlier call is not reported as the reason.
        errno = 0;
        bool ok = false;
        try {
            ok = write_end();
        } catch (const std::bad_alloc &) {
            // Running out of memory is not cured by freeing file space, so no frame is given up
            // for it.
            return -1;
        }
        if (ok) break;
        // Saved at once, since rewinding the file may change errno.
        const int err = errno;
        // Goes back to where the last frame starts, so the next attempt writes over it: with
        // frames at 100 and 600, the index then begins at 600. This needs the last offset to be
        // the highest. Anything else written after that frame is overwritten too, and write_end
        // has to write it again.
        if (sizes.empty() || !file.rewind_to(offsets.back())) return -1;
        // True on the first failure alone, so the warning appears once however many frames go.
        if (sizes.size() == had)
            CG_LOG_WARNING(
                "%s: no room for the movie's index after its %zu frames (%s); giving up "
                "frames from the end until it fits",
                who, had, err ? std::strerror(err) : "write failed");
        // Both vectors shrink together to stay parallel.
        sizes.pop_back();
        offsets.pop_back();
    }
    if (sizes.size() < had)
        CG_LOG_INFO("%s: the movie keeps %zu of its %zu frames", who, sizes.size(), had);
    return static_cast<std::int64_t>(sizes.size());
}
