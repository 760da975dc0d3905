/*
 * Indexes the input as a QuickTime file and reads its first frames, then runs format detection on
 * the same path even if the index did not open.
 */
#include <unistd.h>

#include "core/formats/frame_source.h"
#include "core/formats/quicktime/mov_index.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string path = fuzz::write_temp(data, size, ".mov");
    MovIndex idx;
    if (mov_index_open(path.c_str(), &idx) == 0) {
        for (std::uint32_t i = 0; i < idx.frame_count && i < 64; ++i) {
            std::uint8_t *bytes = nullptr;
            std::uint64_t n = 0;
            // A successful read hands over a new[] array, freed here each round.
            if (mov_index_read_frame(path.c_str(), &idx, static_cast<int>(i), &bytes, &n) == 0)
                delete[] bytes;
        }
        mov_index_free(&idx);
    }
    detect_format(path.c_str());
    unlink(path.c_str());
    return 0;
}
