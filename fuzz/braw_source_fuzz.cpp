// A ".braw" clip opened as a frame source, probed and read, and used as the
// source whose atoms a written clip copies.
#include <unistd.h>

#include <vector>

#include "core/formats/braw/braw_writer.h"
#include "core/formats/frame_source.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string path = fuzz::write_temp(data, size, ".braw");
    std::uint32_t w = 0, h = 0;
    probe_frame_count(path.c_str());
    probe_dimensions(path.c_str(), &w, &h);
    FrameSource src;
    if (frame_source_open(&src, path.c_str()) == 0) {
        // Whatever size the clip claims: the reader checks it against the
        // bytes present, and scripts/fuzz runs under an allocation limit.
        std::vector<std::uint16_t> out(std::size_t{src.width} * src.height + 1);
        for (int i = 0; i < 4 && frame_source_read(&src, out.data()) == 0; ++i) {
        }
        frame_source_close(&src);
    }
    BrawWriter writer;
    if (braw_writer_open(&writer, "/dev/null", 64, 32, 25.0) == 0) {
        braw_writer_copy_source_atoms(&writer, path.c_str());
        braw_writer_finish(&writer);
    }
    unlink(path.c_str());
    return 0;
}
