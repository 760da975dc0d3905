/*
 * Turns the sample tables of a movie's first track into two parallel arrays, a byte offset and a
 * byte size per frame, and reads single frames through them. Opening descends from the movie atom
 * to the track's sample table, picks up picture size and rate on the way, and then fills the
 * arrays, which the index owns until it is freed. Reading a frame needs a filled index and the
 * path, since the file is opened anew on each call. The functions that place and check samples
 * work on plain arrays, so they also serve tables held outside an index.
 */
#include "core/formats/quicktime/mov_index.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "core/formats/io/byte_io.h"
#include "core/formats/io/file_io.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/qt_atoms.h"
#include "core/formats/io/result_text.h"

// Hops from header to header by the stated sizes without entering a payload: after a 24-byte atom
// at 0 the next header is read at 24. A match is returned on its header alone, so the payload size
// handed back may reach past end.
std::int64_t mov_index_find_atom(std::FILE *file, std::uint64_t start, std::int64_t end,
                                 std::uint32_t type, std::uint64_t *payload_size) {
    if (!file || end < 0) return -1;
    const std::uint64_t uend = static_cast<std::uint64_t>(end);
    std::uint64_t pos = start;
    // Subtracting avoids the wrap that pos + 8 could suffer near the top of the range; the first
    // test has to come first, or the unsigned difference would itself wrap.
    while (pos <= uend && uend - pos >= 8) {
        std::uint8_t h[8];
        if (fseeko(file, static_cast<off_t>(pos), SEEK_SET) != 0 || fread(h, 1, 8, file) != 8)
            return -1;
        std::uint64_t size = be_load_u32(h);
        std::uint64_t header = 8;
        // A 32-bit size of 1 announces a 64-bit size after the type, which counts its own 16-byte
        // header. Size 0, an atom that runs to the end of the file, falls under the size < 8 case
        // and ends the search. Sizes below the header length are refused so that pos moves forward
        // on every turn.
        if (size == 1) {
            std::uint8_t s64[8];
            if (fread(s64, 1, 8, file) != 8) return -1;
            size = be_load_u64(s64);
            if (size < 16) return -1;
            header = 16;
        } else if (size < 8) {
            return -1;
        }
        if (be_load_u32(h + 4) == type) {
            if (payload_size) *payload_size = size - header;
            return static_cast<std::int64_t>(pos + header);
        }
        // A wrapped position would land on earlier bytes and could keep the loop going for ever.
        if (size > UINT64_MAX - pos) return -1;
        pos += size;
    }
    return -1;
}

// Expects arrays made with new[], or null. Clearing the struct afterwards nulls the pointers, so
// freeing the same index twice does no harm.
void mov_index_free(MovIndex *index) {
    if (!index) return;
    delete[] index->offsets;
    delete[] index->sizes;
    *index = MovIndex{};
}

std::int32_t mov_read_chunk_runs(const InputFile &f, const QtAtom &stsc,
                                 std::vector<MovChunkRun> *runs) {
    runs->clear();
    std::uint8_t h[8];
    if (stsc.payload_size() < 8 || !f.read_at(stsc.payload(), h, 8)) return MOV_INDEX_ERR_READ;
    const std::uint64_t n = be_load_u32(h + 4);
    // Dividing keeps the test free of overflow and bounds the table by its atom: a 32-byte payload
    // has room for (32 - 8) / 12 = 2 entries, so a count of 3 is refused.
    if ((stsc.payload_size() - 8) / 12 < n) return MOV_INDEX_ERR_READ;
    std::vector<std::uint8_t> tab;
    if (!f.read_vec(stsc.payload() + 8, n * 12, &tab)) return MOV_INDEX_ERR_READ;
    runs->resize(n);
    // Entries are 12 bytes long; the third field, the sample description number, is not kept.
    for (std::uint64_t e = 0; e < n; ++e)
        (*runs)[e] = {be_load_u32(&tab[12 * e]), be_load_u32(&tab[12 * e + 4])};
    return 0;
}

std::uint32_t mov_place_samples(const std::uint64_t *chunk_offsets, std::uint64_t chunks,
                                const std::vector<MovChunkRun> &runs, const std::uint32_t *sizes,
                                std::uint32_t count, std::uint64_t *offsets) {
    // Sweep the runs in first-chunk order, keeping the latest in table order
    // among those that apply, so an unsorted table still follows the rule.
    std::vector<std::pair<std::uint32_t, std::size_t>> by_first(runs.size());
    // The table position is the second member of the pair, so it survives the sort and can still
    // decide which run wins.
    for (std::size_t e = 0; e < runs.size(); ++e) by_first[e] = {runs[e].first_chunk, e};
    std::sort(by_first.begin(), by_first.end());
    std::size_t next = 0;
    std::int64_t last = -1;
    std::uint32_t placed = 0;
    for (std::uint64_t c = 0; c < chunks && placed < count; ++c) {
        // Chunks count from 0 here and from 1 in the table, hence c + 1. With the runs {5, 2}, {1,
        // 4} the second applies from chunk 1, and at chunk 5 it still wins because it stands later
        // in the table: four samples, not two.
        while (next < by_first.size() && by_first[next].first <= c + 1)
            last = std::max<std::int64_t>(last, static_cast<std::int64_t>(by_first[next++].second));
        std::uint64_t per_chunk = runs.empty() ? 1 : 0;
        if (last >= 0) per_chunk = runs[static_cast<std::size_t>(last)].samples;
        std::uint64_t off = chunk_offsets[c];
        // With a chunk at 1000 and sizes 10, 20 and 30, the offsets are 1000, 1010 and 1030. The
        // test on placed stops a table that claims more samples than there are sizes; entries of
        // samples not reached stay as the caller set them.
        for (std::uint64_t s = 0; s < per_chunk && placed < count; ++s, ++placed) {
            offsets[placed] = off;
            off += sizes[placed];
        }
    }
    return placed;
}

// Sizes are read first because placing the samples adds them up. The index must arrive without
// arrays, as its pointers are overwritten, and whatever was allocated before a failure stays in it
// for the caller to free.
std::int32_t mov_index_read_tables(const InputFile &f, const QtAtom &stbl, MovIndex *idx) {
    // Sample sizes.
    QtAtom a;
    if (!qt_find_child(f, stbl, fourcc("stsz"), &a) || a.payload_size() < 12)
        return MOV_INDEX_ERR_INVALID;
    std::uint8_t h[12];
    if (!f.read_at(a.payload(), h, 12)) return MOV_INDEX_ERR_READ;
    const std::uint32_t common = be_load_u32(h + 4);
    const std::uint32_t count = be_load_u32(h + 8);
    // Every frame takes at least a byte of the file; a larger count is corrupt
    // and must not drive an allocation.
    if (count > f.size()) return MOV_INDEX_ERR_INVALID;
    idx->frame_count = count;
    idx->sizes = new (std::nothrow) std::uint32_t[count ? count : 1];
    if (!idx->sizes) return MOV_INDEX_ERR_ALLOC;
    std::vector<std::uint8_t> tab;
    // A common size of 0 means that a table with one size per sample follows; any other value is
    // the size of every sample, and no table is read.
    if (common == 0) {
        if (!f.read_vec(a.payload() + 12, std::uint64_t{count} * 4, &tab))
            return MOV_INDEX_ERR_READ;
        for (std::uint32_t i = 0; i < count; ++i) idx->sizes[i] = be_load_u32(&tab[4 * i]);
    } else {
        std::fill_n(idx->sizes, count, common);
    }

    // Chunk offsets.
    // A movie carrying both tables has offsets past 4 GiB only in co64.
    bool wide = true;
    if (!qt_find_child(f, stbl, fourcc("co64"), &a)) {
        if (!qt_find_child(f, stbl, fourcc("stco"), &a)) return MOV_INDEX_ERR_INVALID;
        wide = false;
    }
    if (!f.read_at(a.payload(), h, 8)) return MOV_INDEX_ERR_READ;
    const std::uint32_t chunks = be_load_u32(h + 4);
    const std::uint64_t entry = wide ? 8 : 4;
    if (!f.read_vec(a.payload() + 8, std::uint64_t{chunks} * entry, &tab))
        return MOV_INDEX_ERR_READ;
    std::vector<std::uint64_t> chunk_off(chunks);
    for (std::uint32_t i = 0; i < chunks; ++i)
        chunk_off[i] = wide ? be_load_u64(&tab[8 * i]) : be_load_u32(&tab[4 * i]);

    // The trailing parentheses zero the array, so a sample that the chunks do not reach has offset
    // 0 rather than an indeterminate value.
    idx->offsets = new (std::nothrow) std::uint64_t[count ? count : 1]();
    if (!idx->offsets) return MOV_INDEX_ERR_ALLOC;

    // Samples per chunk; without a table, one sample a chunk.
    std::vector<MovChunkRun> runs;
    // An atom that is missing or shorter than 8 bytes leaves runs empty, which places one sample
    // in each chunk. One that is there but does not hold its stated entries fails the call.
    if (qt_find_child(f, stbl, fourcc("stsc"), &a) && a.payload_size() >= 8 &&
        mov_read_chunk_runs(f, a, &runs) != 0)
        return MOV_INDEX_ERR_READ;
    mov_place_samples(chunk_off.data(), chunks, runs, idx->sizes, count, idx->offsets);
    return 0;
}

namespace {

// Takes the first track whatever its handler. Picture size and rate are optional and stay 0 when
// their atoms are absent or short, whereas a gap on the path down to the sample table is an error.
std::int32_t open_index(const InputFile &f, MovIndex *idx) {
    QtAtom moov, trak, mdia, minf, stbl;
    if (!qt_find(f, 0, f.size(), fourcc("moov"), &moov)) return MOV_INDEX_ERR_INVALID;
    if (!qt_find_child(f, moov, fourcc("trak"), &trak)) return MOV_INDEX_ERR_INVALID;
    if (!qt_find_child(f, trak, fourcc("mdia"), &mdia)) return MOV_INDEX_ERR_INVALID;

    std::uint32_t timescale = 0;
    QtAtom a;
    if (qt_find_child(f, mdia, fourcc("mdhd"), &a) && a.payload_size() >= 24) {
        std::uint8_t b[24];
        // These positions hold for version 0, with its 32-bit times. Another version, a zero
        // timescale or a zero duration leaves timescale at 0, and the rate is then unknown.
        if (f.read_at(a.payload(), b, 24) && b[0] == 0 && be_load_u32(b + 12) != 0 &&
            be_load_u32(b + 16) != 0)
            timescale = be_load_u32(b + 12);
    }

    if (!qt_find_child(f, mdia, fourcc("minf"), &minf)) return MOV_INDEX_ERR_INVALID;
    if (!qt_find_child(f, minf, fourcc("stbl"), &stbl)) return MOV_INDEX_ERR_INVALID;

    if (qt_find_child(f, stbl, fourcc("stsd"), &a) && a.payload_size() >= 86) {
        std::uint8_t b[86];
        if (f.read_at(a.payload(), b, 86)) {
            // The first sample entry starts 8 bytes into the payload, after version and count, and
            // its width lies 32 bytes further on: 8 + 32 = 40.
            idx->width = be_load_u16(b + 40);
            idx->height = be_load_u16(b + 42);
        }
    }

    if (std::int32_t rc = mov_index_read_tables(f, stbl, idx)) return rc;
    const std::uint32_t count = idx->frame_count;

    idx->fps = 0;
    if (timescale != 0 && count >= 1 && qt_find_child(f, stbl, fourcc("stts"), &a) &&
        a.payload_size() >= 12) {
        std::uint8_t s[16] = {};
        // Eight bytes of version and count, then the first entry's sample count and duration, make
        // 16. With only 12 there is no duration, so fps stays 0. The first entry stands for the
        // whole clip: 24000 / 1001 gives about 23.976.
        std::size_t n = a.payload_size() >= 16 ? 16 : 12;
        if (f.read_at(a.payload(), s, n) && be_load_u32(s + 4) != 0 && n == 16 &&
            be_load_u32(s + 12) != 0)
            idx->fps = static_cast<double>(timescale) / be_load_u32(s + 12);
    }
    return 0;
}

}  // namespace

std::int32_t mov_index_open(const char *path, MovIndex *index) {
    *index = MovIndex{};
    InputFile f;
    if (!path || !f.open(path)) return MOV_INDEX_ERR_READ;
    // The index was cleared before the file was opened, so on each failure path the arrays are
    // either null or allocated here, and freeing them is valid.
    std::int32_t rc = open_index(f, index);
    if (rc != 0) mov_index_free(index);
    return rc;
}

std::int32_t mov_index_read_frame(const char *path, const MovIndex *index, std::int32_t n,
                                  std::uint8_t **bytes, std::uint64_t *size) {
    *bytes = nullptr;
    *size = 0;
    // The sign is tested before the cast, which would turn -1 into 4294967295.
    if (!index || n < 0 || static_cast<std::uint32_t>(n) >= index->frame_count)
        return MOV_INDEX_ERR_INVALID;
    InputFile f;
    if (!f.open(path)) return MOV_INDEX_ERR_READ;
    const std::uint64_t len = index->sizes[n];
    const std::uint64_t off = index->offsets[n];
    // A frame that runs past the file is a short read; no buffer is made for it.
    if (off > f.size() || len > f.size() - off) return MOV_INDEX_ERR_READ;
    // An empty frame still gets a one-byte buffer, so success yields a non-null pointer to delete.
    auto *buf = new (std::nothrow) std::uint8_t[len ? len : 1];
    if (!buf) return MOV_INDEX_ERR_ALLOC;
    if (!f.read_at(off, buf, static_cast<std::size_t>(len))) {
        delete[] buf;
        return MOV_INDEX_ERR_READ;
    }
    *bytes = buf;
    *size = len;
    return 0;
}

std::int32_t mov_index_read_frame(const char *path, const MovIndex *index, std::uint32_t n,
                                  MovFrameBytes *frame) {
    std::uint8_t *bytes = nullptr;
    frame->size = 0;
    // A number above INT32_MAX would turn negative in the cast; it gets the out-of-range code
    // directly.
    const std::int32_t rc =
        n > INT32_MAX
            ? -1
            : mov_index_read_frame(path, index, static_cast<std::int32_t>(n), &bytes, &frame->size);
    // Also releases the buffer of an earlier frame, and after a failure leaves data null with size
    // 0.
    frame->data.reset(bytes);
    return rc;
}

// A frame that ends exactly at the end of the file is whole: in a 1000-byte file, offset 900 with
// size 100 is not counted, with size 101 it is. Null arrays give 0.
std::uint32_t mov_frames_past_end(const std::uint64_t *offsets, const std::uint32_t *sizes,
                                  std::uint32_t count, std::uint64_t file_size) {
    std::uint32_t past = 0;
    for (std::uint32_t i = 0; offsets && sizes && i < count; ++i)
        if (offsets[i] != UINT64_MAX &&
            (offsets[i] > file_size || sizes[i] > file_size - offsets[i]))
            ++past;
    return past;
}

std::uint64_t mov_largest_frame_in_file(const std::uint64_t *offsets, const std::uint32_t *sizes,
                                        std::uint32_t count, std::uint64_t file_size) {
    std::uint64_t largest = 0;
    // Offsets are compared first so that the subtraction cannot wrap; frames without a place,
    // marked UINT64_MAX, drop out by the same test.
    for (std::uint32_t i = 0; offsets && sizes && i < count; ++i)
        if (offsets[i] <= file_size && sizes[i] <= file_size - offsets[i])
            largest = std::max<std::uint64_t>(largest, sizes[i]);
    return largest;
}

std::uint32_t mov_warn_cut_short(const char *who, const char *path, const std::uint64_t *offsets,
                                 const std::uint32_t *sizes, std::uint32_t count,
                                 std::uint64_t file_size) {
    const std::uint32_t past = mov_frames_past_end(offsets, sizes, count, file_size);
    if (past > 0)
        CG_LOG_WARNING(
            "%s: %s is cut short: %u of its %u frames lie past the end of the file and "
            "are missing; the other %u are read",
            who, path, past, count, count - past);
    return past;
}

const char *mov_index_message(MovIndexResult code) {
    // A result code added to the enum needs its text here too.
    static constexpr ResultText kTexts[] = {
        {MOV_INDEX_OK, "done"},
        {MOV_INDEX_ERR_INVALID,
         "a required atom is missing or malformed, or there is no such frame"},
        {MOV_INDEX_ERR_ALLOC, "out of memory"},
        {MOV_INDEX_ERR_READ, "the file cannot be opened or is cut short"},
    };
    return result_text(kTexts, code);
}
