#include "core/formats/dng/dng_sink.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/formats/dng/dng_reader.h"
#include "core/formats/dng/dng_writer.h"

namespace {

// The name (after the last "/") of the source file number index, so every
// output DNG keeps its source file's name; "frame.dng" when there is none.
const char *output_frame_name(const DngReader *reader, std::int32_t index) {
    if (!reader || index < 0 || index >= static_cast<std::int32_t>(reader->paths.size()))
        return "frame.dng";
    const std::string &p = reader->paths[static_cast<std::size_t>(index)];
    const std::size_t slash = p.rfind('/');
    return p.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

class DngSink : public BayerSink {
  public:
    ~DngSink() override { finish(); }
    DngSink(DngTemplate *tmpl, const DngReader *reader, std::string folder, const OutputChoice &c)
        : tmpl_(tmpl), reader_(reader), folder_(std::move(folder)), choice_(c) {}

    bool write(const std::uint16_t *frame, std::int32_t number) override {
        const std::string path = folder_ + "/" + output_frame_name(reader_, number);
        return dng_write_frame(tmpl_, frame, choice_.width, choice_.height, path.c_str(),
                               static_cast<std::int32_t>(choice_.bits),
                               static_cast<std::int32_t>(choice_.cfa)) == 0;
    }
    bool finish() override {
        dng_template_free(tmpl_);
        tmpl_ = nullptr;
        return true;
    }

  private:
    DngTemplate *tmpl_;
    const DngReader *reader_;
    std::string folder_;
    OutputChoice choice_;
};

}  // namespace

std::unique_ptr<BayerSink> dng_sink_open(const OutputChoice &choice, const FrameSource *src,
                                         const std::string &output_path, SinkFailure *why) {
    *why = SinkFailure::Output;
    const char *first = nullptr;
    const DngReader *reader = nullptr;
    if (src->format == INPUT_FORMAT_DNG &&
        frame_source_dng_info(src, nullptr, nullptr, &first) == 0)
        reader = static_cast<const DngReader *>(src->context);
    if (mkdir(output_path.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "denoise_file: cannot create output folder '%s': %s\n",
                     output_path.c_str(), std::strerror(errno));
        return nullptr;
    }
    DngTemplate *tmpl = first ? dng_template_open(first) : nullptr;
    if (!tmpl) {
        std::fprintf(stderr, "denoise_file: cannot open DNG writer from template '%s'\n",
                     first ? first : "(null)");
        return nullptr;
    }
    std::fprintf(stderr, "denoise_core: DNG output → %s/ (%u-bit source, CFA=%u)\n",
                 output_path.c_str(), choice.bits, choice.cfa);
    return std::make_unique<DngSink>(tmpl, reader, output_path, choice);
}
