// The DNG container: TIFF structure, the raw IFD, strips and tiles, and the
// samples they hold (uncompressed or lossless JPEG).
#include <cstdint>
#include <vector>

#include "core/formats/dng/dng_reader.h"
#include "core/formats/io/file_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    MemorySource src(data, size);
    DngInfo info;
    if (dng_read_info_from(src, &info) != 0) return 0;
    // The caller allocates the frame from the header; keep that bounded here.
    const std::uint64_t n = std::uint64_t{info.width} * info.height;
    if (n > (std::uint64_t{1} << 22)) return 0;
    std::vector<std::uint16_t> frame(static_cast<std::size_t>(n));
    const int shift =
        info.bits_per_sample >= 1 && info.bits_per_sample <= 15 ? 16 - info.bits_per_sample : 0;
    if (dng_decode_image(src, info, frame.data(), shift, "fuzz") == 0)
        dng_rephase_to_rggb(frame.data(), info.width, info.height, info.cfa_pattern);
    return 0;
}
