#include "core/formats/dng/dng_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/formats/dng/dng_reader.h"
#include "core/formats/dng/dng_timecode.h"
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
    ~DngSink() override { finish(); }
    DngSink(DngTemplate *tmpl, const DngReader *reader, std::string folder, bool made_folder,
            const OutputChoice &c)
        : tmpl_(tmpl),
          reader_(reader),
          folder_(std::move(folder)),
          made_folder_(made_folder),
          choice_(c) {}

    // Each file is staged on its own, so a frame that fails leaves the file of
    // that name as it was.
    bool write(const std::uint16_t *frame, std::int32_t number) override {
        StagedFile file;
        if (!file.create(folder_ + "/" + output_frame_name(reader_, number))) return false;
        const std::vector<std::uint8_t> codes = time_codes(number);
        if (dng_write_frame(tmpl_, frame, choice_.width, choice_.height, file.path().c_str(),
                            static_cast<std::int32_t>(choice_.bits),
                            static_cast<std::int32_t>(choice_.cfa), &codes) != 0)
            return false;
        if (!file.settle(true)) return false;
        ++frames_;
        return true;
    }
    bool finish() override {
        if (!tmpl_) return true;
        dng_template_free(tmpl_);
        tmpl_ = nullptr;
        // A folder this run made and wrote nothing into goes again.
        if (made_folder_ && frames_ == 0) ::rmdir(folder_.c_str());
        return true;
    }

  private:
    // The source frame's own time code; where its file has none, the first
    // file's moved on by the frame's distance from it at the clip's rate;
    // else none, since another frame's code would be wrong.
    std::vector<std::uint8_t> time_codes(std::int32_t number) {
        std::vector<std::uint8_t> codes;
        if (!reader_ || number < 0 || number >= static_cast<std::int32_t>(reader_->paths.size()))
            return codes;
        if (dng_read_time_codes(reader_->paths[static_cast<std::size_t>(number)].c_str(), &codes) ==
            DNG_OK)
            return codes;
        if (!first_read_) {
            first_read_ = true;
            dng_read_time_codes(reader_->paths[0].c_str(), &first_codes_);
        }
        if (!first_codes_.empty())
            dng_time_codes_advance(first_codes_, number, reader_->fps, &codes);
        return codes;
    }

    DngTemplate *tmpl_;
    const DngReader *reader_;
    std::string folder_;
    bool made_folder_;
    OutputChoice choice_;
    std::int64_t frames_ = 0;
    bool first_read_ = false;
    std::vector<std::uint8_t> first_codes_;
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
    const bool made_folder = ::mkdir(output_path.c_str(), 0755) == 0;
    if (!made_folder && errno != EEXIST) {
        std::fprintf(stderr, "denoise_file: cannot create output folder '%s': %s\n",
                     output_path.c_str(), std::strerror(errno));
        return nullptr;
    }
    DngTemplate *tmpl = first ? dng_template_open(first) : nullptr;
    if (!tmpl) {
        if (made_folder) ::rmdir(output_path.c_str());
        std::fprintf(stderr, "denoise_file: cannot open DNG writer from template '%s'\n",
                     first ? first : "(null)");
        return nullptr;
    }
    std::fprintf(stderr, "denoise_core: DNG output → %s/ (%u-bit source, CFA=%u)\n",
                 output_path.c_str(), choice.bits, choice.cfa);
    return std::make_unique<DngSink>(tmpl, reader, output_path, made_folder, choice);
}
