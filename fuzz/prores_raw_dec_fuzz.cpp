// The ProRes RAW frame decoder on arbitrary bytes, into a frame whose size
// gives whole and partial tiles in both directions.
#include <tbb/task_arena.h>

#include <cstdint>
#include <vector>

#include "core/formats/prores_raw/prores_raw_dec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    constexpr int kWidth = 368, kHeight = 40;
    static std::vector<std::uint16_t> out(kWidth * kHeight);
    if (size > 0x7FFFFFFF) return 0;
    // An exact-size copy, so that any read past the frame is caught.
    std::vector<std::uint8_t> frame(data, data + size);
    // One thread: the tiles of a small frame do not pay for a thread pool.
    static tbb::task_arena arena(1);
    arena.execute([&] {
        prores_raw_decode_frame(frame.data(), static_cast<std::int32_t>(frame.size()), out.data(),
                                kWidth, kHeight);
    });
    return 0;
}
