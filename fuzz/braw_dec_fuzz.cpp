// Frame bytes decoded into a fixed-size frame.
#include <cstdint>
#include <vector>

#include "core/formats/braw/braw_dec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    constexpr std::uint32_t kWidth = 64, kHeight = 32;
    static std::vector<std::uint16_t> out(kWidth * kHeight);
    BrawDecoder dec;
    if (braw_decoder_init(&dec) != 0) return 0;
    std::uint32_t w = 0, h = 0;
    braw_probe_frame_header(data, size, &w, &h);
    BrawHeader hdr;
    braw_decode_frame(&dec, data, size, out.data(), kWidth, kWidth, kHeight, &hdr);
    braw_decoder_release(&dec);
    return 0;
}
