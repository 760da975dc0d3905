// ZRAW: the frame decoder on its own, and clips opened by path.
#include <unistd.h>

#include <vector>

#include "core/formats/zraw/zraw_dec.h"
#include "core/formats/zraw/zraw_reader.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size >= 2) {
        const std::uint32_t w = data[0] % 200 + 1u;
        const std::uint32_t h = data[1] % 8 + 1u;
        std::vector<std::uint16_t> out(std::size_t{w} * h);
        zraw_decode_frame(data + 2, size - 2, w, h, 12, out.data());
    }

    std::string path = fuzz::write_temp(data, size, ".zraw");
    ZrawReader *dec = nullptr;
    if (zraw_reader_open(&dec, path.c_str()) == 0) {
        // Whatever size the clip claims: the reader checks it against the
        // bytes present, and scripts/fuzz runs under an allocation limit.
        ZrawInfo info{};
        zraw_reader_get_info(dec, &info);
        std::vector<std::uint16_t> out(std::size_t{info.width} * info.height);
        for (std::uint32_t i = 0; i < info.frame_count && i < 8; ++i)
            zraw_reader_read_frame(dec, static_cast<std::int32_t>(i), out.data());
        zraw_reader_close(dec);
    }
    unlink(path.c_str());
    return 0;
}
