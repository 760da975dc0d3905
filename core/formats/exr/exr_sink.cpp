#include "core/formats/exr/exr_sink.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/formats/exr/exr_writer.h"

namespace {

class ExrSink : public RgbSink {
  public:
    ExrSink(std::string folder, std::int32_t w, std::int32_t h)
        : folder_(std::move(folder)), w_(w), h_(h) {}
    bool write(const std::uint16_t *rgb, std::int32_t number, std::int32_t i) override {
        char name[32];
        std::snprintf(name, sizeof name, "/frame_%06d.exr", number);
        if (exr_write((folder_ + name).c_str(), rgb, w_, h_) == 0) return true;
        std::fprintf(stderr, "denoise_file_rgb: EXR write failed at frame %d\n", i);
        return false;
    }
    bool finish() override { return true; }

  private:
    std::string folder_;
    std::int32_t w_, h_;
};

}  // namespace

std::unique_ptr<RgbSink> exr_sink_open(std::int32_t width, std::int32_t height,
                                       const std::string &output_path, SinkFailure *why) {
    if (mkdir(output_path.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "denoise_file_rgb: cannot create EXR folder '%s'\n",
                     output_path.c_str());
        *why = SinkFailure::Output;
        return nullptr;
    }
    std::fprintf(stderr, "denoise_file_rgb: EXR sequence output → %s/\n", output_path.c_str());
    return std::make_unique<ExrSink>(output_path, width, height);
}
