// MXF: the KLV walk and the reading of the frames it finds.
#include <unistd.h>

#include <vector>

#include "core/formats/arri/mxf_reader.h"
#include "core/formats/io/file_io.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    MemorySource mem(data, size);
    MxfScan scan;
    mxf_scan(mem, &scan);

    std::string path = fuzz::write_temp(data, size, ".mxf");
    MxfReader r;
    if (mxf_reader_open(&r, path.c_str()) == 0) {
        // Whatever size the clip claims: its frames' data must hold its
        // samples, and scripts/fuzz runs under an allocation limit.
        std::vector<std::uint16_t> out(static_cast<std::size_t>(r.width) *
                                       static_cast<std::size_t>(r.height));
        for (int i = 0; i < 8 && i < r.frame_count; ++i) {
            if (mxf_reader_read_frame(&r, out.data()) != 0) ++r.next_frame;
        }
        mxf_reader_close(&r);
    }
    unlink(path.c_str());
    return 0;
}
