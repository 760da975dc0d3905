// A ".crm" file: its index, its probes and, when small enough, its frames
// through the frame source.
#include <unistd.h>

#include <vector>

#include "core/formats/crm/crm_reader.h"
#include "core/formats/frame_source.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string path = fuzz::write_temp(data, size, ".crm");
    CrmIndex idx;
    if (crm_index_open(path.c_str(), &idx) == 0) crm_index_free(&idx);
    std::uint32_t w = 0, h = 0;
    crm_source_probe_dimensions(path.c_str(), &w, &h);
    crm_source_probe_frame_count(path.c_str());
    FrameSource src;
    if (frame_source_open(&src, path.c_str()) == 0) {
        // The size comes from the input, so frames are read only up to 1 << 18 samples, such as
        // 512 x 512. The product is taken in 64 bits, or two large sides could wrap round to a
        // small number and pass.
        if (std::uint64_t{src.width} * src.height <= (1u << 18)) {
            std::vector<std::uint16_t> out(std::size_t{src.width} * src.height);
            // The second read is made even when the first fails.
            for (int i = 0; i < 2; ++i) frame_source_read(&src, out.data());
        }
        frame_source_close(&src);
    }
    unlink(path.c_str());
    return 0;
}
