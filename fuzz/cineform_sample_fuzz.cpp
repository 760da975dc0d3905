// One CineForm sample's bytes decoded as a frame of a fixed small size, as
// 4:2:2 or (first byte odd) as a Bayer frame.
#include <cstdint>
#include <vector>

#include "core/formats/cineform_dec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    CineformInfo info{};
    info.width = 64;
    info.height = 32;
    info.frame_count = 1;
    const bool bayer = size > 0 && (data[0] & 1);
    info.bayer = bayer ? 1 : 0;
    info.channels = bayer ? 4 : 3;
    info.chroma_format = bayer ? 0 : 1;
    std::int32_t info_set = size > 0 && (data[0] & 2) ? 0 : 1;
    std::vector<std::uint16_t> out(64 * 32 * 2);
    cineform_dec_decode_sample(&info, &info_set, data, size, out.data());
    return 0;
}
