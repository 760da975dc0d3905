// Frame bytes decoded into a frame of the size their header gives (up to a
// bound). Not every sample is checked to be written: the decoder leaves the
// areas no tile codes as the caller's buffer held them, by design.
#include <cstdint>
#include <vector>

#include "core/formats/braw/braw_dec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    constexpr std::uint32_t kMaxSamples = 512 * 512;
    std::uint32_t w = 64, h = 32;
    std::uint32_t hw = 0, hh = 0;
    // A header's own size where it is one a fuzzer can afford; otherwise a
    // small frame, which the decoder must refuse for not matching.
    if (braw_probe_frame_header(data, size, &hw, &hh) == 0 && hw > 0 && hh > 0 &&
        std::uint64_t{hw} * hh <= kMaxSamples) {
        w = hw;
        h = hh;
    }
    BrawDecoder dec;
    if (braw_decoder_init(&dec) != 0) return 0;
    std::vector<std::uint16_t> out(std::size_t{w} * h);
    BrawHeader hdr;
    braw_decode_frame(&dec, data, size, out.data(), w, w, h, &hdr);
    braw_decoder_release(&dec);
    return 0;
}
