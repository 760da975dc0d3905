/*
 * Opens a BRAW output with the encoder settings of a source clip, then codes and appends one frame
 * per write. Opening goes from the source index to a frame template, the encoder, the staged file,
 * the writer and last the frame buffers. After that, samples pass through a 12-bit copy and the
 * encoder into one reused buffer, which the writer appends to the staged movie. Closing goes
 * through the stage, whose callback finishes the writer and resets the encoder.
 */
#include "core/formats/braw/braw_sink.h"

#include <cstdio>
#include <vector>

#include "core/formats/braw/braw_dec.h"
#include "core/formats/braw/braw_enc.h"
#include "core/formats/braw/braw_result.h"
#include "core/formats/braw/braw_writer.h"
#include "core/formats/io/folder_clip.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/staged_file.h"
#include "core/formats/quicktime/mov_index.h"

namespace {

// 50 MiB (50 x 1024 x 1024), allocated once per sink. The encoder returns a negative code for a
// frame that does not fit, and write then fails.
constexpr int kEncodedCapacity = 52428800;

class BrawSink : public BayerSink {
  public:
    // A sink dropped early, also by a failing open, is closed as incomplete. This body runs before
    // the members are destroyed, so the closing callback still finds the writer and encoder alive.
    ~BrawSink() override { finish(false); }

    static std::unique_ptr<BayerSink> open(const OutputChoice &c, const std::string &in,
                                           const std::string &out, SinkFailure *why) {
        *why = SinkFailure::Output;
        MovIndex index;
        if (mov_index_open(in.c_str(), &index) != 0) {
            CG_RUN_FAIL("denoise_file", "cannot parse source BRAW for encoder config");
            return nullptr;
        }
        // The encoder takes the settings of the first frame whose header
        // reads, as the source takes its frame size: a damaged frame 0 costs
        // that frame, not the output.
        auto sink = std::unique_ptr<BrawSink>(new BrawSink());
        bool made = false;
        // Stops at the first frame that yields a template, and after kFolderShapeTries frames at
        // the latest, so a badly damaged clip is not read to its end.
        for (std::uint32_t n = 0; !made && n < index.frame_count && n < kFolderShapeTries; ++n) {
            std::uint8_t *bytes = nullptr;
            std::uint64_t size = 0;
            if (mov_index_read_frame(in.c_str(), &index, n, &bytes, &size) != 0) continue;
            // The template keeps the frame's header bytes: it must read.
            made = braw_probe_frame_header(bytes, static_cast<std::size_t>(size), nullptr,
                                           nullptr) == 0 &&
                   braw_enc_make_template(&sink->tmpl_, bytes, size, c.width, c.height) == 0;
            delete[] bytes;
        }
        // Copied out because the index is freed on the next line.
        const double fps = index.fps;
        mov_index_free(&index);
        if (!made) {
            CG_RUN_FAIL("denoise_file",
                        "no frame of '%s' has a header to take the encoder's "
                        "settings from",
                        in.c_str());
            return nullptr;
        }
        if (braw_enc_init(&sink->enc_, &sink->tmpl_) != 0) {
            CG_RUN_FAIL("denoise_file", "BRAW encoder init failed");
            return nullptr;
        }
        if (!sink->movie_.create(out, StageKind::File, "denoise_file", "BRAW ")) {
            braw_enc_reset(&sink->enc_);
            return nullptr;
        }
        if (braw_writer_open(&sink->writer_, sink->movie_.path().c_str(), c.width, c.height,
                             fps > 0 ? fps : 25.0) != 0) {
            braw_enc_reset(&sink->enc_);
            CG_RUN_FAIL("denoise_file", "cannot open BRAW output '%s'", out.c_str());
            return nullptr;
        }
        BrawSink *self = sink.get();
        // The raw pointer outlives the return below: moving the unique_ptr hands over ownership
        // but leaves the object where it is.
        sink->movie_.opened([self] {
            const std::int32_t rc = braw_writer_finish(&self->writer_);
            braw_enc_reset(&self->enc_);
            return rc == BRAW_OK            ? MovieClosed::Whole
                   : rc == BRAW_ERR_SHORTER ? MovieClosed::Shorter
                                            : MovieClosed::Failed;
        });
        // The result is ignored because these atoms are optional: the writer has defaults for the
        // handlers and the sample description.
        braw_writer_copy_source_atoms(&sink->writer_, in.c_str());
        try {
            sink->shift_.resize(std::size_t(c.width) * std::size_t(c.height));
            sink->encoded_.resize(kEncodedCapacity);
        } catch (const std::bad_alloc &) {
            *why = SinkFailure::Alloc;
            return nullptr;
        }
        sink->width_ = c.width;
        CG_LOG_INFO("denoise_core: BRAW output → %s (qscale=%d)", out.c_str(),
                    static_cast<int>(sink->tmpl_.qscale));
        return sink;
    }

    // The shift maps 16-bit samples to 12 bits, so 65535 becomes 4095 and 4096 becomes 256. Rows
    // are packed, which makes width_ the stride. The frame must hold width x height samples, the
    // size shift_ was given at opening.
    bool write(const std::uint16_t *frame, std::int32_t) override {
        // The encoder takes 12-bit samples.
        for (std::size_t i = 0; i < shift_.size(); ++i) shift_[i] = frame[i] >> 4;
        const std::int32_t size =
            braw_enc_encode_frame(&enc_, shift_.data(), width_, encoded_.data(), kEncodedCapacity);
        if (size < 1) return false;
        return movie_.wrote(braw_writer_write_frame(&writer_, encoded_.data(),
                                                    static_cast<std::uint32_t>(size)) == 0);
    }

    bool finish(bool complete) override { return movie_.finish(complete); }
    std::string output_path() const override { return movie_.output_path(); }

  private:
    BrawSink() = default;
    SinkStage movie_;
    BrawFrameTemplate tmpl_{};
    BrawEncoder enc_{};
    BrawWriter writer_{};
    int width_ = 0;
    std::vector<std::uint16_t> shift_;
    std::vector<std::uint8_t> encoded_;
};

}  // namespace

std::unique_ptr<BayerSink> braw_sink_open(const OutputChoice &choice, const SourceMeta &meta,
                                          const std::string &output_path, SinkFailure *why) {
    return BrawSink::open(choice, meta.path, output_path, why);
}
