#include "core/formats/dng/dng_sink.h"

#include <cerrno>
#include <cstdio>

#include "core/formats/dng/dng_reader.h"
#include "core/formats/dng/dng_writer.h"
#include "core/formats/io/staged_file.h"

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
    ~DngSink() override { finish(false); }
    DngSink(DngTemplate *tmpl, const DngReader *reader, const OutputChoice &c)
        : tmpl_(tmpl), reader_(reader), choice_(c) {}

    SinkStage &stage() { return folder_; }

    // The frames go into the staged folder, which becomes the output only
    // when the run ends, so no frame lands among another clip's.
    bool write(const std::uint16_t *frame, std::int32_t number) override {
        const char *name = output_frame_name(reader_, number);
        const std::string path = folder_.path() + "/" + name;
        errno = 0;
        if (folder_.wrote(dng_write_frame(tmpl_, frame, choice_.width, choice_.height, path.c_str(),
                                          static_cast<std::int32_t>(choice_.bits),
                                          static_cast<std::int32_t>(choice_.cfa)) == 0))
            return true;
        folder_.tell_write_failed(number, "denoise_file", name);
        return false;
    }
    bool finish(bool complete) override {
        const bool ok = folder_.finish(complete);
        dng_template_free(tmpl_);
        tmpl_ = nullptr;
        return ok;
    }
    std::string output_path() const override { return folder_.output_path(); }

  private:
    DngTemplate *tmpl_;
    const DngReader *reader_;
    OutputChoice choice_;
    SinkStage folder_;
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
    DngTemplate *tmpl = first ? dng_template_open(first) : nullptr;
    if (!tmpl) {
        std::fprintf(stderr, "denoise_file: cannot open DNG writer from template '%s'\n",
                     first ? first : "(null)");
        return nullptr;
    }
    auto sink = std::make_unique<DngSink>(tmpl, reader, choice);
    if (!sink->stage().create(output_path, StageKind::Folder, "denoise_file", "DNG "))
        return nullptr;
    std::fprintf(stderr, "denoise_core: DNG output → %s/ (%u-bit source, CFA=%u)\n",
                 output_path.c_str(), choice.bits, choice.cfa);
    return sink;
}
