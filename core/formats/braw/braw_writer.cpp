/*
 * Writes a QuickTime movie of BRAW frames: media data first, then the moov atom that indexes it.
 * Opening lays down placeholder atom headers, each written frame is appended with padding and
 * noted in the offset and size tables, and finishing builds the moov from those tables and patches
 * the media data header. Atoms of the source clip may be copied in between, at any point before
 * finishing, since they are only used when the moov is built. An open file in the BrawWriter marks
 * it as usable; a failed open and a finish both leave it without one.
 */
#include "core/formats/braw/braw_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/formats/braw/braw_result.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/qt_atoms.h"
#include "core/formats/quicktime/movie_atom.h"

namespace {

// Source atoms larger than this are not carried over.
constexpr std::uint64_t kMaxKeptAtom = 16u << 20;

// Timescale and frame duration of a frame rate; false for a rate no track can
// carry.
bool timing(double fps, std::uint32_t *timescale, std::uint32_t *duration) {
    // The finite test comes first because NaN would pass both comparisons that follow.
    if (!std::isfinite(fps) || fps <= 0 || fps > 1e6) return false;
    // Each window catches rounded forms of a standard rate, so 23.976 and 23.98 style values map
    // to an exact fraction: 23.976 becomes 24000/1001, and 29.97 becomes 30000/1001.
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
    // Other rates within 0.01 of a whole number use that number as timescale: 100 gives 100/1.
    const auto n = static_cast<std::uint32_t>(fps + 0.5);
    if (n - 0.01 < fps && fps < n + 0.01) {
        *timescale = n;
        *duration = 1;
        return true;
    }
    // What remains is rounded to ticks of 1/90000 second: 12.5 frames a second gives a duration of
    // 7200. A fractional rate above 180000 would round to 0 ticks and is refused.
    const auto d = static_cast<std::uint64_t>(90000.0 / fps + 0.5);
    if (d == 0 || d > UINT32_MAX) return false;
    *timescale = 90000;
    *duration = static_cast<std::uint32_t>(d);
    return true;
}

// Zero bytes up to the next multiple of the alignment.
bool pad_to_alignment(OutputFile &f) {
    static const std::uint8_t zeros[256] = {};
    // The outer modulo makes the pad 0 when the position is already aligned; without it a full
    // block would be added. Were the alignment 512, position 1000 would take 24 bytes and position
    // 1024 none.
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
    // A refusal here or a failed read leaves out untouched, so a field that was empty stays empty
    // and build_moov falls back to its default.
    if (a.overrun || a.size > kMaxKeptAtom) return false;
    std::vector<std::uint8_t> payload;
    if (!f.read_vec(a.payload(), a.payload_size(), &payload)) return false;
    // Eight bytes are reserved for size and type, then the payload follows. The size counts the
    // header too: 100 payload bytes give 108. The kMaxKeptAtom limit keeps it well within 32 bits.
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
    // The subtype follows four bytes of version and flags and four of component type. A track of
    // another kind returns false, which lets the caller go on to the next one.
    if (!f.read_at(hdlr.payload() + 8, subtype, 4) || be_load_u32(subtype) != fourcc("vide"))
        return false;
    keep_atom(f, hdlr, &w->media_handler);
    QtAtom minf, a;
    // From here the track counts as found, even if its remaining atoms are absent or cannot be
    // kept; the result only says that the search may stop.
    if (!qt_find_child(f, mdia, fourcc("minf"), &minf)) return true;
    if (qt_find_child(f, minf, fourcc("hdlr"), &a)) keep_atom(f, a, &w->data_handler);
    QtAtom stbl;
    // The first 8 payload bytes are version, flags and entry count. They are skipped so that
    // sample_entries begins at the first entry's size field, as sample_entry expects.
    if (qt_find_child(f, minf, fourcc("stbl"), &stbl) &&
        qt_find_child(f, stbl, fourcc("stsd"), &a) && a.size > 16 && a.payload_size() > 8 &&
        !a.overrun && a.size <= kMaxKeptAtom) {
        if (!f.read_vec(a.payload() + 8, a.payload_size() - 8, &w->sample_entries))
            w->sample_entries.clear();
    }
    return true;
}

// The video sample entry's fixed part; extension atoms follow it.
constexpr std::size_t kVideoEntryHead = 86;

bool is_code_char(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ';
}

// The sample description of the frames this writer holds. The source's first
// entry lends its codec code, vendor, quality and name, and the extension
// atoms that are whole; every size and count comes from the frames, so a
// damaged or foreign description never reaches the output's header.
std::vector<std::uint8_t> sample_entry(const BrawWriter &w) {
    const std::vector<std::uint8_t> &src = w.sample_entries;
    // A description too short for the fixed part gives size 0, so the test below stops before it
    // touches bytes 4 to 7.
    const std::uint32_t size = src.size() >= kVideoEntryHead ? be_load_u32(src.data()) : 0;
    const bool usable = size >= kVideoEntryHead && size <= src.size() &&
                        std::all_of(src.begin() + 4, src.begin() + 8, is_code_char);
    char code[5] = "brhq";
    char vendor[5] = "bmd ";
    std::uint32_t spatial_quality = 1023;
    char name[32] = "Blackmagic RAW";
    if (usable) {
        std::memcpy(code, src.data() + 4, 4);
        std::memcpy(vendor, src.data() + 20, 4);
        spatial_quality = std::min<std::uint32_t>(be_load_u32(src.data() + 28), 1024);
        // The name is a length byte at 50 and up to 31 characters from 51. The cap keeps the read
        // inside the 86-byte head and leaves room for the terminator.
        const std::size_t n = std::min<std::size_t>(src[50], 31);
        std::memcpy(name, src.data() + 51, n);
        name[n] = 0;
    }
    std::vector<std::uint8_t> out;
    ByteWriter b(out);
    const std::size_t at =
        qt_begin_video_sample_entry(b, code, vendor, spatial_quality, w.width, w.height, name);
    // pos never passes size, so the unsigned subtraction cannot wrap, and the minimum of 8 makes
    // each step advance. With size 120, a 20-byte atom at 86 is copied; one at 106 that claims 30
    // bytes exceeds the 14 left and ends the copy.
    for (std::size_t pos = kVideoEntryHead; usable && size - pos >= 8;) {
        const std::uint32_t n = be_load_u32(src.data() + pos);
        if (n < 8 || n > size - pos) break;
        b.bytes(src.data() + pos, n);
        pos += n;
    }
    // Closed only after the extension atoms, so that the entry's size includes them.
    b.end_atom(at);
    return out;
}

// Must run once the size and offset tables are final, as the sample index is built from them.
std::vector<std::uint8_t> build_moov(const BrawWriter &w) {
    QtVideoTrack t = qt_video_track(w.width, w.height, w.timescale, w.frame_duration);
    t.media_handler = w.media_handler.empty() ? qt_handler_atom("mhlr", "vide") : w.media_handler;
    t.data_handler = w.data_handler.empty() ? qt_handler_atom("dhlr", "alis") : w.data_handler;
    t.sample_entry = sample_entry(w);
    t.trailer = w.meta;
    t.trailer.insert(t.trailer.end(), w.udta.begin(), w.udta.end());
    return qt_movie_atom(t, w.sizes, w.offsets);
}

}  // namespace

// Chooses the header for media data ending at file offset end, which must be at least 8. The short
// form starts at 8, behind the wide atom: end 5000 gives size 4992. The largest end it can carry
// is 4294967303; beyond that the atom starts at 0 and its size is end itself.
std::size_t braw_writer_mdat_header(std::uint64_t end, std::uint8_t header[16], std::uint64_t *at) {
    if (end - 8 <= UINT32_MAX) {
        be_store_u32(header, static_cast<std::uint32_t>(end - 8));
        std::memcpy(header + 4, "mdat", 4);
        *at = 8;
        return 8;
    }
    // Media data of 4 GiB or more: the 64-bit form takes the wide atom's place.
    be_store_u32(header, 1);
    // A size field of 1 tells readers that the real size follows the type as 64 bits.
    std::memcpy(header + 4, "mdat", 4);
    be_store_u64(header + 8, end);
    *at = 0;
    return 16;
}

std::int32_t braw_writer_open(BrawWriter *w, const char *path, std::uint32_t width,
                              std::uint32_t height, double fps) {
    if (!w || !path) return BRAW_ERR;
    *w = BrawWriter{};
    w->width = width;
    w->height = height;
    w->fps = fps;
    if (!timing(fps, &w->timescale, &w->frame_duration)) {
        CG_LOG_ERROR("braw_writer: unusable frame rate %g", fps);
        return BRAW_ERR;
    }
    auto file = std::make_unique<OutputFile>();
    if (!file->open(path)) {
        CG_LOG_ERROR("braw_writer: failed to open %s", path);
        return BRAW_ERR;
    }
    // An 8-byte wide atom, then an mdat header whose size stays 0 until finishing. The wide atom
    // reserves the room a 64-bit header needs, so frames never have to move. Padding then puts the
    // first frame on an aligned offset.
    static const std::uint8_t head[16] = {0, 0, 0, 8, 'w', 'i', 'd', 'e',
                                          0, 0, 0, 0, 'm', 'd', 'a', 't'};
    if (!file->write(head, sizeof head) || !pad_to_alignment(*file)) {
        CG_LOG_ERROR("braw_writer: failed to write %s", path);
        file->close();
        *w = BrawWriter{};
        return BRAW_ERR;
    }
    w->mdat_pos = 8;
    w->path = path;
    // Handed over last, so that a failure above leaves no file in w and later calls return
    // BRAW_ERR.
    w->file = std::move(file);
    return 0;
}

std::int32_t braw_writer_copy_source_atoms(BrawWriter *w, const char *source_path) {
    if (!w || !source_path) return BRAW_ERR;
    InputFile f;
    if (!f.open(source_path)) return BRAW_ERR;
    QtAtom moov;
    if (!qt_find(f, 0, f.size(), fourcc("moov"), &moov)) return BRAW_ERR;
    bool have_meta = false, have_udta = false, have_video = false;
    QtAtomIter it(f, moov);
    QtAtom a;
    // The walk ends at the first atom that overruns its parent. A flag is set only when the copy
    // succeeds, so a later atom of the same type gets a try after a failed one.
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
    if (!w || !w->file || (!data && size > 0)) return BRAW_ERR;
    if (w->frame_count >= BRAW_WRITER_MAX_FRAMES) {
        CG_LOG_ERROR("braw_writer: exceeded max frames");
        return BRAW_ERR;
    }
    try {
        // The tables grow with the clip, up to the frame limit; reserving
        // first keeps the push below from failing after the frame is written.
        if (w->sizes.size() == w->sizes.capacity()) {
            // Capacity goes 64, 128, 256 and so on, doubling up to the frame limit.
            const std::size_t n = std::min<std::size_t>(
                std::max<std::size_t>(64, 2 * w->sizes.size()), BRAW_WRITER_MAX_FRAMES);
            w->offsets.reserve(n);
            w->sizes.reserve(n);
        }
    } catch (const std::bad_alloc &) {
        CG_LOG_ERROR("braw_writer: allocation failed");
        return BRAW_ERR;
    }
    OutputFile &f = *w->file;
    // Already aligned, because the opening and each earlier frame ended with padding.
    const std::uint64_t at = f.tell();
    if (!f.write(data, size) || !pad_to_alignment(f)) {
        CG_LOG_ERROR("braw_writer: short write at frame %d: %s", static_cast<int>(w->frame_count),
                     std::strerror(errno));
        // Drop the partial frame so the clip can still be finished after it.
        f.rewind_to(at);
        return BRAW_ERR;
    }
    w->offsets.push_back(at);
    // The size leaves out the padding, so a reader gets exactly the bytes that were passed in.
    w->sizes.push_back(size);
    ++w->frame_count;
    return 0;
}

std::int32_t braw_writer_finish(BrawWriter *w) {
    if (!w || !w->file) return BRAW_ERR;
    OutputFile &f = *w->file;
    std::uint64_t end = 0, at = 0;
    const std::size_t written = w->sizes.size();
    const std::int64_t kept = qt_finish_movie(
        f, w->sizes, w->offsets,
        [&] {
            // Taken afresh here because the tables may by now hold fewer frames than were written,
            // when there was no room for the index of all of them.
            w->frame_count = static_cast<std::uint32_t>(w->sizes.size());
            end = f.tell();
            const std::vector<std::uint8_t> moov = build_moov(*w);
            std::uint8_t header[16];
            const std::size_t len = braw_writer_mdat_header(end, header, &at);
            // The moov goes at the end first; the mdat header is patched only if that write
            // succeeds.
            return f.write(moov.data(), moov.size()) && f.write_at(at, header, len);
        },
        "braw_writer");
    // close comes first in the test so that the file is closed even when finishing failed.
    bool ok = f.close() && kept >= 0;
    if (ok) {
        CG_LOG_INFO("braw_writer: wrote %d frames, mdat=%llu bytes",
                    static_cast<int>(w->frame_count), static_cast<unsigned long long>(end - at));
    } else {
        CG_LOG_ERROR("braw_writer: failed to write %s: %s", w->path.c_str(), std::strerror(errno));
    }
    *w = BrawWriter{};
    if (!ok) return BRAW_ERR;
    // With 100 frames written, 100 kept is a full clip, 97 a shorter one and 0 a failure.
    if (static_cast<std::size_t>(kept) == written) return BRAW_OK;
    return kept > 0 ? BRAW_ERR_SHORTER : BRAW_ERR;
}
