/*
 * Turns a run's Bayer frames into a ProRes RAW movie on a staged output file. Opening stages the
 * file, opens the movie writer on the staged path, hands the stage a callback that closes the
 * writer, then prepares the encoder and one buffer sized for the largest frame. Each write encodes
 * into that buffer and appends the result, and finishing is left to the stage. The preview
 * function takes the same staging and writer route for a single frame that is already encoded.
 */
#include "core/formats/prores_raw/prores_raw_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/formats/dng/dng_timecode.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/staged_file.h"
#include "core/formats/prores_raw/mov_writer.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "core/formats/prores_raw/prores_raw_result.h"

namespace {

class ProResRawSink : public BayerSink {
  public:
    // Members are destroyed in reverse order, so writer_ goes before movie_. Finishing here, as
    // incomplete, lets the closing callback run while the writer it points to still exists.
    ~ProResRawSink() override {
        finish(false);
        prores_raw_encoder_free(&enc_);
    }

    // The failure reason starts as Output and becomes Alloc only when the frame buffer cannot be
    // allocated. Each early return destroys the sink, whose destructor ends the stage as
    // incomplete.
    static std::unique_ptr<BayerSink> open(const OutputChoice &c, const SourceMeta &meta,
                                           const std::string &out, SinkFailure *why) {
        *why = SinkFailure::Output;
        // The constructor is private, which std::make_unique cannot reach, hence the plain new.
        auto sink = std::unique_ptr<ProResRawSink>(new ProResRawSink());
        if (!sink->movie_.create(out, StageKind::File, "denoise_file", "")) return nullptr;
        // Cleared so that an error left by an earlier call is not printed as the cause; if it is
        // still 0 after a failure, the message says the writer refused.
        errno = 0;
        if (mov_writer_open(&sink->writer_, sink->movie_.path().c_str(), c.width, c.height,
                            c.fps) != 0) {
            CG_RUN_FAIL("denoise_file", "cannot open output '%s': %s", out.c_str(),
                        errno ? std::strerror(errno) : "the writer refused it");
            return nullptr;
        }
        // The callback keeps this raw pointer. It stays good because the sink lives on the heap
        // and does not move when its unique_ptr is handed to the caller.
        MovWriter *writer = &sink->writer_;
        sink->movie_.opened([writer] {
            const std::int32_t rc = mov_writer_close(writer);
            return rc == 0                        ? MovieClosed::Whole
                   : rc == PRORES_RAW_ERR_SHORTER ? MovieClosed::Shorter
                                                  : MovieClosed::Failed;
        });
        if (meta.movie_metadata) mov_writer_copy_metadata(&sink->writer_, meta.path.c_str());
        sink->dng_files_ = meta.dng_files;
        sink->first_codes_ = meta.time_codes;
        // This rate goes to the time code lookup only; the writer was opened with c.fps itself.
        // With c.fps at 0 and a source at 24, the lookup uses 24.
        sink->fps_ = c.fps > 0 ? c.fps : meta.fps;
        if (!meta.prores_raw_header.empty())
            CG_LOG_INFO("denoise_file: output frames keep the source's frame header");
        else if (!meta.dng_files.empty())
            CG_LOG_INFO("denoise_core: DNG→MOV export (%u-bit → 12-bit ProRes RAW)", c.bits);
        // Without a header of the source's, frames start from the built-in one.
        if (prores_raw_encoder_init(&sink->enc_, c.width, c.height, meta.prores_raw_header) != 0) {
            CG_RUN_FAIL("denoise_file", "cannot open output '%s'", out.c_str());
            return nullptr;
        }
        try {
            sink->capacity_ = prores_raw_max_frame_size(c.width, c.height);
            sink->encoded_ = std::make_unique_for_overwrite<std::uint8_t[]>(sink->capacity_);
        } catch (const std::bad_alloc &) {
            *why = SinkFailure::Alloc;
            return nullptr;
        }
        return sink;
    }

    bool write(const std::uint16_t *frame, std::int32_t number) override {
        // The frame count alone is not enough: it can still be 0 after a first frame that failed,
        // and the flag keeps the lookup to one attempt. The number passed is that of the first
        // frame written, which need not be the first of the sequence.
        if (writer_.frame_count == 0 && !time_coded_) time_code_from(number);
        const std::int64_t size =
            prores_raw_encoder_encode(&enc_, frame, encoded_.get(), capacity_);
        // An encoding failure returns before movie_.wrote, which hears of file writes only.
        if (size < 1) return false;
        return movie_.wrote(mov_writer_write_frame(&writer_, encoded_.get(),
                                                   static_cast<std::uint32_t>(size)) == 0);
    }

    bool finish(bool complete) override { return movie_.finish(complete); }
    std::string output_path() const override { return movie_.output_path(); }

  private:
    ProResRawSink() = default;

    // A CinemaDNG sequence carries a time code in each frame: the movie's
    // timecode track starts at that of the first frame it holds.
    void time_code_from(std::int32_t number) {
        // Set before the lookup, so a sequence that yields no time code is not searched again.
        time_coded_ = true;
        QtTimecodeTrack track;
        if (!dng_sequence_timecode_track(dng_files_, first_codes_, number, fps_, &track)) return;
        mov_writer_set_time_code(&writer_, track);
        CG_LOG_INFO("denoise_file: the movie's time code starts at frame %d's", number);
    }

    std::vector<std::string> dng_files_;
    std::vector<std::uint8_t> first_codes_;
    double fps_ = 0;
    bool time_coded_ = false;
    SinkStage movie_;
    MovWriter writer_;
    ProresRawEncoder enc_;
    // Room for the largest frame, left unset: a frame writes every byte it
    // takes, and most of the room is never touched.
    std::unique_ptr<std::uint8_t[]> encoded_;
    std::uint64_t capacity_ = 0;
};

}  // namespace

std::unique_ptr<BayerSink> prores_raw_sink_open(const OutputChoice &choice, const SourceMeta &meta,
                                                const std::string &output_path, SinkFailure *why) {
    return ProResRawSink::open(choice, meta, output_path, why);
}

std::int32_t write_preview_movie(const char *path, const char *source_mov, std::int32_t width,
                                 std::int32_t height, float fps, const std::uint8_t *frame,
                                 std::size_t size) {
    // Declared before the writer, so the stage outlives it; a return on a failed open leaves the
    // stage unsettled.
    StagedOutput file;
    if (!path || !file.create(path, StageKind::File)) return PRORES_RAW_ERR_CREATE;
    MovWriter writer;
    if (mov_writer_open(&writer, file.path().c_str(), static_cast<std::uint32_t>(width),
                        static_cast<std::uint32_t>(height), fps) != 0)
        return PRORES_RAW_ERR_CREATE;
    if (source_mov) mov_writer_copy_metadata(&writer, source_mov);
    std::int32_t rc = mov_writer_write_frame(&writer, frame, static_cast<std::uint32_t>(size)) == 0
                          ? PRORES_RAW_OK
                          : PRORES_RAW_ERR_WRITE;
    // The writer is closed even after a failed write, before the file is settled. A close error
    // replaces only a success, and a movie closed short counts as a failed write too.
    if (mov_writer_close(&writer) != 0 && rc == 0) rc = PRORES_RAW_ERR_WRITE;
    if (rc != 0) {
        file.settle(StageEnd::Discard);
    } else if (const std::string kept = file.settle(StageEnd::Complete); kept != path) {
        // A preview is whole and where it was asked for, or nothing.
        if (!kept.empty()) ::unlink(kept.c_str());
        // Reached when settling gave a path other than the one asked for, or none; a file kept
        // elsewhere has been removed by now.
        rc = PRORES_RAW_ERR_WRITE;
    }
    return rc;
}
