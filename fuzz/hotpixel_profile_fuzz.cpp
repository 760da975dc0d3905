/*
 * Parses the input as a hot-pixel profile, from memory and again from a file, and applies each
 * list parsed from memory to a small flat frame.
 */
#include <unistd.h>

#include <vector>

#include "core/denoise/hotpixel_profile.h"
#include "core/formats/io/file_io.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // From memory at a few ISOs, and once through the file loader.
    MemorySource bytes(data, size);
    for (int iso : {1, 800, 100000}) {
        HotPixelList *l = hotpixel_profile_parse(bytes, "fuzz", iso);
        if (l) {
            // A new frame per list, so one ISO's corrections don't reach the next.
            std::vector<u16> frame(64 * 48, 1000);
            hotpixel_apply(l, frame.data(), 64, 48);
            hotpixel_profile_free(l);
        }
    }
    std::string path = fuzz::write_temp(data, size, ".bin");
    hotpixel_profile_free(hotpixel_profile_load(path.c_str(), 3200));
    unlink(path.c_str());
    return 0;
}
