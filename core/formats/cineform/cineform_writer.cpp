/*
 * Writes a QuickTime movie in one pass: a fixed head, the encoded samples back to back, and the
 * index at the end. Opening sets up the encoder, a buffer for one sample and the file; each frame
 * is encoded into that buffer, appended, and noted by size and offset. Finishing adds the time
 * code sample, fills in the size of the media data, writes the index from those lists and frees
 * everything. A write error that cannot be undone sets a lasting flag, which makes later frames
 * and the finish fail.
 */
#include "core/formats/cineform/cineform_writer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/formats/cineform/cineform_result.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/quicktime/movie_atom.h"

namespace {

// The head is a 20-byte ftyp and an 8-byte wide atom, so the mdat header sits at 28 and its
// samples start at 36. Both positions must follow the bytes cineform_writer_open writes.
constexpr std::uint64_t kMdatPos = 28;
constexpr std::uint64_t kWidePos = 20;

// Builds the index from the writer's final state, so it must run after the frame lists are settled
// and the time code sample has been written.
std::vector<std::uint8_t> build_moov(const CineformWriter &cw) {
    QtVideoTrack t = qt_video_track(cw.width, cw.height, cw.timescale, cw.frame_duration);
    t.header_flags = 3;  // enabled, in movie
    t.edit_list = false;
    t.media_handler = qt_handler_atom(nullptr, "vide");
    std::memcpy(t.data_reference, "url ", 4);
    ByteWriter w(t.sample_entry);
    w.end_atom(qt_begin_video_sample_entry(w, "CFHD", nullptr, 0, cw.width, cw.height, nullptr));
    return qt_movie_atom(t, cw.sizes, cw.offsets, cw.has_time_code ? &cw.time_code : nullptr);
}

}  // namespace

// Tries the table of usual rates, then a whole rate, then n/1.001, then a small fraction. NaN,
// zero, negative rates and rates from a million up keep the default of 24/1; that limit also keeps
// the products below within 32 bits.
void cineform_writer_rate(double fps, std::uint32_t *timescale, std::uint32_t *frame_duration) {
    std::uint32_t ts = 24, d = 1;
    static constexpr struct {
        double lo, hi;
        std::uint32_t ts, d;
    } kRows[] = {{59.93, 59.95, 60000, 1001}, {49.99, 50.01, 50, 1}, {47.95, 47.97, 48000, 1001},
                 {29.96, 29.98, 30000, 1001}, {24.99, 25.01, 25, 1}, {23.97, 23.98, 24000, 1001},
                 {23.99, 24.01, 24, 1}};
    bool found = false;
    if (std::isfinite(fps) && fps > 0 && fps < 1e6) {
        for (const auto &r : kRows) {
            if (fps > r.lo && fps < r.hi) {
                ts = r.ts;
                d = r.d;
                found = true;
                break;
            }
        }
        if (!found) {
            // Other rates exactly: whole rates, the n/1.001 family, and
            // fractions such as 12.5 = 25/2 with a small denominator.
            const double k = std::round(fps * 1.001);
            // The tolerance is a tenth of the gap between n and n/1.001, which differ by one part
            // in a thousand. 120 thus stays whole, while 119.88 goes to the next branch as
            // 120000/1001.
            if (std::fabs(fps - std::round(fps)) < 1e-4 * fps) {
                ts = static_cast<std::uint32_t>(std::round(fps));
                d = 1;
            } else if (k >= 1 && std::fabs(fps * 1.001 - k) < 1e-4 * fps) {
                ts = static_cast<std::uint32_t>(k) * 1000;
                d = 1001;
            } else {
                // Thousandths stand when no denominator fits. The loop counts upwards, so the
                // smallest fitting one wins: 12.5 stops at 2 with 25/2.
                ts = static_cast<std::uint32_t>(std::round(fps * 1000));
                d = 1000;
                for (std::uint32_t den = 2; den <= 1000; ++den) {
                    const double num = std::round(fps * den);
                    if (std::fabs(fps * den - num) < 1e-9 * fps * den) {
                        ts = static_cast<std::uint32_t>(num);
                        d = den;
                        break;
                    }
                }
            }
            // A rate below 0.0005 rounds to a timescale of 0, which would be no clock at all. It
            // becomes one tick of long duration: 0.0001 fps gives 1/10000.
            if (ts == 0) {
                ts = 1;
                d = static_cast<std::uint32_t>(std::min(std::round(1.0 / fps), 1e6));
            }
        }
    }
    *timescale = ts;
    *frame_duration = d;
}

std::size_t cineform_writer_mdat_header(std::uint64_t end, std::uint8_t header[16],
                                        std::uint64_t *at) {
    const std::uint64_t mdat = end - kMdatPos;
    // The size counts the 8 header bytes: samples ending at 1028 give 1000. Only the four size
    // bytes are replaced, as the tag is already in the file.
    if (mdat <= UINT32_MAX) {
        be_store_u32(header, static_cast<std::uint32_t>(mdat));
        *at = kMdatPos;
        return 4;
    }
    // Past 4 GiB the mdat takes the 64-bit size form, over the wide atom.
    be_store_u32(header, 1);
    std::memcpy(header + 4, "mdat", 4);
    // These 16 bytes cover offsets 20 to 35, exactly the wide atom and the short header, so no
    // sample moves and the recorded offsets stay valid.
    be_store_u64(header + 8, end - kWidePos);
    *at = kWidePos;
    return 16;
}

// The file is created last, after the encoder has accepted the size and the buffer exists, so a
// refusal before that leaves no file behind.
std::int32_t cineform_writer_open(CineformWriter **out, const char *path, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t quality, double fps) {
    if (!out) return CINEFORM_WRITE_ERR;
    *out = nullptr;
    if (!path) return CINEFORM_WRITE_ERR;
    auto *w = new (std::nothrow) CineformWriter();
    if (!w) return CINEFORM_WRITE_ERR_ALLOC;
    w->width = width;
    w->height = height;
    cineform_writer_rate(fps, &w->timescale, &w->frame_duration);
    const CineformEncParams params{width, height, quality};
    std::int32_t rc = cineform_enc_init(&w->encoder, &params);
    if (rc != 0) {
        delete w;
        return rc;
    }
    const std::int64_t cap = cineform_enc_max_sample_size(w->encoder);
    // The encoder takes the buffer size as a signed 32-bit number.
    if (cap > INT32_MAX) {
        cineform_enc_free(w->encoder);
        delete w;
        return CINEFORM_WRITE_ERR;
    }
    // Never touched beyond what a sample uses, so the pages of a worst-case
    // capacity cost nothing until needed.
    w->buffer.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(cap)]);
    if (!w->buffer) {
        cineform_enc_free(w->encoder);
        delete w;
        return CINEFORM_WRITE_ERR_ALLOC;
    }
    w->buffer_size = static_cast<std::int32_t>(cap);
    if (!w->file.open(path)) {
        CG_LOG_ERROR("cineform_writer: cannot create %s", path);
        cineform_enc_free(w->encoder);
        delete w;
        return CINEFORM_WRITE_ERR;
    }
    std::vector<std::uint8_t> head;
    ByteWriter b(head);
    b.be32(20);
    b.tag("ftyp");
    b.tag("qt  ");
    b.be32(0);
    b.tag("qt  ");
    b.be32(8);
    b.tag("wide");
    // The size stays 0 until cineform_writer_finish knows where the media data ends.
    b.be32(0);
    b.tag("mdat");
    w->mdat_pos = static_cast<std::int64_t>(kMdatPos);
    // A failed head does not fail the open: the flag makes the first frame and the finish return
    // the write error.
    if (!w->file.write(head)) w->failed = true;
    *out = w;
    return 0;
}

std::int32_t cineform_writer_write_frame(CineformWriter *w, const std::uint16_t *const planes[3],
                                         const std::int32_t strides[3]) {
    if (!w || !planes || !strides || !planes[0] || !planes[1] || !planes[2])
        return CINEFORM_WRITE_ERR;
    // The moov's sizes and the track duration are 32-bit fields.
    const std::uint64_t n = std::uint64_t{w->frame_count} + 1;
    // Checked before encoding, so a full movie stays as it was. With a frame duration of 1001,
    // frame 4290677 is the first one refused.
    if (12 * n + 551 > UINT32_MAX || n * w->frame_duration > UINT32_MAX)
        return CINEFORM_WRITE_ERR_FULL;
    const std::int32_t size =
        cineform_enc_encode_frame(w->encoder, planes, strides, w->buffer.get(), w->buffer_size);
    if (size < 0) return size;
    try {
        // Room is made before anything reaches the file, so the two push_back calls after the
        // write cannot throw and leave a sample without an entry.
        w->sizes.reserve(w->sizes.size() + 1);
        w->offsets.reserve(w->offsets.size() + 1);
    } catch (const std::bad_alloc &) {
        return CINEFORM_WRITE_ERR_FULL;
    }
    const std::uint64_t pos = w->file.tell();
    if (w->failed) return CINEFORM_WRITE_ERR_IO;
    if (!w->file.write(w->buffer.get(), static_cast<std::size_t>(size))) {
        CG_LOG_ERROR("cineform_writer: short write at frame %u: %s", w->frame_count,
                     std::strerror(errno));
        // Drop the partial frame so the movie can still be finished after it.
        if (!w->file.rewind_to(pos)) w->failed = true;
        return CINEFORM_WRITE_ERR_IO;
    }
    w->sizes.push_back(static_cast<std::uint32_t>(size));
    w->offsets.push_back(pos);
    ++w->frame_count;
    return 0;
}

// Only stores the track; it is written at the finish, so a later call replaces an earlier one.
void cineform_writer_set_time_code(CineformWriter *w, const QtTimecodeTrack &track) {
    w->has_time_code = true;
    w->time_code = track;
}

// Frees the writer on every path, so the pointer is dead afterwards, also after an error.
std::int32_t cineform_writer_finish(CineformWriter *w) {
    if (!w) return 0;
    bool ok = !w->failed && w->file.is_open();
    const std::size_t written = w->sizes.size();
    std::int64_t kept = -1;
    if (w->file.is_open()) {
        kept = qt_finish_movie(
            w->file, w->sizes, w->offsets,
            [&] {
                // The lists may have become shorter than what was written, so the count is taken
                // from them again.
                w->frame_count = static_cast<std::uint32_t>(w->sizes.size());
                // The timecode sample closes the media data.
                if (w->has_time_code && !qt_write_timecode_sample(w->file, &w->time_code))
                    return false;
                // Taken after the time code sample, so that the media data size includes it, and
                // before the index, which lies outside.
                const std::uint64_t end = w->file.tell();
                std::uint8_t h[16];
                std::uint64_t at = 0;
                const std::size_t len = cineform_writer_mdat_header(end, h, &at);
                if (!w->file.write_at(at, h, len)) return false;
                w->mdat_pos = static_cast<std::int64_t>(at);
                return w->file.write(build_moov(*w));
            },
            "cineform_writer");
        // The close comes first in the chain so that it runs even when the movie has already
        // failed.
        ok = w->file.close() && kept >= 0 && ok;
    }
    cineform_enc_free(w->encoder);
    delete w;
    if (!ok) return CINEFORM_WRITE_ERR_IO;
    // A movie that never had frames counts as whole here; one that had frames and kept none is a
    // write error.
    if (static_cast<std::size_t>(kept) == written) return CINEFORM_WRITE_OK;
    return kept > 0 ? CINEFORM_WRITE_ERR_SHORTER : CINEFORM_WRITE_ERR_IO;
}
