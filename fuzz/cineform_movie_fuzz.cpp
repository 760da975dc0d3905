// A CineForm movie opened by path: the sample tables, the track search and
// the decode of its first frames, through the decoder and the frame source.
// The frame source is opened through the CineForm record alone: the whole
// table would hand a movie that is not CineForm to the ProRes RAW reader,
// whose fallback starts ffprobe and ffmpeg for every input.
#include <unistd.h>

#include <vector>

#include "core/formats/cineform/cineform_reader.h"
#include "core/formats/format_catalogue.h"
#include "core/formats/frame_source.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string path = fuzz::write_temp(data, size, ".mov");
    CineformReader *dec = nullptr;
    if (cineform_reader_open(&dec, path.c_str()) == 0) {
        CineformInfo info{};
        cineform_reader_get_info(dec, &info);
        // Whatever size the movie claims: the reader checks it against the
        // bytes present, and scripts/fuzz runs under an allocation limit.
        std::vector<std::uint16_t> out(std::size_t{info.width} * info.height * 3);
        for (std::uint32_t n = 0; n < info.frame_count && n < 4; ++n) {
            cineform_reader_read_frame(dec, n, out.data());
            cineform_reader_read_frame_rgb(dec, n, out.data());
        }
        cineform_reader_close(dec);
    }
    static const std::span<const InputFormatRecord> cineform_only(
        input_format_record(INPUT_FORMAT_CINEFORM), 1);
    FrameSource src;
    if (frame_source_open_in(cineform_only, &src, path.c_str()) == 0) frame_source_close(&src);
    unlink(path.c_str());
    return 0;
}
