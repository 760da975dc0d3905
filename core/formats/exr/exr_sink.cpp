#include "core/formats/exr/exr_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/formats/exr/exr_writer.h"
#include "core/formats/io/staged_file.h"

namespace {

class ExrSink : public RgbSink {
  public:
    ExrSink(std::string folder, bool made_folder, std::int32_t w, std::int32_t h)
        : folder_(std::move(folder)), made_folder_(made_folder), w_(w), h_(h) {}
    ~ExrSink() override { finish(); }

    // Each file is staged on its own, so a frame that fails leaves the file of
    // that name as it was.
    bool write(const std::uint16_t *rgb, std::int32_t number, std::int32_t i) override {
        char name[32];
        std::snprintf(name, sizeof name, "/frame_%06d.exr", number);
        StagedFile file;
        if (file.create(folder_ + name) && exr_write(file.path().c_str(), rgb, w_, h_) == 0 &&
            file.settle(true)) {
            ++frames_;
            return true;
        }
        std::fprintf(stderr, "denoise_file_rgb: EXR write failed at frame %d\n", i);
        return false;
    }
    bool finish() override {
        // A folder this run made and wrote nothing into goes again.
        if (made_folder_ && frames_ == 0) ::rmdir(folder_.c_str());
        made_folder_ = false;
        return true;
    }

  private:
    std::string folder_;
    bool made_folder_;
    std::int64_t frames_ = 0;
    std::int32_t w_, h_;
};

}  // namespace

std::unique_ptr<RgbSink> exr_sink_open(std::int32_t width, std::int32_t height,
                                       const std::string &output_path, SinkFailure *why) {
    const bool made_folder = ::mkdir(output_path.c_str(), 0755) == 0;
    if (!made_folder && errno != EEXIST) {
        std::fprintf(stderr, "denoise_file_rgb: cannot create EXR folder '%s'\n",
                     output_path.c_str());
        *why = SinkFailure::Output;
        return nullptr;
    }
    std::fprintf(stderr, "denoise_file_rgb: EXR sequence output → %s/\n", output_path.c_str());
    return std::make_unique<ExrSink>(output_path, made_folder, width, height);
}
