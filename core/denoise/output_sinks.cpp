/*
 * Opens the sink a run writes its frames to, with one entry for Bayer choices and one for RGB
 * runs. Both look up the format record first, refuse a frame size it cannot hold, then call the
 * record's opener and turn its failure reason into the run's result code. An RGB output without a
 * writer of its own goes to the ProRes 4444 sink defined here, which stages the movie and feeds
 * the platform encoder through the bridge.
 */
#include "core/denoise/output_sinks.h"

#include <cstdio>

#include "core/denoise/bridge.h"
#include "core/formats/format_catalogue.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/staged_file.h"

namespace {

// Only Alloc is kept apart. The callers start `why` at Output, so an opener that returns null
// without setting a reason still gives a valid code.
DenoiseResult result_of(SinkFailure why) {
    return why == SinkFailure::Alloc ? DENOISE_ERR_ALLOC : DENOISE_ERR_OUTPUT;
}

// A frame size the format cannot hold is said as what the format needs and
// what the clip has, before anything is written; true when the size is
// refused.
bool refuse_size(const OutputFormatRecord &output, std::int32_t width, std::int32_t height,
                 const char *who) {
    // A record without size_requirement takes any size; from one that has it, null means the size
    // fits.
    const char *needs = output.size_requirement
                            ? output.size_requirement(static_cast<std::uint32_t>(width),
                                                      static_cast<std::uint32_t>(height))
                            : nullptr;
    if (!needs) return false;
    CG_RUN_FAIL(who, "cannot write this clip as %s: it needs %s, and the clip's frames are %dx%d",
                output.writer_name, needs, width, height);
    return true;
}

// ProRes 4444 is encoded by the platform's video library, which the formats
// layer must not reach: its sink lives here and talks to the bridge.
class ProRes444Sink : public RgbSink {
  public:
    // Runs after an explicit finish too, and on the early returns of open(), so SinkStage::finish
    // must bear a second call and a stage that never opened.
    ~ProRes444Sink() override { finish(false); }

    static std::unique_ptr<RgbSink> open(std::int32_t width, std::int32_t height, float fps,
                                         const std::string &output_path) {
        auto sink = std::unique_ptr<ProRes444Sink>(new ProRes444Sink());
        if (!sink->movie_.create(output_path, StageKind::File, "denoise_file_rgb", "ProRes 4444 "))
            return nullptr;
        // The encoder writes to the stage's path, while the message names the path the caller
        // asked for.
        if (prores444_open(sink->movie_.path().c_str(), width, height, fps) != 0) {
            CG_RUN_FAIL("denoise_file_rgb", "cannot open ProRes 4444 output '%s'",
                        output_path.c_str());
            return nullptr;
        }
        // Registered only once the encoder is open, so a failed open leaves no close to run. The
        // bridge's close takes no handle, hence the empty capture.
        sink->movie_.opened(
            [] { return prores444_close() == 0 ? MovieClosed::Whole : MovieClosed::Failed; });
        return sink;
    }

    bool write(const std::uint16_t *rgb, std::int32_t, std::int32_t i) override {
        if (movie_.wrote(prores444_write_frame(rgb) == 0)) return true;
        CG_RUN_FAIL("denoise_file_rgb", "write failed at frame %d", i);
        return false;
    }
    bool finish(bool complete) override { return movie_.finish(complete); }
    std::string output_path() const override { return movie_.output_path(); }

  private:
    ProRes444Sink() = default;
    SinkStage movie_;
};

}  // namespace

std::unique_ptr<BayerSink> open_output_sink(const OutputChoice &choice, const FrameSource *src,
                                            const std::string &output_path, DenoiseResult *result) {
    SinkFailure why = SinkFailure::Output;
    const OutputFormatRecord &written = output_format_written(choice.output, src->format);
    if (refuse_size(written, choice.width, choice.height, "denoise_file")) {
        *result = DENOISE_ERR_OUTPUT;
        return nullptr;
    }
    // A record with no Bayer opener ends as a null sink with `why` still at Output.
    std::unique_ptr<BayerSink> sink =
        written.open_bayer ? written.open_bayer(choice, src->meta, output_path, &why) : nullptr;
    // *result is written on failure only; on success the caller's value stays.
    if (!sink) *result = result_of(why);
    return sink;
}

std::unique_ptr<RgbSink> open_rgb_output_sink(OutputFormat output, InputFormat input,
                                              std::int32_t width, std::int32_t height, float fps,
                                              const std::string &output_path,
                                              DenoiseResult *result) {
    SinkFailure why = SinkFailure::Output;
    const OutputFormatRecord &written = output_format_resolved(output, input);
    // Without an RGB writer of its own the output is ProRes 4444, which takes any size.
    if (written.open_rgb && refuse_size(written, width, height, "denoise_file_rgb")) {
        *result = DENOISE_ERR_OUTPUT;
        return nullptr;
    }
    // ProRes444Sink::open gives no reason, so its failures are all reported as DENOISE_ERR_OUTPUT.
    std::unique_ptr<RgbSink> sink = written.open_rgb
                                        ? written.open_rgb(width, height, fps, output_path, &why)
                                        : ProRes444Sink::open(width, height, fps, output_path);
    if (!sink) *result = result_of(why);
    return sink;
}
