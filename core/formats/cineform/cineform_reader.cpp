/*
 * Opens a QuickTime file, picks the first video track whose samples are CFHD, and turns its sample
 * tables into one size and one file offset per sample. Opening fills a CineformReader once; after
 * that each frame read looks up its sample in those two arrays, loads the bytes into a shared
 * buffer and passes them to the codec with a shared scratch object. Frame reads therefore change
 * the reader even though the clip itself does not change. The traits struct near the end adapts
 * the same calls to the frame source interface, translating error codes and widening Bayer values.
 */
#include "core/formats/cineform/cineform_reader.h"

#include <algorithm>
#include <new>

#include "core/formats/io/byte_io.h"
#include "core/formats/io/dir_list.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/qt_atoms.h"
#include "core/formats/io/size_claims.h"
#include "core/formats/quicktime/mov_index.h"
#include "core/formats/reader_source.h"

namespace {

// Only the name is tested here. A path ending in .avi passes, but open_decoder still needs a moov
// atom, so a RIFF file under that name is refused there.
bool has_allowed_extension(const char *path) {
    return has_suffix_ci(path, ".mov") || has_suffix_ci(path, ".avi") ||
           has_suffix_ci(path, ".mp4");
}

// Leaves *v untouched when the four bytes cannot be read.
bool read_u32_at(const InputFile &f, std::uint64_t off, std::uint32_t *v) {
    std::uint8_t b[4];
    if (!f.read_at(off, b, 4)) return false;
    *v = be_load_u32(b);
    return true;
}

// Where a track's table atoms lie.
struct TrackAtoms {
    // mdia is kept for the mdhd timescale and stbl for the sample tables, so neither has to be
    // searched for again once the track is chosen.
    QtAtom mdia, stbl;
    std::uint32_t width = 0, height = 0;
};

// Fills *t step by step, so its contents count only when the result is true. Only the first sample
// description is examined; a track whose CFHD entry comes second is not matched.
bool is_cineform_track(const InputFile &f, const QtAtom &trak, TrackAtoms *t) {
    if (!qt_find_child(f, trak, fourcc("mdia"), &t->mdia)) return false;
    QtAtom hdlr, minf, stsd;
    // A track without a handler atom is not rejected here; the CFHD tag below then decides alone.
    // When the atom exists, its subtype lies 8 bytes in, after the version and flags word and the
    // component type.
    if (qt_find_child(f, t->mdia, fourcc("hdlr"), &hdlr)) {
        std::uint32_t subtype = 0;
        if (!read_u32_at(f, hdlr.payload() + 8, &subtype) || subtype != fourcc("vide"))
            return false;
    }
    if (!qt_find_child(f, t->mdia, fourcc("minf"), &minf) ||
        !qt_find_child(f, minf, fourcc("stbl"), &t->stbl) ||
        !qt_find_child(f, t->stbl, fourcc("stsd"), &stsd) || stsd.payload_size() < 44)
        return false;
    // 44 bytes reach just past the height. The stsd payload has version and flags at 0 and the
    // entry count at 4; the first entry starts at 8 with its size, its type is at 12, and its
    // width and height are at 8 + 32 = 40 and 42.
    std::uint8_t e[44];
    if (!f.read_at(stsd.payload(), e, sizeof e)) return false;
    if (be_load_u32(e + 4) == 0 || be_load_u32(e + 12) != fourcc("CFHD")) return false;
    t->width = be_load_u16(e + 40);
    t->height = be_load_u16(e + 42);
    return true;
}

// Fills sizes and offsets of the track's samples. 0; 1 when the heads of the
// tables cannot be read (the next track is tried); -1 a table cut short; -3
// out of memory.
std::int32_t read_sample_tables(const InputFile &f, const QtAtom &stbl, CineformReader *dec) {
    // Every return of 1 comes before dec is written to, so the caller can go on to the next track
    // with the same reader.
    QtAtom stsz, co;
    std::uint8_t h[12];
    if (!qt_find_child(f, stbl, fourcc("stsz"), &stsz) || !f.read_at(stsz.payload(), h, 12))
        return 1;
    const std::uint32_t uniform = be_load_u32(h + 4);
    const std::uint32_t count = be_load_u32(h + 8);
    // co64 holds 8-byte chunk offsets and is preferred; stco with 4-byte offsets is the fallback.
    bool wide = true;
    if (!qt_find_child(f, stbl, fourcc("co64"), &co)) {
        wide = false;
        if (!qt_find_child(f, stbl, fourcc("stco"), &co)) return 1;
    }
    std::uint8_t ch[8];
    if (!f.read_at(co.payload(), ch, 8)) return 1;
    const std::uint32_t chunks = be_load_u32(ch + 4);
    // Each sample and chunk entry takes file bytes; larger counts are corrupt
    // and must not drive an allocation.
    if (count > f.size() || chunks > f.size()) return CINEFORM_READ_ERR;
    std::vector<std::uint8_t> tab;
    try {
        // A non-zero uniform size applies to every sample and no size table follows. Zero means
        // that one 32-bit size per sample follows the 12-byte head.
        dec->sizes.assign(count, uniform);
        if (uniform == 0) {
            if (!f.read_vec(stsz.payload() + 12, std::uint64_t{count} * 4, &tab))
                return CINEFORM_READ_ERR;
            for (std::uint32_t i = 0; i < count; ++i) dec->sizes[i] = be_load_u32(&tab[4 * i]);
        }
        // The count is widened to 64 bits before the multiplication, so a large chunk count cannot
        // wrap the byte length that is read.
        const std::uint64_t entry = wide ? 8 : 4;
        if (!f.read_vec(co.payload() + 8, std::uint64_t{chunks} * entry, &tab))
            return CINEFORM_READ_ERR;
        std::vector<std::uint64_t> chunk_off(chunks);
        for (std::uint32_t i = 0; i < chunks; ++i)
            chunk_off[i] = wide ? be_load_u64(&tab[8 * i]) : be_load_u32(&tab[4 * i]);
        dec->offsets.assign(count, 0);
        std::uint32_t placed = 0;
        // Equal counts are taken as one sample per chunk: with 3 chunks and 3 samples, sample i
        // starts at chunk offset i and stsc is not consulted.
        if (chunks == count) {
            std::copy(chunk_off.begin(), chunk_off.end(), dec->offsets.begin());
            placed = count;
        } else {
            // With several samples per chunk, an offset is the chunk's start plus the sizes of the
            // samples before it, so the runs and the sizes are both needed. A missing stsc leaves
            // runs empty; one that is present but unreadable fails the open.
            std::vector<MovChunkRun> runs;
            QtAtom a;
            if (qt_find_child(f, stbl, fourcc("stsc"), &a) && a.payload_size() >= 8 &&
                mov_read_chunk_runs(f, a, &runs) != 0)
                return CINEFORM_READ_ERR;
            placed = mov_place_samples(chunk_off.data(), chunks, runs, dec->sizes.data(), count,
                                       dec->offsets.data());
        }
        // Samples the chunk table does not place are not part of the clip.
        dec->sample_count = placed;
        // Both arrays are cut to sample_count entries, the bound read_sample checks before
        // indexing them.
        dec->sizes.resize(placed);
        dec->offsets.resize(placed);
    } catch (const std::bad_alloc &) {
        return CINEFORM_READ_ERR_ALLOC;
    }
    return 0;
}

// Whether the first sample description of the track carries an "nclx"
// colour atom with its full-range flag set: the only place a CineForm movie
// says its range, the samples themselves carry none.
bool full_range_flag(const InputFile &f, const QtAtom &stbl) {
    QtAtom stsd;
    if (!qt_find_child(f, stbl, fourcc("stsd"), &stsd)) return false;
    std::uint8_t head[8];
    // Size of a video sample entry before its extension atoms: 8 bytes of size and type plus 78
    // bytes of fixed fields.
    constexpr std::uint64_t kEntryHead = 86;
    if (stsd.payload_size() < 8 + kEntryHead || !f.read_at(stsd.payload() + 8, head, 8))
        return false;
    const std::uint64_t entry = stsd.payload() + 8;
    // The entry's own size is clipped to the end of stsd, so an overstated size cannot lead the
    // search into whatever follows.
    const std::uint64_t end = std::min(entry + be_load_u32(head), stsd.end());
    if (end < entry + kEntryHead) return false;
    QtAtomIter ext(f, entry + kEntryHead, end);
    QtAtom a;
    while (ext.next(&a)) {
        // The 11 bytes are the colour type (4), three 16-bit codes (6) and the flag byte at index
        // 10, whose top bit is the range flag. A shorter colr atom is skipped; the first one long
        // enough settles the answer, even if it is of another type.
        std::uint8_t colr[11];
        if (a.type != fourcc("colr") || a.payload_size() < sizeof colr ||
            !f.read_at(a.payload(), colr, sizeof colr))
            continue;
        return be_load_u32(colr) == fourcc("nclx") && (colr[10] & 0x80) != 0;
    }
    return false;
}

// Runs with the file already open. On failure it may leave dec partly filled, which is harmless
// because cineform_reader_open deletes it.
std::int32_t open_decoder(CineformReader *dec) {
    const InputFile &f = dec->file;
    QtAtom moov;
    if (!qt_find(f, 0, f.size(), fourcc("moov"), &moov)) {
        CG_LOG_ERROR("cineform_dec: no moov atom found");
        return CINEFORM_READ_ERR_FORMAT;
    }
    QtAtomIter tracks(f, moov);
    QtAtom trak;
    TrackAtoms t;
    bool found = false;
    while (tracks.next(&trak)) {
        if (trak.type != fourcc("trak") || !is_cineform_track(f, trak, &t)) continue;
        const std::int32_t rc = read_sample_tables(f, t.stbl, dec);
        // 1 means that this track's tables are unusable but another may do; any other non-zero
        // code ends the open.
        if (rc == 1) continue;
        if (rc != 0) return rc;
        found = true;
        break;
    }
    if (!found) {
        CG_LOG_ERROR("cineform_dec: no CFHD video track found");
        return CINEFORM_READ_ERR_FORMAT;
    }
    if (t.width == 0 || t.height == 0) {
        CG_LOG_ERROR("cineform_dec: the CFHD track has no frame size");
        return CINEFORM_READ_ERR_FORMAT;
    }
    dec->full_range = full_range_flag(f, t.stbl);
    CineformInfo &info = dec->info;
    info.width = t.width;
    info.height = t.height;

    QtAtom mdhd;
    std::uint8_t m[24];
    // The first byte is the version. Version 1 has 64-bit creation and modification times, which
    // move the timescale from 12 to 20; 24 bytes cover both layouts. If mdhd is missing, timescale
    // stays 0 and no frame rate is worked out.
    if (qt_find_child(f, t.mdia, fourcc("mdhd"), &mdhd) && f.read_at(mdhd.payload(), m, 24))
        dec->timescale = static_cast<float>(be_load_u32(m + (m[0] == 1 ? 20 : 12)));

    QtAtom stts, stbl = t.stbl;
    if (dec->sample_count > 0 && dec->timescale > 0 &&
        qt_find_child(f, stbl, fourcc("stts"), &stts)) {
        std::uint8_t s[8];
        std::uint32_t entries = 0;
        if (f.read_at(stts.payload(), s, 8)) entries = be_load_u32(s + 4);
        // The rate comes from the first entry with a non-zero duration: timescale 24000 and
        // duration 1001 give about 23.976. Zero durations are passed over to avoid dividing by
        // zero, and a short read ends the loop whatever count the table claims.
        for (std::uint32_t i = 0; i < entries; ++i) {
            std::uint8_t e[8];
            if (!f.read_at(stts.payload() + 8 + std::uint64_t{i} * 8, e, 8)) break;
            if (be_load_u32(e + 4) != 0) {
                info.fps = dec->timescale / static_cast<float>(be_load_u32(e + 4));
                break;
            }
        }
    }

    info.frame_count = dec->sample_count;
    // The track header's frame size is only a claim, so it is checked against the sample data the
    // file holds before the open can succeed. A clip without samples passes 0 as its least sample
    // size.
    const std::string why = frame_size_claim_refusal(
        info.width, info.height,
        mov_largest_frame_in_file(dec->offsets.data(), dec->sizes.data(), dec->sample_count,
                                  f.size()),
        dec->sample_count > 0 ? cineform_least_sample_bytes(info.width, info.height) : 0);
    if (!why.empty()) {
        CG_LOG_ERROR("cineform_dec: cannot read %s: %s", dec->path.c_str(), why.c_str());
        return CINEFORM_READ_ERR_FORMAT;
    }
    mov_warn_cut_short("cineform_dec", dec->path.c_str(), dec->offsets.data(), dec->sizes.data(),
                       dec->sample_count, f.size());
    info.channels = 3;
    if (dec->sample_count > 0) {
        // Only the head of sample 0 is needed to find the format tag, so a large sample is not
        // read in full. If the tag is not found the open still succeeds, with info_set left at 0
        // for the first decode.
        const std::uint64_t n = std::min<std::uint64_t>(dec->sizes[0], 256);
        std::vector<std::uint8_t> head;
        std::uint32_t v = 0;
        if (f.read_vec(dec->offsets[0], n, &head) &&
            cineform_dec_sniff_format(head.data(), head.size(), &v)) {
            {
                dec->first_format = v;
                if (v == CINEFORM_FORMAT_BAYER) {
                    info.channels = 4;
                    info.chroma_format = 0;
                    info.bayer = 1;
                } else {
                    // 2 stands for every format that is neither 4:2:2 nor Bayer. The reader still
                    // opens such a clip; CineformSourceTraits::open is what turns it away.
                    info.chroma_format = v == CINEFORM_FORMAT_YUV422 ? 1 : 2;
                }
                dec->info_set = 1;
            }
        }
    }
    return 0;
}

// Reads sample n into bytes; 0, -1 out of range or a short read, -3 out of memory.
std::int32_t read_sample(const CineformReader *dec, std::uint32_t n,
                         std::vector<std::uint8_t> *bytes) {
    // Both limits are tested because info is handed to the codec by non-const pointer, while
    // sample_count is what matches the lengths of sizes and offsets.
    if (n >= dec->info.frame_count || n >= dec->sample_count) return CINEFORM_READ_ERR;
    try {
        return dec->file.read_vec(dec->offsets[n], dec->sizes[n], bytes) ? CINEFORM_READ_OK
                                                                         : CINEFORM_READ_ERR;
    } catch (const std::bad_alloc &) {
        return CINEFORM_READ_ERR_ALLOC;
    }
}

// Creates the scratch on the first frame read, so probes that only open a file never allocate it.
// Failure is thrown so that the callers' bad_alloc handlers report it as out of memory;
// cineform_reader_close frees it.
CineformScratch *scratch_of(CineformReader *dec) {
    if (!dec->scratch) {
        dec->scratch = cineform_scratch_new();
        if (!dec->scratch) throw std::bad_alloc();
    }
    return dec->scratch;
}

struct CineformSourceTraits
    : OutPointerReader<CineformReader, cineform_reader_open, cineform_reader_close> {
    static CineformReader *open(const char *path) {
        CineformReader *dec = OutPointerReader::open(path);
        if (dec && dec->info.chroma_format == 2) {
            CG_LOG_ERROR(
                "cineform_dec: encoded format %u is not supported (only 4:2:2 YCbCr "
                "and Bayer are)",
                dec->first_format);
            // The reader was opened successfully, so it must be closed here before null is
            // returned, or it would leak.
            cineform_reader_close(dec);
            return nullptr;
        }
        return dec;
    }

    // The movie indexes its samples: one that cannot be read or decoded is
    // passed over and the next one read. Past the end, or out of memory, the
    // clip ends.
    static std::int32_t passed_over(const CineformReader &dec, std::uint32_t n, std::int32_t rc) {
        if (rc == CINEFORM_READ_ERR_ALLOC || n >= dec.info.frame_count) return FRAME_SOURCE_ERR;
        CG_LOG_ERROR("cineform_dec: cannot read or decode frame %u of %s: %s", n, dec.path.c_str(),
                     cineform_read_message(rc));
        return FRAME_SOURCE_BAD_FRAME;
    }

    static SourceShape shape(const CineformReader &dec) {
        const CineformInfo &i = dec.info;
        // The last value is false for Bayer clips, the ones read_rgb cannot deliver.
        return {i.width, i.height, i.frame_count, i.fps, !i.bayer};
    }

    static std::int32_t read(CineformReader &dec, std::uint32_t n, std::uint16_t *out) {
        if (const std::int32_t rc = cineform_reader_read_frame(&dec, n, out); rc != 0)
            return passed_over(dec, n, rc);
        // Bayer samples come in their coded range; every later stage expects
        // the 16-bit range the other readers deliver.
        const std::uint32_t bits = dec.info.sample_bits;
        // sample_bits is read after the decode, which receives info by pointer and may set it. For
        // 12 bits the shift is 4, so 4095 becomes 65520; at 0 or 16 bits the values are left
        // alone.
        if (bits >= 1 && bits < 16) {
            const std::size_t count = std::size_t{dec.info.width} * dec.info.height;
            const int shift = 16 - static_cast<int>(bits);
            for (std::size_t i = 0; i < count; ++i)
                out[i] = static_cast<std::uint16_t>(out[i] << shift);
        }
        return 0;
    }

    static std::int32_t read_rgb(CineformReader &dec, std::uint32_t n, std::uint16_t *out) {
        const std::int32_t rc = cineform_reader_read_frame_rgb(&dec, n, out);
        return rc == 0 ? 0 : passed_over(dec, n, rc);
    }
};
}  // namespace

std::int32_t cineform_reader_open(CineformReader **out, const char *path) {
    if (!out) return CINEFORM_READ_ERR;
    *out = nullptr;
    if (!path) return CINEFORM_READ_ERR;
    if (!has_allowed_extension(path)) return CINEFORM_READ_ERR_FORMAT;
    // The parentheses matter: they zero the members without initialisers, such as sample_count,
    // timescale and info_set, which later code tests before anything may have set them.
    auto *dec = new (std::nothrow) CineformReader();
    if (!dec) return CINEFORM_READ_ERR_ALLOC;
    // This value stands when the file cannot be opened, as open_decoder is then not run.
    std::int32_t rc = -1;
    try {
        dec->path = path;
        if (dec->file.open(dec->path)) rc = open_decoder(dec);
    } catch (const std::bad_alloc &) {
        rc = CINEFORM_READ_ERR_ALLOC;
    }
    if (rc != 0) {
        // A plain delete is enough, since no scratch exists until a frame is read.
        delete dec;
        return rc;
    }
    *out = dec;
    return 0;
}

void cineform_reader_close(CineformReader *dec) {
    if (!dec) return;
    cineform_scratch_free(dec->scratch);
    delete dec;
}

std::int32_t cineform_reader_get_info(const CineformReader *dec, CineformInfo *info) {
    if (!dec || !info) return CINEFORM_READ_ERR;
    *info = dec->info;
    return 0;
}

// Uses dec->bytes and dec->scratch, so two reads on one reader must not run at the same time. An
// exception from the scratch, the buffer or the codec's allocations ends here as an error code.
std::int32_t cineform_reader_read_frame(CineformReader *dec, std::uint32_t n, std::uint16_t *out) {
    if (!dec || !out) return CINEFORM_READ_ERR;
    try {
        CineformScratch *scratch = scratch_of(dec);
        const std::int32_t rc = read_sample(dec, n, &dec->bytes);
        if (rc != 0) return rc;
        return cineform_dec_decode(&dec->info, &dec->info_set, dec->bytes.data(), dec->bytes.size(),
                                   out, scratch);
    } catch (const std::bad_alloc &) {
        return CINEFORM_READ_ERR_ALLOC;
    }
}

std::int32_t cineform_reader_read_frame_rgb(CineformReader *dec, std::uint32_t n,
                                            std::uint16_t *out) {
    if (!dec || !out) return CINEFORM_READ_ERR;
    // Tested before any allocation or file access, so a Bayer clip is refused without reading the
    // sample.
    if (dec->info.bayer) {
        CG_LOG_ERROR("cineform_dec: a Bayer clip has no RGB frames");
        return CINEFORM_READ_ERR;
    }
    try {
        CineformScratch *scratch = scratch_of(dec);
        const std::int32_t rc = read_sample(dec, n, &dec->bytes);
        if (rc != 0) return rc;
        return cineform_dec_decode_rgb(&dec->info, &dec->info_set, dec->bytes.data(),
                                       dec->bytes.size(), out, scratch, dec->full_range);
    } catch (const std::bad_alloc &) {
        return CINEFORM_READ_ERR_ALLOC;
    }
}

// Does a full open, tables included, and reports each kind of failure as the same -1.
std::int32_t cineform_reader_probe_frame_count(const char *path) {
    CineformReader *dec = nullptr;
    if (cineform_reader_open(&dec, path) != 0) return CINEFORM_READ_ERR;
    const std::uint32_t n = dec->info.frame_count;
    cineform_reader_close(dec);
    // A count above the signed 32-bit maximum is reported as an error, since converting it would
    // not give a usable count.
    return n > 0x7FFFFFFFu ? -1 : static_cast<std::int32_t>(n);
}

// On failure *width and *height keep their earlier values.
std::int32_t cineform_reader_probe_dimensions(const char *path, std::uint32_t *width,
                                              std::uint32_t *height) {
    if (!width || !height) return CINEFORM_READ_ERR;
    CineformReader *dec = nullptr;
    if (cineform_reader_open(&dec, path) != 0) return CINEFORM_READ_ERR;
    *width = dec->info.width;
    *height = dec->info.height;
    cineform_reader_close(dec);
    return 0;
}

std::int32_t cineform_reader_find_atom(std::FILE *file, std::int64_t end, std::uint32_t type,
                                       std::uint64_t *start, std::uint64_t *size) {
    if (!file || end < 0) return CINEFORM_READ_ERR;
    for (;;) {
        const off_t pos = ftello(file);
        if (pos < 0 || pos >= end) return CINEFORM_READ_ERR;
        std::uint8_t h[8];
        if (std::fread(h, 1, 8, file) != 8) return CINEFORM_READ_ERR;
        // An atom's size counts its own header, so the next atom starts at pos + sz: one at 100
        // with size 32 is followed by one at 132.
        std::uint64_t sz = be_load_u32(h);
        std::uint64_t header = 8;
        if (sz == 1) {
            std::uint8_t b[8];
            if (std::fread(b, 1, 8, file) != 8) return CINEFORM_READ_ERR;
            sz = be_load_u64(b);
            header = 16;
        }
        // Guarantees progress, because each skip then moves forward by at least the header. It
        // also rejects size 0, which QuickTime uses for an atom that runs to the end of the file.
        if (sz < header) return CINEFORM_READ_ERR;
        // The type is compared before the skip is checked, so the last atom, whose successor would
        // start at end, can still be found. start and size may each be null.
        if (be_load_u32(h + 4) == type) {
            if (start) *start = static_cast<std::uint64_t>(pos);
            if (size) *size = sz;
            return 0;
        }
        const std::uint64_t next = static_cast<std::uint64_t>(pos) + sz;
        // The first test catches a 64-bit size that wraps the sum round to a smaller position,
        // which would otherwise send the search backwards.
        if (next < static_cast<std::uint64_t>(pos) || next >= static_cast<std::uint64_t>(end) ||
            fseeko(file, static_cast<off_t>(next), SEEK_SET) != 0)
            return CINEFORM_READ_ERR;
    }
}

// ReaderSource supplies the generic side and CineformSourceTraits the CineForm calls, so clips
// opened this way get the format refusal and bad-frame handling that the plain reader functions
// lack.
std::int32_t frame_source_open_cineform(FrameSource *src, const char *path) {
    return ReaderSource<CineformSourceTraits>::open(src, path);
}
