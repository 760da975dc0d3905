// The lossless JPEG decoder on its own: the first two bytes pick the output
// size, the rest is the stream; every sample of a decoded frame is checked to
// be written.
#include <cstdint>
#include <vector>

#include "core/formats/dng/ljpeg_dec.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const int w = 1 + data[0];
    const int h = 1 + data[1];
    fuzz::check_every_sample_written(static_cast<std::size_t>(w) * h, [&](std::uint16_t *out) {
        return ljpeg_decode(data + 2, size - 2, out, w, h);
    });
    return 0;
}
