/*
 * Reads the frames of a ProRes RAW movie as 16-bit samples and takes white balance gains from its
 * metadata. Opening first indexes the sample tables, so that a read fetches one frame by its
 * offset and decodes it here; if that fails without the movie being found damaged, an ffmpeg child
 * process delivers the frames through a pipe, in order only. An open reader thus holds either a
 * file or a pipe, and reading and seeking go by which one is set. Damaged frames in the file are
 * noted and stepped over, so later frames keep their numbers.
 */
#include "core/formats/prores_raw/mov_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "core/formats/io/bad_frames.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/ffprobe.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/qt_atoms.h"
#include "core/formats/io/size_claims.h"
#include "core/formats/io/tool_paths.h"
#include "core/formats/prores_raw/prores_raw_dec.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "core/formats/quicktime/mov_index.h"
#include "core/formats/quicktime/mov_track.h"
#include "core/formats/reader_source.h"

namespace {

constexpr std::uint32_t kMaxFrames = 1000000;
// A frame is decoded from one buffer whose size the decoder takes as i32.
constexpr std::uint64_t kMaxFrameBytes = 0x7FFFFFFF;
constexpr int kPipeFrameTimeoutMs = 120000;
// The moov atom is read whole into memory for the white balance, so its size is limited to 16 MiB.
constexpr std::uint64_t kMaxMoovBytes = 16777216;

// ---- Track tables -----------------------------------------------------------

// A frame entry that the file holds whole and the decoder can take.
bool frame_in_file(std::uint64_t off, std::uint64_t size, std::uint64_t file_size) {
    // The offset is checked before the subtraction, which would otherwise wrap. In a file of 100
    // bytes, a frame at 90 may have 10 bytes but not 11.
    return size > 0 && size <= kMaxFrameBytes && off <= file_size && size <= file_size - off;
}

// Frames per second from the media header's time scale and the duration of
// the samples: the duration that most samples have (a last frame of another
// length does not change the rate).
double track_fps(const ByteSource &src, const QtAtom &mdia, const QtAtom &stbl) {
    QtAtom mdhd, stts;
    if (!qt_find_child(src, mdia, fourcc("mdhd"), &mdhd)) return 0;
    std::uint8_t h[24];
    if (mdhd.payload_size() < 24 || !src.read_at(mdhd.payload(), h, 24)) return 0;
    // Version 1 of the header has 64-bit creation and modification times, which move the time
    // scale from byte 12 to byte 20.
    const std::uint32_t timescale = h[0] == 1 ? be_load_u32(h + 20) : be_load_u32(h + 12);
    if (h[0] > 1 || timescale == 0) return 0;
    if (!qt_find_child(src, stbl, fourcc("stts"), &stts) || stts.payload_size() < 8) return 0;
    std::uint8_t c[8];
    if (!src.read_at(stts.payload(), c, 8)) return 0;
    // The stated entry count is cut to what the payload can hold, so a damaged count cannot lead
    // the loop into the next atom.
    const std::uint64_t entries =
        std::min<std::uint64_t>(be_load_u32(c + 4), (stts.payload_size() - 8) / 8);
    std::uint32_t best_count = 0, best_delta = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        std::uint8_t e[8];
        if (!src.read_at(stts.payload() + 8 + 8 * i, e, 8)) break;
        const std::uint32_t count = be_load_u32(e), delta = be_load_u32(e + 4);
        // Skipping a zero duration keeps the division below defined. Runs are compared singly and
        // the earlier wins a tie: a time scale of 24000 and a longest run of duration 1001 give
        // about 23.976.
        if (delta != 0 && count > best_count) {
            best_count = count;
            best_delta = delta;
        }
    }
    return best_delta ? static_cast<double>(timescale) / best_delta : 0;
}

// Reads count entries of entry_size bytes that follow an 8-byte
// version/count prefix of a table atom; false when they do not fit.
bool read_table(const InputFile &f, const QtAtom &a, std::uint64_t skip, std::uint64_t count,
                std::uint64_t entry_size, std::vector<std::uint8_t> *out) {
    // Dividing the room by the entry size avoids the overflow that count times entry_size could
    // have. Since the product is then known to fit the payload, a damaged count is refused before
    // the table is read.
    if (a.payload_size() < skip || (a.payload_size() - skip) / entry_size < count) return false;
    return f.read_vec(a.payload() + skip, count * entry_size, out);
}

// Why the sample description's frame size cannot be the clip's, or empty:
// each frame's header gives its size too, and the decoder lays its tiles out
// by the description's. The description stands when one of the first frames
// in the file agrees with it (a damaged frame alone is replaced when read),
// or when none has a header to compare.
std::string frame_header_disagreement(const MovReader &r, const InputFile &f) {
    constexpr int kLooked = 3;
    int looked = 0;
    std::uint32_t said_w = 0, said_h = 0;
    for (std::size_t i = 0; i < r.offsets.size() && looked < kLooked; ++i) {
        std::uint8_t h[kProresRawHeightOffset + 2];
        // Frames that are too short, lie outside the file or lack the "prrf" mark are passed over
        // without counting towards the three looked at.
        if (r.sizes[i] < std::uint32_t{kProresRawMinFrameSize} ||
            !frame_in_file(r.offsets[i], r.sizes[i], f.size()) ||
            !f.read_at(r.offsets[i], h, sizeof h) || std::memcmp(h + 4, "prrf", 4) != 0)
            continue;
        ++looked;
        const std::uint32_t w = be_load_u16(h + kProresRawWidthOffset);
        const std::uint32_t ht = be_load_u16(h + kProresRawHeightOffset);
        if (w == r.width && ht == r.height) return {};
        // The first header's size is kept for the message, in case no later one agrees with the
        // description.
        if (looked == 1) {
            said_w = w;
            said_h = ht;
        }
    }
    if (looked == 0) return {};
    return "its sample description says " + std::to_string(r.width) + "x" +
           std::to_string(r.height) + " and its frames' headers " + std::to_string(said_w) + "x" +
           std::to_string(said_h) + ": the size is damaged";
}

// Indexes the frames of the video track. On failure returns the reason, and
// sets *damaged when the movie is indexed but its frames cannot be what it
// says (no outside tool would read it better).
std::string index_native(MovReader *r, const InputFile &f, bool *damaged) {
    // Works in an order the tables need: the frame size first, then sample sizes, then chunk
    // offsets, because a sample's offset is its chunk's offset plus the sizes of the samples
    // before it in that chunk. An empty string means success. On failure the reader may be left
    // partly filled, and mov_reader_open resets it.
    QtAtom mdia, stbl, a;
    if (!mov_video_track_tables(f, &mdia, &stbl)) return "no video track with sample tables";

    std::uint8_t h[36];
    // The payload starts with 8 bytes of version and entry count. The 36 bytes after them reach to
    // the end of the width and height fields, at 32 and 34 in the first description.
    if (!qt_find_child(f, stbl, fourcc("stsd"), &a) || a.payload_size() < 8 + 36 ||
        !f.read_at(a.payload() + 8, h, 36))
        return "no sample description";
    r->width = be_load_u16(h + 32);
    r->height = be_load_u16(h + 34);
    if (r->width < 1 || r->height < 1) return "no frame size in the sample description";

    // Sample sizes.
    if (!qt_find_child(f, stbl, fourcc("stsz"), &a) || a.payload_size() < 12 ||
        !f.read_at(a.payload(), h, 12))
        return "no sample sizes";
    const std::uint32_t common = be_load_u32(h + 4);
    const std::uint32_t count = be_load_u32(h + 8);
    // The limit comes before the assign below, so a damaged count cannot ask for a huge table.
    if (count == 0 || count > kMaxFrames) return "sample count out of range";
    std::vector<std::uint8_t> tab;
    // A common size other than zero applies to every sample and no table follows; zero means that
    // each sample has its own entry after the 12 bytes read above.
    r->sizes.assign(count, common);
    if (common == 0) {
        if (!read_table(f, a, 12, count, 4, &tab)) return "sample sizes cut short";
        for (std::uint32_t i = 0; i < count; ++i) r->sizes[i] = be_load_u32(&tab[4 * i]);
    }

    // Chunk offsets.
    bool wide = true;
    // The 64-bit offsets are preferred; the 32-bit table is looked for only when they are absent.
    if (!qt_find_child(f, stbl, fourcc("co64"), &a)) {
        wide = false;
        if (!qt_find_child(f, stbl, fourcc("stco"), &a)) return "no chunk offsets";
    }
    if (a.payload_size() < 8 || !f.read_at(a.payload(), h, 8)) return "no chunk offsets";
    const std::uint64_t entry = wide ? 8 : 4;
    const std::uint64_t chunks = be_load_u32(h + 4);
    // Must come before chunk_off is allocated: it proves that the stated number of chunks fits the
    // atom, which bounds the allocation.
    if (!read_table(f, a, 8, chunks, entry, &tab)) return "chunk offsets cut short";
    std::vector<std::uint64_t> chunk_off(chunks);
    for (std::uint64_t i = 0; i < chunks; ++i)
        chunk_off[i] = wide ? be_load_u64(&tab[8 * i]) : be_load_u32(&tab[4 * i]);

    // Samples per chunk: each entry holds from its first chunk (1-based) on.
    std::vector<MovChunkRun> runs;
    // A missing table is no failure here: the run list then goes to mov_place_samples empty.
    if (qt_find_child(f, stbl, fourcc("stsc"), &a) && mov_read_chunk_runs(f, a, &runs) != 0)
        return "sample-to-chunk cut short";
    r->offsets.assign(count, 0);
    const std::uint32_t placed = mov_place_samples(chunk_off.data(), chunks, runs, r->sizes.data(),
                                                   count, r->offsets.data());
    // A sample without a chunk would keep the offset 0 set above and be read from the start of the
    // file.
    if (placed < count) return "chunks hold fewer samples than the sample count";

    // Every indexed frame keeps its place, so the clip keeps its length and
    // timing: one whose entry does not fit the file (a recording cut short, a
    // damaged size) is passed over when it is read, and the frames after it
    // are read as usual.
    std::uint64_t largest = 0;
    // Only frames that lie whole in the file count towards the largest, so a damaged size cannot
    // blow up the frame buffer.
    for (std::uint32_t i = 0; i < count; ++i)
        if (frame_in_file(r->offsets[i], r->sizes[i], f.size()))
            largest = std::max<std::uint64_t>(largest, r->sizes[i]);
    if (largest == 0) return "no frame lies in the file";
    // Compares the size in the description with the bytes that the largest frame really has.
    // Setting *damaged here keeps mov_reader_open from trying ffmpeg.
    if (std::string why = frame_size_claim_refusal(
            r->width, r->height, largest, prores_raw_least_frame_bytes(r->width, r->height));
        !why.empty()) {
        *damaged = true;
        return why;
    }
    if (std::string why = frame_header_disagreement(*r, f); !why.empty()) {
        *damaged = true;
        return why;
    }
    r->frame_count = count;
    // The cast loses nothing, since frame_in_file has limited each counted size to kMaxFrameBytes.
    r->frame_buffer_size = static_cast<std::uint32_t>(largest);
    r->fps = track_fps(f, mdia, stbl);
    return {};
}

// ---- Outside tools ----------------------------------------------------------

// Reads a raw frame of n bytes from ffmpeg: 0 read, 1 the stream has ended
// before it, -1 failure (reported).
int read_pipe_frame(MovReader *r, std::uint8_t *dst, std::size_t n) {
    const std::size_t got = r->pipe->read(dst, n, kPipeFrameTimeoutMs);
    if (got == n) return 0;
    // The timeout is tested before the empty read, because a stalled ffmpeg that sent no bytes
    // would otherwise pass for the end of the stream.
    if (r->pipe->timed_out()) {
        CG_LOG_ERROR("mov_reader: ffmpeg gave no frame within %d s at frame %u",
                     kPipeFrameTimeoutMs / 1000, r->next_frame);
        return PRORES_RAW_ERR;
    }
    if (got == 0) return 1;
    CG_LOG_ERROR("mov_reader: short read at frame %u (got %zu of %zu bytes)", r->next_frame, got,
                 n);
    return PRORES_RAW_ERR;
}

// Sets up the ffmpeg pipe and reads the first frame. On failure a started child may remain in
// r->pipe; the caller's mov_reader_close ends it.
std::int32_t open_fallback(MovReader *r) {
    CG_LOG_WARNING("mov_reader: native open failed, falling back to FFmpeg");
    const char *path = r->path.c_str();
    std::uint32_t w = 0, h = 0;
    // Each sample takes two bytes, so 4096x2160 needs 17694720. The product is formed in 64 bits,
    // since two sides of 65535 would overflow 32, and passing this test is what lets the 32-bit
    // product below hold.
    if (ffprobe_dimensions(path, &w, &h) != 0 || w < 1 || h < 1 || w > 65535 || h > 65535 ||
        std::uint64_t{w} * h * 2 > kMaxFrameBytes) {
        CG_LOG_ERROR("mov_reader: failed to probe dimensions from %s", path);
        return PRORES_RAW_ERR;
    }
    const std::int32_t count = ffprobe_frame_count(path);
    if (count < 1) {
        CG_LOG_ERROR("mov_reader: failed to probe frame count from %s", path);
        return PRORES_RAW_ERR;
    }
    r->width = w;
    r->height = h;
    r->frame_count = static_cast<std::uint32_t>(count);
    CG_LOG_INFO("mov_reader: %s — %ux%u, %d frames (FFmpeg pipe)", path, w, h, count);

    auto child = std::make_unique<ChildProcess>();
    // The pixel format fixes what the rest relies on: one 16-bit little-endian sample per pixel,
    // without padding or headers, so frames follow each other every w * h * 2 bytes. -nostdin
    // keeps ffmpeg from reading the application's input.
    if (!child->start({tool_path_ffmpeg(), "-nostdin", "-v", "error", "-i", absolute_path(path),
                       "-f", "rawvideo", "-pix_fmt", "bayer_rggb16le", "-"})) {
        CG_LOG_ERROR("mov_reader: failed to open ffmpeg pipe");
        return PRORES_RAW_ERR;
    }
    r->pipe = std::move(child);
    r->frame_buffer_size = w * h * 2;
    r->frame_buffer.assign(r->frame_buffer_size, 0);
    // ffmpeg may not decode this codec at all; find out now rather than hand
    // out a clip without frames.
    const int rc = read_pipe_frame(r, r->frame_buffer.data(), r->frame_buffer_size);
    if (rc != 0) {
        if (rc == 1) CG_LOG_ERROR("mov_reader: ffmpeg decoded no frames from %s", path);
        return PRORES_RAW_ERR;
    }
    // The frame just read stays in the buffer, and the first mov_reader_read_frame hands it out
    // instead of reading on; without this flag the clip would lose its first frame.
    r->frame_pending = true;
    return 0;
}

// fps from the container even when the sample tables cannot be indexed.
double movie_fps(const char *path) {
    // Opens the file on its own because a reader on the pipe holds none. It gives 0 when the track
    // or its timing cannot be read.
    InputFile f;
    QtAtom mdia, stbl;
    if (!f.open(path) || !mov_video_track_tables(f, &mdia, &stbl)) return 0;
    return track_fps(f, mdia, stbl);
}

}  // namespace

std::int32_t mov_reader_open(MovReader *reader, const char *path) {
    // The reader must already be constructed, since closing looks at its members. Closing first
    // also ends a child process left by an earlier open.
    mov_reader_close(reader);
    *reader = MovReader{};
    if (!path) return PRORES_RAW_ERR;
    reader->path = path;

    auto file = std::make_unique<InputFile>();
    std::string why = "cannot open the file";
    bool damaged = false;
    if (file->open(path)) why = index_native(reader, *file, &damaged);
    if (why.empty()) {
        // One buffer of the largest frame's size serves all reads, so reading a frame allocates
        // nothing here.
        reader->frame_buffer.assign(reader->frame_buffer_size, 0);
        reader->file = std::move(file);
        CG_LOG_INFO("mov_reader: native open %s — %ux%u, %u frames (max frame %u bytes)", path,
                    reader->width, reader->height, reader->frame_count, reader->frame_buffer_size);
        mov_warn_cut_short("mov_reader", path, reader->offsets.data(), reader->sizes.data(),
                           reader->frame_count, reader->file->size());
        return 0;
    }
    // The reset after this message drops whatever index_native had filled in, so that the fallback
    // does not start with half an index.
    CG_LOG_ERROR("mov_reader: cannot index %s: %s", path, why.c_str());
    *reader = MovReader{};
    reader->path = path;
    // For a damaged movie the fallback is not even started, as the test stops at the first
    // condition.
    if (damaged || open_fallback(reader) != 0) {
        mov_reader_close(reader);
        return PRORES_RAW_ERR;
    }
    // Has to follow the reset, which cleared the rate; open_fallback does not set one. An unknown
    // rate of 0 does not fail the open.
    reader->fps = movie_fps(path);
    return 0;
}

// Reads the frame at next_frame into out, which must have room for width * height samples. Success
// and FRAME_SOURCE_BAD_FRAME both move on by one frame, so a caller can continue after a bad one;
// PRORES_RAW_ERR leaves the position where it was.
std::int32_t mov_reader_read_frame(MovReader *r, std::uint16_t *out) {
    if (!r || !out) return PRORES_RAW_ERR;
    const std::size_t samples = std::size_t{r->width} * r->height;
    if (r->file) {
        if (r->next_frame >= r->frame_count) return PRORES_RAW_ERR;
        // Already found damaged in this run, and said so.
        if (bad_frame_known(r->path, r->next_frame)) {
            ++r->next_frame;
            return FRAME_SOURCE_BAD_FRAME;
        }
        const std::uint64_t off = r->offsets[r->next_frame];
        const std::uint32_t size = r->sizes[r->next_frame];
        // The size check protects the buffer: an entry that did not fit the file was left out of
        // the largest size and may exceed it.
        if (size == 0 || size > r->frame_buffer_size ||
            !r->file->read_at(off, r->frame_buffer.data(), size)) {
            // Works out how much the file really holds there, for the message: a frame of 300
            // bytes at 900 in a file of 1000 logs "got 100 of 300". An offset past the end gives 0
            // instead of wrapping.
            const std::uint64_t avail = off < r->file->size() ? r->file->size() - off : 0;
            CG_LOG_ERROR("mov_reader: native short read at frame %u (got %zu of %u)", r->next_frame,
                         static_cast<std::size_t>(std::min<std::uint64_t>(avail, size)), size);
            // Noted before the position moves on, so the record names the frame that failed and a
            // later read of it is skipped without another message.
            bad_frame_note(r->path, r->next_frame);
            ++r->next_frame;
            return FRAME_SOURCE_BAD_FRAME;
        }
        if (prores_raw_decode_frame(r->frame_buffer.data(), static_cast<std::int32_t>(size), out,
                                    static_cast<std::int32_t>(r->width),
                                    static_cast<std::int32_t>(r->height)) != 0) {
            CG_LOG_ERROR("mov_reader: native decode failed at frame %u", r->next_frame);
            bad_frame_note(r->path, r->next_frame);
            ++r->next_frame;
            return FRAME_SOURCE_BAD_FRAME;
        }
    } else if (r->pipe) {
        if (!r->frame_pending) {
            // The end of the stream is an error here too, and this is how a read past the last
            // frame ends on the pipe, where frame_count is not checked.
            if (read_pipe_frame(r, r->frame_buffer.data(), samples * 2) != 0) return PRORES_RAW_ERR;
        }
        r->frame_pending = false;
        // The bytes are put together as little-endian, as asked of ffmpeg, so the result does not
        // depend on the machine's byte order.
        for (std::size_t i = 0; i < samples; ++i) out[i] = le_load_u16(&r->frame_buffer[2 * i]);
    } else {
        return PRORES_RAW_ERR;
    }
    ++r->next_frame;
    return 0;
}

// Only sets the position and reads nothing, so seeking to a damaged frame succeeds and the next
// read reports it. The position just after the last frame is refused.
std::int32_t mov_reader_seek(MovReader *r, std::uint32_t n) {
    // ffmpeg's pipe delivers frames in order only.
    if (!r || !r->file || n >= r->frame_count) return PRORES_RAW_ERR;
    r->next_frame = n;
    return 0;
}

// May be called on null and more than once. Path, dimensions and frame count keep their values,
// but reads and seeks fail afterwards because neither file nor pipe is set.
void mov_reader_close(MovReader *r) {
    if (!r) return;
    if (r->pipe) {
        // ffmpeg may still be writing frames nobody reads.
        r->pipe->kill();
        // Comes after the kill, because a child blocked on writing to a full pipe might never end
        // by itself.
        r->pipe->wait();
        r->pipe.reset();
    }
    r->file.reset();
    r->sizes = {};
    r->offsets = {};
    r->frame_buffer = {};
    r->frame_buffer_size = 0;
    r->frame_pending = false;
}

// ---- Frame source -----------------------------------------------------------

namespace {

// A ProRes RAW output keeps the movie's metadata and its first frame's header.
void mov_source_meta(const MovReader &r, SourceMeta *m) {
    // An indexed reader goes straight to its first frame's offset; on the pipe there are no
    // offsets, so the header is looked up again from the path. Failure only warns and the source
    // still opens.
    m->movie_metadata = true;
    const std::int32_t rc =
        r.file && !r.offsets.empty()
            ? prores_raw_header_from_frame(*r.file, r.offsets[0], &m->prores_raw_header)
            : prores_raw_header_from_mov(r.path.c_str(), &m->prores_raw_header);
    if (rc != 0)
        CG_LOG_WARNING(
            "mov_reader: the first frame's header of %s cannot be read; output frames "
            "start from the built-in one",
            r.path.c_str());
}

}  // namespace

// Hands the reader's functions to the generic ReaderSource as template arguments, so their
// signatures must keep to what InPlaceReader expects.
std::int32_t frame_source_open_mov(FrameSource *src, const char *path) {
    using Source = ReaderSource<InPlaceReader<MovReader, mov_reader_open, mov_reader_read_frame,
                                              mov_reader_close, mov_reader_seek, mov_source_meta>>;
    return Source::open(src, path);
}

// ---- White balance ----------------------------------------------------------

std::int32_t mov_reader_wb_gains(const char *path, float *r_over_g, float *b_over_g) {
    *r_over_g = 1.0f;
    *b_over_g = 1.0f;
    // Both gains were set to 1 above and are not written again before the table has been read, so
    // every error return leaves them neutral. The search goes from moov to meta, finds the key's
    // number in keys, then the item of that number in ilst.
    InputFile f;
    if (!path || !f.open(path)) return PRORES_RAW_ERR;
    QtAtom moov;
    if (!qt_find(f, 0, f.size(), fourcc("moov"), &moov) || moov.overrun || moov.size < 16 ||
        moov.size > kMaxMoovBytes)
        return PRORES_RAW_ERR;
    std::vector<std::uint8_t> buf;
    // The atom is read with its header, so from here on positions count from the start of moov and
    // index buf directly.
    if (!f.read_vec(moov.start, moov.size, &buf)) return PRORES_RAW_ERR;
    f.close();

    const MemorySource mem(buf.data(), buf.size());
    // Describes the buffer as a moov atom starting at 0, so the child searches work as they do on
    // a file.
    const QtAtom whole{fourcc("moov"), 0, moov.header_size, buf.size(), false};
    QtAtom meta;
    // The metadata may sit directly in moov or inside its udta; the direct place is tried first.
    if (!qt_find_child(mem, whole, fourcc("meta"), &meta) &&
        !qt_find_path_in(mem, whole, {fourcc("udta"), fourcc("meta")}, &meta))
        return PRORES_RAW_ERR;
    if (meta.size < 16) return PRORES_RAW_ERR;
    // QuickTime's meta holds its children directly; the ISO form puts a
    // version/flags word first.
    const std::uint32_t first_type = be_load_u32(&buf[meta.start + 12]);
    const std::uint64_t children =
        meta.start + (first_type == fourcc("hdlr") || first_type == fourcc("keys") ? 8 : 12);
    QtAtom keys, ilst;
    if (!qt_find(mem, children, meta.end(), fourcc("keys"), &keys) ||
        !qt_find(mem, children, meta.end(), fourcc("ilst"), &ilst))
        return PRORES_RAW_ERR;
    // 24 bytes are the header, the version word, the count and the size and namespace of one
    // entry, so the count read below lies inside the atom.
    if (keys.size < 24 || keys.overrun) return PRORES_RAW_ERR;
    const std::uint32_t key_count = be_load_u32(&buf[keys.start + 12]);
    if (key_count == 0) return PRORES_RAW_ERR;

    static constexpr std::string_view kWbKey =
        "com.apple.proresraw.whitebalance.bycct.whitebalancefactors";
    // Keys are numbered from 1, and ilst items carry that number as their type, which leaves 0 to
    // mean not found.
    std::uint32_t key_index = 0;
    std::uint64_t pos = keys.start + 16;
    // Bounded by the atom's end as well as by the stated count, which may be damaged.
    for (std::uint32_t i = 1; i <= key_count && pos + 8 <= keys.end(); ++i) {
        const std::uint32_t size = be_load_u32(&buf[pos]);
        // A size below the entry's own 8-byte prefix cannot be stepped over; zero would repeat the
        // same entry.
        if (size < 8) break;
        if (size == 8 + kWbKey.size() && pos + size <= keys.end() &&
            std::string_view(reinterpret_cast<const char *>(&buf[pos + 8]), kWbKey.size()) ==
                kWbKey) {
            key_index = i;
            break;
        }
        pos += size;
    }
    if (key_index == 0) return PRORES_RAW_ERR;

    if (ilst.size < 16 || ilst.overrun) return PRORES_RAW_ERR;
    // Zero can mean not found because position 0 of the buffer is the moov header.
    std::uint64_t item = 0;
    for (pos = ilst.start + 8; pos + 8 <= ilst.end();) {
        const std::uint32_t size = be_load_u32(&buf[pos]);
        // Stops at an item that is too small or runs past the list, so the loop always moves
        // forward and a found item lies whole inside ilst.
        if (size < 8 || size > ilst.end() - pos) return PRORES_RAW_ERR;
        // The item's header and the data atom's header take 24 bytes, so 25 is the least size with
        // any value in it.
        if (size >= 25 && be_load_u32(&buf[pos + 4]) == key_index) {
            item = pos;
            break;
        }
        pos += size;
    }
    if (item == 0) return PRORES_RAW_ERR;
    const std::uint64_t item_end = item + be_load_u32(&buf[item]);
    // The value starts at 24 with the entry count and the entries follow from 28, 12 bytes each.
    // At least 40 bytes therefore guarantee one whole entry, which the front() and back() calls
    // below need.
    if (item_end - item < 40) return PRORES_RAW_ERR;
    const std::uint32_t n = be_load_u16(&buf[item + 24]);
    if (n < 1 || n > 32) return PRORES_RAW_ERR;
    struct Entry {
        std::uint32_t kelvin;
        float r, b;
    };
    std::vector<Entry> entries;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t at = item + 28 + 12 * std::uint64_t{i};
        // A list cut short keeps its whole entries: with a count of 3 and an item of 52 bytes, the
        // entries at 28 and 40 are read and the third is left out.
        if (at + 12 > item_end) break;
        Entry e;
        e.kelvin = be_load_u32(&buf[at]);
        const std::uint32_t rb = be_load_u32(&buf[at + 4]), bb = be_load_u32(&buf[at + 8]);
        // The file stores the gains as the bits of 32-bit floats; copying the loaded integer keeps
        // the bits, where a cast would convert the number.
        std::memcpy(&e.r, &rb, 4);
        std::memcpy(&e.b, &bb, 4);
        entries.push_back(e);
    }
    constexpr std::uint32_t kTarget = 5000;
    // Outside the range of the table the nearest end entry is used as it stands, without
    // extrapolation.
    if (entries.front().kelvin >= kTarget) {
        *r_over_g = entries.front().r;
        *b_over_g = entries.front().b;
    } else if (entries.back().kelvin <= kTarget) {
        *r_over_g = entries.back().r;
        *b_over_g = entries.back().b;
    } else {
        // Here the first entry is below the target and the last above it, so some neighbouring
        // pair must enclose it and the gains get set.
        for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
            const Entry &a = entries[i], &b = entries[i + 1];
            if (a.kelvin <= kTarget && b.kelvin >= kTarget) {
                // Two entries both at 5000 would divide by zero, so the first is taken. Otherwise
                // entries at 4000 and 6000 give t = 0.5, and gains of 1.5 and 2.0 give 1.75.
                const float t = b.kelvin == a.kelvin ? 0.0f
                                                     : static_cast<float>(kTarget - a.kelvin) /
                                                           static_cast<float>(b.kelvin - a.kelvin);
                *r_over_g = a.r + t * (b.r - a.r);
                *b_over_g = a.b + t * (b.b - a.b);
                break;
            }
        }
    }
    CG_LOG_INFO("mov_reader: WB gains at %uK — R/G=%.3f, B/G=%.3f", kTarget,
                static_cast<double>(*r_over_g), static_cast<double>(*b_over_g));
    return 0;
}

// ---- Atom search ------------------------------------------------------------

namespace {

// A stdio stream as a ByteSource, for callers that hold a FILE.
class StdioSource final : public ByteSource {
  public:
    // Borrows the stream and does not close it. The size is taken once; if it cannot be found it
    // stays 0, and reads of any bytes then fail.
    explicit StdioSource(std::FILE *f) : f_(f) {
        struct stat st;
        if (fstat(fileno(f), &st) == 0 && st.st_size > 0)
            size_ = static_cast<std::uint64_t>(st.st_size);
    }
    std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t off, void *dst, std::size_t n) const override {
        if (off > size_ || n > size_ - off) return false;
        // Moves the stream's position and does not restore it, so a caller must seek again before
        // its own next read.
        return fseeko(f_, static_cast<off_t>(off), SEEK_SET) == 0 && std::fread(dst, 1, n, f_) == n;
    }

  private:
    std::FILE *f_;
    std::uint64_t size_ = 0;
};

// The first atom of the type that lies wholly inside [start, end).
bool find_whole(const ByteSource &src, std::uint64_t start, std::uint64_t end, std::uint32_t type,
                QtAtom *out) {
    QtAtomIter it(src, start, end);
    QtAtom a;
    while (it.next(&a)) {
        // An atom that runs past the end stops the search whatever its type, as its size gives no
        // usable place for a next one.
        if (a.overrun) return false;
        if (a.type == type) {
            *out = a;
            return true;
        }
    }
    return false;
}

}  // namespace

// Returns the position of the atom's header, not of its payload, or -1. Only siblings in the range
// are looked at, not their children.
std::int64_t mov_find_atom(std::FILE *file, std::int64_t start, std::int64_t end,
                           std::uint32_t type) {
    if (!file || start < 0 || end < start) return -1;
    const StdioSource src(file);
    QtAtom a;
    if (!find_whole(src, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end), type,
                    &a))
        return -1;
    return static_cast<std::int64_t>(a.start);
}

const std::uint8_t *mov_find_atom_in_buffer(const std::uint8_t *data, std::uint64_t length,
                                            std::uint32_t type) {
    if (!data) return nullptr;
    const MemorySource src(data, static_cast<std::size_t>(length));
    QtAtom a;
    // The result points into the caller's buffer, at the atom's header, and is valid only as long
    // as that buffer.
    return find_whole(src, 0, length, type, &a) ? data + a.start : nullptr;
}
