// The ProRes RAW movie reader on arbitrary files: open, read frames, and the
// white-balance probe. The outside tools point nowhere, so the ffmpeg
// fallback fails at once instead of starting a process per input.
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "core/formats/frame_source.h"
#include "core/formats/io/tool_paths.h"
#include "core/formats/prores_raw/mov_reader.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool tools_off = [] {
        tool_paths_set("/nonexistent/ffprobe", "/nonexistent/ffmpeg");
        return true;
    }();
    (void)tools_off;
    const std::string path = fuzz::write_temp(data, size, ".mov");
    MovReader reader;
    if (mov_reader_open(&reader, path.c_str()) == 0) {
        // Whatever size the movie claims: the reader checks it against the
        // bytes present, and scripts/fuzz runs under an allocation limit.
        std::vector<std::uint16_t> out(std::uint64_t{reader.width} * reader.height);
        for (int i = 0; i < 8 && mov_reader_read_frame(&reader, out.data()) == 0; ++i) {
        }
    }
    mov_reader_close(&reader);
    float r, b;
    mov_reader_wb_gains(path.c_str(), &r, &b);
    unlink(path.c_str());
    return 0;
}
