/*
 * Writes a run's RGB frames as numbered EXR files inside a staged folder. exr_sink_open creates
 * the stage first and hands out the sink only if that worked; each write then adds one file
 * through exr_write, and finish tells the stage whether the run was complete.
 */
#include "core/formats/exr/exr_sink.h"

#include <cerrno>
#include <cstdio>

#include "core/formats/exr/exr_writer.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/staged_file.h"

namespace {

class ExrSink : public RgbSink {
  public:
    ExrSink(std::int32_t w, std::int32_t h) : w_(w), h_(h) {}
    // A sink dropped without finish counts as incomplete. After an explicit finish this calls
    // folder_.finish a second time.
    ~ExrSink() override { finish(false); }

    SinkStage &stage() { return folder_; }

    // The frames go into the staged folder, which becomes the output only
    // when the run ends, so no frame lands among another clip's.
    bool write(const std::uint16_t *rgb, std::int32_t number, std::int32_t i) override {
        (void)i;
        char name[32];
        std::snprintf(name, sizeof name, "frame_%06d.exr", number);
        // Cleared so that an older errno cannot pass for the cause of this failure; exr_write
        // keeps errno intact across its own cleanup.
        errno = 0;
        if (folder_.wrote(exr_write((folder_.path() + "/" + name).c_str(), rgb, w_, h_) == 0))
            return true;
        folder_.tell_write_failed(number, "denoise_file_rgb", name);
        return false;
    }
    bool finish(bool complete) override { return folder_.finish(complete); }
    std::string output_path() const override { return folder_.output_path(); }

  private:
    std::int32_t w_, h_;
    SinkStage folder_;
};

}  // namespace

std::unique_ptr<RgbSink> exr_sink_open(std::int32_t width, std::int32_t height, float,
                                       const std::string &output_path, SinkFailure *why) {
    *why = SinkFailure::Output;
    auto sink = std::make_unique<ExrSink>(width, height);
    if (!sink->stage().create(output_path, StageKind::Folder, "denoise_file_rgb", "EXR "))
        return nullptr;
    CG_LOG_INFO("denoise_file_rgb: EXR sequence output → %s/", output_path.c_str());
    return sink;
}
