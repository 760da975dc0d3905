/*
 * Builds a QuickTime movie in three stages: the file type and an open-ended media data header at
 * open, frames appended one after another, and the movie atom at close. The writer object carries
 * the state between the calls: each stored frame adds its size and offset to two parallel lists,
 * which the close turns into the track's sample tables. Copied metadata and a timecode track wait
 * in the same object until then. Open resets the whole object, so both must be supplied after it
 * and before the close. The close resets it again, whatever the outcome.
 */
#include "core/formats/prores_raw/mov_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/formats/io/byte_io.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/qt_atoms.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "core/formats/quicktime/movie_atom.h"

namespace {

constexpr std::uint64_t kMaxCopiedAtom = 16u << 20;

// The ProRes RAW HQ sample entry with its field and pixel-aspect atoms.
std::vector<std::uint8_t> sample_entry(std::uint32_t width, std::uint32_t height) {
    // Atoms nest by the order of the calls: "fiel" and "pasp" are begun and ended before the entry
    // itself ends, which makes them its children. They declare one field per frame (progressive)
    // and square 1:1 pixels.
    std::vector<std::uint8_t> out;
    ByteWriter w(out);
    const std::size_t entry =
        qt_begin_video_sample_entry(w, "aprh", "appl", 0x3FF, width, height, "Apple ProRes RAW HQ");
    const std::size_t fiel = w.begin_atom("fiel");
    w.u8(1);
    w.u8(0);
    w.end_atom(fiel);
    const std::size_t pasp = w.begin_atom("pasp");
    w.be32(1);
    w.be32(1);
    w.end_atom(pasp);
    w.end_atom(entry);
    return out;
}

// Reads the frame lists as they stand, so it must run after the last change to them. The trailer
// is the meta atom followed by the udta atom; one that was not copied is empty and adds nothing.
std::vector<std::uint8_t> build_moov(const MovWriter &m) {
    QtVideoTrack t = qt_video_track(m.width, m.height, m.timescale, m.frame_duration);
    t.volume = 0x0100;
    t.media_handler = qt_handler_atom("mhlr", "vide");
    t.data_handler = qt_handler_atom("dhlr", "alis");
    t.sample_entry = sample_entry(m.width, m.height);
    t.trailer = m.meta;
    t.trailer.insert(t.trailer.end(), m.udta.begin(), m.udta.end());
    return qt_movie_atom(t, m.sizes, m.offsets, m.has_time_code ? &m.time_code : nullptr);
}

}  // namespace

void mov_writer_time_base(double fps, std::uint32_t *timescale, std::uint32_t *frame_duration) {
    // Written as a negated comparison so that NaN, for which every comparison is false, also takes
    // the default. The upper limit keeps fps * 1000 at 100,000,000 or less, well inside 32 bits.
    if (!(fps > 0) || !std::isfinite(fps) || fps > 100000) {
        *timescale = 90000;
        *frame_duration = 3003;
        return;
    }
    // 24000/1001, 30000/1001, 60000/1001 and their kin, within what a
    // float-stored rate keeps.
    const double k = std::round(fps * 1.001);
    // For 23.976, k is 24 and 24 / 1.001 is 23.97602, so the result is 24000 / 1001. The last test
    // keeps whole rates whole: 1.0 also lies within 0.002 of 1 / 1.001, yet must become 1000 /
    // 1000.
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
    if (!path) return PRORES_RAW_ERR;
    if (!prores_raw_size_supported(width, height, "mov_writer: ")) return PRORES_RAW_ERR;
    writer->width = width;
    writer->height = height;
    mov_writer_time_base(fps, &writer->timescale, &writer->frame_duration);
    auto file = std::make_unique<OutputFile>();
    if (!file->open(path)) {
        CG_LOG_ERROR("mov_writer: failed to open %s", path);
        return PRORES_RAW_ERR;
    }
    std::vector<std::uint8_t> head;
    ByteWriter w(head);
    const std::size_t ftyp = w.begin_atom("ftyp");
    w.tag("qt  ");
    w.be32(0x20110700);
    w.tag("qt  ");
    w.tag("pana");
    w.end_atom(ftyp);
    // The head goes to the start of the file, so its length so far is the file offset of the media
    // data atom. The close measures the atom from here and finds the size field 8 bytes further
    // on, past the 32-bit size and the tag.
    writer->mdat_start = static_cast<std::int64_t>(head.size());
    // The 64-bit size form, so that a movie may pass 4 GiB; the size is
    // patched at close.
    w.be32(1);
    w.tag("mdat");
    w.be64(0);
    if (!file->write(head)) {
        CG_LOG_ERROR("mov_writer: failed to write %s: %s", path, std::strerror(errno));
        file->close();
        return PRORES_RAW_ERR;
    }
    // Handed over only once the header is on disk. After a failed open the pointer stays null, and
    // that is what makes the write and close calls refuse.
    writer->file = std::move(file);
    return 0;
}

std::int32_t mov_writer_write_frame(MovWriter *writer, const std::uint8_t *frame,
                                    std::uint32_t size) {
    if (!writer || !writer->file || !frame) return PRORES_RAW_ERR;
    if (writer->frame_count >= kMovWriterMaxFrames) {
        CG_LOG_ERROR("mov_writer: exceeded max frames (%d)", kMovWriterMaxFrames);
        return PRORES_RAW_ERR;
    }
    // Serves twice: as the frame's offset in the sample table and as the place to return to if the
    // write fails.
    const std::uint64_t at = writer->file->tell();
    try {
        // Room for the entries first, so that a frame on disk always has them.
        if (writer->sizes.size() == writer->sizes.capacity()) {
            writer->sizes.reserve(std::max<std::size_t>(1024, 2 * writer->sizes.size()));
            writer->offsets.reserve(writer->sizes.capacity());
        }
    } catch (const std::bad_alloc &) {
        CG_LOG_ERROR("mov_writer: allocation failed");
        return PRORES_RAW_ERR;
    }
    // Cleared first, so that a failure that sets no error code is not reported with a stale one.
    errno = 0;
    if (!writer->file->write(frame, size)) {
        const int err = errno;
        CG_LOG_ERROR("mov_writer: short write at frame %u (wrote %zu of %u bytes, errno=%d: %s)",
                     writer->frame_count, writer->file->last_written(), size, err,
                     err ? std::strerror(err) : "file already failed");
        // Drop the partial frame so the movie can still be finished after it.
        writer->file->rewind_to(at);
        return PRORES_RAW_ERR;
    }
    // The entries are added only after the whole frame is written, which keeps both lists and
    // frame_count in step with the frames in the file.
    writer->sizes.push_back(size);
    writer->offsets.push_back(at);
    ++writer->frame_count;
    return 0;
}

// Fails only when the source cannot be opened or has no movie atom. A movie atom without meta or
// udta still gives 0, and the writer's copies stay as they were.
std::int32_t mov_writer_copy_metadata(MovWriter *writer, const char *source_path) {
    if (!writer || !source_path) return PRORES_RAW_ERR;
    InputFile src;
    if (!src.open(source_path)) {
        CG_LOG_ERROR("mov_writer_copy_metadata: cannot open %s", source_path);
        return PRORES_RAW_ERR;
    }
    QtAtom moov;
    if (!qt_find(src, 0, src.size(), fourcc("moov"), &moov)) {
        CG_LOG_ERROR("mov_writer_copy_metadata: no moov atom found");
        return PRORES_RAW_ERR;
    }
    bool have_meta = false, have_udta = false;
    QtAtomIter it(src, moov);
    QtAtom a;
    // Ends at the first child that overruns, since the position of a sibling after it could not be
    // relied on.
    while (it.next(&a) && !a.overrun) {
        const bool is_meta = a.type == fourcc("meta") && !have_meta;
        const bool is_udta = a.type == fourcc("udta") && !have_udta;
        if (!is_meta && !is_udta) continue;
        (is_meta ? have_meta : have_udta) = true;
        std::vector<std::uint8_t> copy;
        // The atom already counts as found here, so one that is too large or unreadable is left
        // out and a later one of the same type is not tried instead.
        if (a.size > kMaxCopiedAtom || !src.read_vec(a.start, a.size, &copy)) continue;
        CG_LOG_SUCCESS("mov_writer: copied %s atom (%llu bytes)", is_meta ? "meta" : "udta",
                       static_cast<unsigned long long>(copy.size()));
        (is_meta ? writer->meta : writer->udta) = std::move(copy);
    }
    return 0;
}

void mov_writer_set_time_code(MovWriter *writer, const QtTimecodeTrack &track) {
    writer->has_time_code = true;
    writer->time_code = track;
}

std::int32_t mov_writer_close(MovWriter *writer) {
    if (!writer || !writer->file) return PRORES_RAW_ERR;
    OutputFile &f = *writer->file;
    std::uint64_t mdat_size = 0;
    const std::size_t written = writer->sizes.size();
    const std::int64_t kept = qt_finish_movie(
        f, writer->sizes, writer->offsets,
        [&] {
            // Taken from the list again rather than from the running count, so the movie atom and
            // the final message agree with the list at this moment.
            writer->frame_count = static_cast<std::uint32_t>(writer->sizes.size());
            // The timecode sample closes the media data.
            if (writer->has_time_code && !qt_write_timecode_sample(f, &writer->time_code))
                return false;
            // Measured after the timecode sample and before the movie atom, so it covers the
            // 16-byte header, the frames and that sample, but nothing that follows the media data.
            mdat_size = f.tell() - static_cast<std::uint64_t>(writer->mdat_start);
            std::uint8_t size64[8];
            be_store_u64(size64, mdat_size);
            return f.write(build_moov(*writer)) &&
                   f.write_at(static_cast<std::uint64_t>(writer->mdat_start) + 8, size64, 8);
        },
        "mov_writer");
    // The close stands first in the condition, so the file is closed even when finishing the movie
    // failed.
    const bool ok = f.close() && kept >= 0;
    // Saved for the messages, because the reset below clears the count and destroys the file that
    // f refers to.
    const std::uint32_t frames = writer->frame_count;
    *writer = MovWriter{};
    // With 100 frames written and 97 kept, the result is PRORES_RAW_ERR_SHORTER. With none of the
    // 100 kept it is PRORES_RAW_ERR, as it is after a failed close. In the next test the cast of
    // kept is reached only when ok holds, so it is not negative there.
    if (ok && kept > 0 && static_cast<std::size_t>(kept) < written) return PRORES_RAW_ERR_SHORTER;
    if (!ok || static_cast<std::size_t>(kept) < written) {
        CG_LOG_ERROR("mov_writer: failed to finish the movie (%u frames): %s", frames,
                     std::strerror(errno));
        return PRORES_RAW_ERR;
    }
    CG_LOG_SUCCESS("mov_writer: wrote %u frames, mdat=%llu bytes", frames,
                   static_cast<unsigned long long>(mdat_size));
    return 0;
}
