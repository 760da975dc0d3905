#include "core/formats/dng/dng_sink.h"

#include <cerrno>
#include <cstdio>

#include "core/formats/dng/dng_timecode.h"
#include "core/formats/dng/dng_writer.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/staged_file.h"

namespace {

// The name (after the last "/") of the source file number index, so every
// output DNG keeps its source file's name; "frame.dng" when there is none.
const char *output_frame_name(const std::vector<std::string> &files, std::int32_t index) {
    if (index < 0 || index >= static_cast<std::int32_t>(files.size())) return "frame.dng";
    const std::string &p = files[static_cast<std::size_t>(index)];
    const std::size_t slash = p.rfind('/');
    return p.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

class DngSink : public BayerSink {
  public:
    ~DngSink() override { finish(false); }
    DngSink(DngTemplate *tmpl, const SourceMeta &meta, const OutputChoice &c)
        : tmpl_(tmpl),
          files_(meta.dng_files),
          first_codes_(meta.time_codes),
          fps_(meta.fps),
          choice_(c) {}

    SinkStage &stage() { return folder_; }

    // The frames go into the staged folder, which becomes the output only
    // when the run ends, so no frame lands among another clip's.
    bool write(const std::uint16_t *frame, std::int32_t number) override {
        const char *name = output_frame_name(files_, number);
        const std::string path = folder_.path() + "/" + name;
        const std::vector<std::uint8_t> codes = time_codes(number);
        errno = 0;
        if (folder_.wrote(dng_write_frame(tmpl_, frame, choice_.width, choice_.height, path.c_str(),
                                          static_cast<std::int32_t>(choice_.bits),
                                          static_cast<std::int32_t>(choice_.cfa), &codes) == 0))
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
    // The source frame's own time code; where its file has none, the first
    // file's moved on by the frame's distance from it at the clip's rate;
    // else none, since another frame's code would be wrong.
    std::vector<std::uint8_t> time_codes(std::int32_t number) const {
        std::vector<std::uint8_t> codes;
        if (number < 0 || number >= static_cast<std::int32_t>(files_.size())) return codes;
        if (dng_read_time_codes(files_[static_cast<std::size_t>(number)].c_str(), &codes) == DNG_OK)
            return codes;
        if (!first_codes_.empty()) dng_time_codes_advance(first_codes_, number, fps_, &codes);
        return codes;
    }

    DngTemplate *tmpl_;
    std::vector<std::string> files_;
    std::vector<std::uint8_t> first_codes_;
    double fps_;
    OutputChoice choice_;
    SinkStage folder_;
};

}  // namespace

std::unique_ptr<BayerSink> dng_sink_open(const OutputChoice &choice, const SourceMeta &meta,
                                         const std::string &output_path, SinkFailure *why) {
    *why = SinkFailure::Output;
    const char *first = meta.dng_template.empty() ? nullptr : meta.dng_template.c_str();
    DngTemplate *tmpl = first ? dng_template_open(first) : nullptr;
    if (!tmpl) {
        CG_RUN_FAIL("denoise_file", "cannot open DNG writer from template '%s'",
                    first ? first : "(null)");
        return nullptr;
    }
    auto sink = std::make_unique<DngSink>(tmpl, meta, choice);
    if (!sink->stage().create(output_path, StageKind::Folder, "denoise_file", "DNG "))
        return nullptr;
    CG_LOG_INFO("denoise_core: DNG output → %s/ (%u-bit source, CFA=%u)", output_path.c_str(),
                choice.bits, choice.cfa);
    return sink;
}
