/*
 * Finds the "zraw" video track of a QuickTime clip and reads its frames by number.
 * zraw_reader_open offers the movie's tracks in turn to try_track, which fills the sample sizes
 * first and the offsets second, since the offsets are computed from the sizes. The first track not
 * passed over ends the search, whether it is usable or broken. Later reads depend on those tables
 * alone: zraw_reader_read_frame loads one sample's bytes and gives them to zraw_decode_frame,
 * keeping no position between calls. The traits struct puts this behind a FrameSource, and the
 * probes open a reader just to copy values out of its info.
 */
#include "core/formats/zraw/zraw_reader.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "core/formats/io/byte_io.h"
#include "core/formats/io/dir_list.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/qt_atoms.h"
#include "core/formats/io/size_claims.h"
#include "core/formats/quicktime/mov_index.h"
#include "core/formats/reader_source.h"
#include "core/formats/zraw/zraw_dec.h"

namespace {

// Track outcome: used, try the next track, or fail the open with a code.
constexpr std::int32_t kNextTrack = 1;

// Comparing at with the payload size before subtracting keeps the unsigned difference from
// wrapping, and a read cannot run on into the next atom.
bool read_payload(const InputFile &f, const QtAtom &a, std::uint64_t at, void *dst, std::size_t n) {
    return a.payload_size() >= at && a.payload_size() - at >= n &&
           f.read_at(a.payload() + at, dst, n);
}

// Sample sizes from stsz; none when the track has no stsz.
std::int32_t read_sizes(ZrawReader &d, const QtAtom &stbl) {
    const InputFile &f = d.file;
    QtAtom stsz;
    // Returning 0 leaves sample_count at the 0 set by try_track, so the open ends with "it holds
    // no frames" rather than trying another track.
    if (!qt_find_child(f, stbl, fourcc("stsz"), &stsz)) return 0;
    std::uint8_t h[12];
    if (!read_payload(f, stsz, 0, h, sizeof h)) return ZRAW_ERR;
    // A nonzero common size stands for all samples and no table is read; zero means that count
    // 32-bit sizes follow. In a file of 50,000,000 bytes a common size of 1,000,000 allows a count
    // of at most 50.
    const std::uint32_t common = be_load_u32(h + 4);
    const std::uint32_t count = be_load_u32(h + 8);
    // Every sample lies in the file: a larger count is corrupt and must not
    // drive an allocation.
    if (count > f.size() || (common != 0 && count > f.size() / common)) return ZRAW_ERR;
    try {
        if (common != 0) {
            d.sizes.assign(count, common);
        } else {
            std::vector<std::uint8_t> tab;
            // The 12 header bytes were read from this payload, so the subtraction cannot wrap; the
            // 64-bit product keeps a large count from overflowing.
            if (stsz.payload_size() - 12 < std::uint64_t{count} * 4 ||
                !f.read_vec(stsz.payload() + 12, std::uint64_t{count} * 4, &tab))
                return ZRAW_ERR;
            d.sizes.resize(count);
            for (std::uint32_t i = 0; i < count; ++i) d.sizes[i] = be_load_u32(&tab[4 * i]);
        }
    } catch (const std::bad_alloc &) {
        return ZRAW_ERR_ALLOC;
    }
    // Set once sizes is filled: read_offsets indexes sizes up to this count.
    d.sample_count = count;
    return 0;
}

// Sample offsets from the chunk table. Chunks hold sample_count div
// chunk_count samples each (the sample-to-chunk table is not read); samples
// the chunks do not reach keep no offset and cannot be read.
std::int32_t read_offsets(ZrawReader &d, const QtAtom &stbl) {
    const InputFile &f = d.file;
    QtAtom co;
    bool wide = true;
    // co64 holds 64-bit offsets and stco 32-bit ones. A track with neither is passed over even
    // though its sizes are already in the reader.
    if (!qt_find_child(f, stbl, fourcc("co64"), &co)) {
        if (!qt_find_child(f, stbl, fourcc("stco"), &co)) return kNextTrack;
        wide = false;
    }
    std::uint8_t h[8];
    if (!read_payload(f, co, 0, h, sizeof h)) return kNextTrack;
    const std::uint32_t chunks = be_load_u32(h + 4);
    const std::uint32_t samples = d.sample_count;
    try {
        // Starts all samples as unreachable, so those no chunk covers are refused by
        // zraw_reader_read_frame instead of being read from offset 0.
        d.offsets.assign(samples, kZrawNoOffset);
    } catch (const std::bad_alloc &) {
        return ZRAW_ERR_ALLOC;
    }
    if (samples == 0 || chunks == 0) return 0;
    // The division rounds down: 10 samples in 4 chunks give 2 a chunk, so samples 8 and 9 keep no
    // offset. With more chunks than samples it is 1, and 3 samples use only the first 3 chunks.
    const std::uint32_t per_chunk =
        chunks == samples ? 1 : std::max<std::uint32_t>(1, samples / chunks);
    // Only the chunks that hold a sample are read.
    const std::uint32_t used = std::min(chunks, (samples + per_chunk - 1) / per_chunk);
    const std::uint64_t entry = wide ? 8 : 4;
    std::vector<std::uint8_t> tab;
    try {
        if (co.payload_size() - 8 < std::uint64_t{used} * entry ||
            !f.read_vec(co.payload() + 8, std::uint64_t{used} * entry, &tab))
            return ZRAW_ERR;
    } catch (const std::bad_alloc &) {
        return ZRAW_ERR_ALLOC;
    }
    for (std::uint32_t c = 0; c < used; ++c) {
        std::uint64_t off =
            wide ? be_load_u64(&tab[8 * std::size_t{c}]) : be_load_u32(&tab[4 * std::size_t{c}]);
        const std::uint64_t first = std::uint64_t{c} * per_chunk;
        // Samples of a chunk lie back to back: a chunk at 1000 with sizes 300 and 200 gives
        // offsets 1000 and 1300.
        for (std::uint64_t s = first; s < first + per_chunk && s < samples; ++s) {
            d.offsets[s] = off;
            const std::uint64_t size = d.sizes[s];
            // An offset that would overflow ends this chunk; its remaining samples keep
            // kZrawNoOffset.
            if (off > UINT64_MAX - size) break;
            off += size;
        }
    }
    return 0;
}

// 0 when the track is the clip, kNextTrack when it is not a usable "zraw"
// video track, a negative code when its tables are broken.
std::int32_t try_track(ZrawReader &d, const QtAtom &trak) {
    const InputFile &f = d.file;
    QtAtom mdia, hdlr, minf, stbl, a;
    if (!qt_find_child(f, trak, fourcc("mdia"), &mdia)) return kNextTrack;
    // A track without a handler atom is still considered; one that has it must say "vide", found
    // after the 8-byte atom header, version and flags, and component type.
    if (qt_find_child(f, mdia, fourcc("hdlr"), &hdlr)) {
        std::uint8_t t[4];
        if (hdlr.size < 20 || !f.read_at(hdlr.start + 16, t, 4) || be_load_u32(t) != fourcc("vide"))
            return kNextTrack;
    }
    if (!qt_find_child(f, mdia, fourcc("minf"), &minf) ||
        !qt_find_child(f, minf, fourcc("stbl"), &stbl))
        return kNextTrack;

    ZrawInfo info{};
    // The read starts past the atom header and version, so s begins with the entry count and the
    // first entry follows at s + 4. Only that entry is examined.
    if (qt_find_child(f, stbl, fourcc("stsd"), &a)) {
        std::uint8_t s[86];
        if (a.size < 12 + sizeof s || !f.read_at(a.start + 12, s, sizeof s)) return kNextTrack;
        const std::uint8_t *entry = s + 4;
        if (be_load_u32(entry + 4) != fourcc("zraw")) return kNextTrack;
        info.width = be_load_u16(entry + 32);
        info.height = be_load_u16(entry + 34);
    }
    // A track that gives no frame size cannot be decoded.
    if (info.width == 0 || info.height == 0) return kNextTrack;
    // Not taken from the file: each frame of the clip is decoded as 12-bit.
    info.bit_depth = 12;

    float timescale = 0;
    // Version 0 has 32-bit times before the timescale, putting it at byte 12; version 1 has 64-bit
    // times, putting it at 20. Both fit the 24 bytes required here.
    if (qt_find_child(f, mdia, fourcc("mdhd"), &a) && a.payload_size() >= 24) {
        std::uint8_t m[28] = {};
        if (f.read_at(a.payload(), m,
                      static_cast<std::size_t>(std::min<std::uint64_t>(28, a.payload_size()))))
            timescale = static_cast<float>(be_load_u32(m + (m[0] == 0 ? 12 : 20)));
    }
    // The first entry's duration gives the rate for the whole clip: 24000 / 1001 is 23.976.
    // Without a timescale or duration fps stays 0, and the track is still used.
    if (qt_find_child(f, stbl, fourcc("stts"), &a)) {
        std::uint8_t s[16];
        if (read_payload(f, a, 0, s, sizeof s)) {
            const std::uint32_t delta = be_load_u32(s + 12);
            if (delta != 0 && timescale > 0) info.fps = timescale / static_cast<float>(delta);
        }
    }

    // An earlier track may have filled sizes before it was passed over for want of a chunk table;
    // its leftovers must not reach this one.
    d.sizes.clear();
    d.sample_count = 0;
    if (const std::int32_t rc = read_sizes(d, stbl)) return rc;
    if (const std::int32_t rc = read_offsets(d, stbl)) return rc;
    // info and timescale are stored only after both tables are read, so a track passed over leaves
    // no frame size or rate behind.
    info.frame_count = d.sample_count;
    d.info = info;
    d.timescale = timescale;
    return 0;
}

// With no position given, ReaderSource counts frame_index itself and can seek without calling the
// reader. The false in shape selects read, the mosaic path.
struct ZrawSourceTraits : OutPointerReader<ZrawReader, zraw_reader_open, zraw_reader_close> {
    static SourceShape shape(const ZrawReader &dec) {
        return {dec.info.width, dec.info.height, dec.info.frame_count, dec.info.fps, false};
    }

    static std::int32_t read(ZrawReader &dec, std::uint32_t n, std::uint16_t *out) {
        // Past the last frame is a plain error, not a bad frame, so frame_index does not move on.
        if (n >= dec.info.frame_count) return FRAME_SOURCE_ERR;
        const std::int32_t rc = zraw_reader_read_frame(&dec, static_cast<std::int32_t>(n), out);
        if (rc == ZRAW_OK) return FRAME_SOURCE_OK;
        // Lack of memory says nothing about the frame, so it is not passed over: frame_index stays
        // and the same frame can be asked for again.
        if (rc == ZRAW_ERR_ALLOC) return FRAME_SOURCE_ERR;
        // The clip indexes its frames: one that cannot be read or decoded is
        // passed over and the next one read.
        CG_LOG_ERROR("zraw_dec: cannot read or decode frame %u of %s: %s", n, dec.path.c_str(),
                     zraw_message(rc));
        return FRAME_SOURCE_BAD_FRAME;
    }
};

}  // namespace

// The out pointer is cleared before the other checks, so after a failure it holds nullptr. On
// success the caller owns the reader and must give it to zraw_reader_close.
std::int32_t zraw_reader_open(ZrawReader **out, const char *path) {
    if (!out) return ZRAW_ERR;
    *out = nullptr;
    if (!path) return ZRAW_ERR;
    if (!has_suffix_ci(path, ".mov") && !has_suffix_ci(path, ".mp4") &&
        !has_suffix_ci(path, ".zraw"))
        return ZRAW_ERR_FORMAT;
    // Until the release at the end, unique_ptr frees the reader on each early return.
    std::unique_ptr<ZrawReader> dec(new (std::nothrow) ZrawReader{});
    if (!dec) return ZRAW_ERR_ALLOC;
    try {
        dec->path = path;
    } catch (const std::bad_alloc &) {
        return ZRAW_ERR_ALLOC;
    }
    if (!dec->file.open(dec->path)) return ZRAW_ERR;

    const InputFile &f = dec->file;
    QtAtom moov;
    if (!qt_find(f, 0, f.size(), fourcc("moov"), &moov)) {
        CG_LOG_ERROR("zraw_dec: no moov atom");
        return ZRAW_ERR_FORMAT;
    }
    QtAtomIter tracks(f, moov);
    QtAtom trak;
    std::int32_t rc = kNextTrack;
    // Children of other types leave rc at kNextTrack, so the loop goes on; 0 or a negative code
    // stops it, and a broken "zraw" track is not skipped in favour of a later one.
    while (rc == kNextTrack && tracks.next(&trak)) {
        if (trak.type == fourcc("trak")) rc = try_track(*dec, trak);
    }
    if (rc == kNextTrack) {
        CG_LOG_ERROR("zraw_dec: no 'zraw' video track found");
        return ZRAW_ERR_FORMAT;
    }
    // Reported apart from the other failures, whose message would blame the file.
    if (rc == ZRAW_ERR_ALLOC) {
        CG_LOG_ERROR("zraw_dec: out of memory for the sample table of %s", path);
        return rc;
    }
    if (rc != 0) {
        CG_LOG_ERROR("zraw_dec: cannot read %s: its sample table is damaged or cut short", path);
        return rc;
    }
    // With no frames no bytes back the frame size, and nothing is to be read.
    const std::string why =
        dec->sample_count == 0
            ? "it holds no frames"
            : frame_size_claim_refusal(
                  dec->info.width, dec->info.height,
                  mov_largest_frame_in_file(dec->offsets.data(), dec->sizes.data(),
                                            dec->sample_count, f.size()),
                  zraw_least_frame_bytes(dec->info.width, dec->info.height));
    if (!why.empty()) {
        CG_LOG_ERROR("zraw_dec: cannot read %s: %s", path, why.c_str());
        return ZRAW_ERR_FORMAT;
    }
    // Comes after the refusals, so only a clip that opens gets here. A cut clip stays open, and
    // its lost frames fail one by one when read.
    mov_warn_cut_short("zraw_dec", path, dec->offsets.data(), dec->sizes.data(), dec->sample_count,
                       f.size());
    const ZrawInfo &i = dec->info;
    CG_LOG_INFO("zraw_dec: opened %s — %dx%d, %d frames, %.2f fps, %d-bit", path,
                static_cast<int>(i.width), static_cast<int>(i.height),
                static_cast<int>(i.frame_count), static_cast<double>(i.fps),
                static_cast<int>(i.bit_depth));
    *out = dec.release();
    return 0;
}

std::int32_t zraw_reader_get_info(const ZrawReader *dec, ZrawInfo *out) {
    if (!dec || !out) return ZRAW_ERR;
    *out = dec->info;
    return 0;
}

std::int32_t zraw_reader_read_frame(ZrawReader *dec, std::int32_t n, std::uint16_t *out) {
    if (!dec || !out || n < 0 || static_cast<std::uint32_t>(n) >= dec->sample_count)
        return ZRAW_ERR;
    const auto i = static_cast<std::size_t>(n);
    const std::uint64_t off = dec->offsets[i];
    const std::uint64_t size = dec->sizes[i];
    // off is compared first so that the subtraction cannot wrap. A sample ending exactly at the
    // file's end passes; with 1000 bytes, offset 900 allows a size up to 100.
    if (off == kZrawNoOffset || off > dec->file.size() || size > dec->file.size() - off)
        return ZRAW_ERR;
    // The range check above limits this allocation to the file's size, whatever the sample table
    // claims.
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc &) {
        return ZRAW_ERR_ALLOC;
    }
    if (!dec->file.read_at(off, bytes.data(), bytes.size())) return ZRAW_ERR;
    // The decoder's code is passed on unchanged. out must hold width x height samples and may
    // already be filled when ZRAW_ERR_DATA comes back, since that check follows the last row.
    return zraw_decode_frame(bytes.data(), bytes.size(), dec->info.width, dec->info.height,
                             dec->info.bit_depth, out);
}

void zraw_reader_close(ZrawReader *dec) {
    delete dec;
}

// Opens the clip in full, tables and log lines included. Any failure to open becomes ZRAW_ERR, and
// the count is capped at INT32_MAX so that it cannot turn negative and pass for an error.
std::int32_t zraw_probe_frame_count(const char *path) {
    ZrawReader *dec = nullptr;
    if (zraw_reader_open(&dec, path) != 0) return ZRAW_ERR;
    const auto n =
        static_cast<std::int32_t>(std::min<std::uint32_t>(dec->info.frame_count, INT32_MAX));
    zraw_reader_close(dec);
    return n;
}

// Either pointer may be null when only one dimension is wanted; on failure neither is written.
std::int32_t zraw_probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height) {
    ZrawReader *dec = nullptr;
    if (zraw_reader_open(&dec, path) != 0) return ZRAW_ERR;
    if (width) *width = dec->info.width;
    if (height) *height = dec->info.height;
    zraw_reader_close(dec);
    return 0;
}

// On success the reader belongs to src as its context until the source is closed.
std::int32_t frame_source_open_zraw(FrameSource *src, const char *path) {
    return ReaderSource<ZrawSourceTraits>::open(src, path);
}
