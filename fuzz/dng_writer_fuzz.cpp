// The DNG writer's template: every IFD of a source file read, pointer tags
// followed, blocks copied, then one small frame written from it with the
// file's time codes moved on.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/formats/dng/dng_timecode.h"
#include "core/formats/dng/dng_writer.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Output goes to a folder of its own (the writer refuses the source's),
    // removed when the process ends.
    struct OutDir {
        std::string path;
        OutDir() {
            const char *tmp = getenv("TMPDIR");
            path = std::string(tmp && *tmp ? tmp : "/tmp") + "/cg-fuzz-dng-out-" +
                   std::to_string(getpid());
            mkdir(path.c_str(), 0755);
        }
        ~OutDir() { rmdir(path.c_str()); }
    };
    static const OutDir out_dir;
    const std::string path = fuzz::write_temp(data, size, ".dng");
    DngTemplate *t = dng_template_open(path.c_str());
    if (t) {
        std::vector<std::uint16_t> frame(8 * 6, 0x1234);
        const int bits = size ? 8 + data[size - 1] % 9 : 16;
        const int phase = size > 1 ? data[size - 2] % 4 : 0;
        const std::string out = out_dir.path + "/frame.dng";
        std::vector<std::uint8_t> codes, moved;
        if (dng_read_time_codes(path.c_str(), &codes) == DNG_OK)
            dng_time_codes_advance(codes, size > 2 ? data[size - 3] - 128 : 1, 23.976, &moved);
        dng_write_frame(t, frame.data(), 8, 6, out.c_str(), bits, phase, &moved);
        unlink(out.c_str());
        dng_template_free(t);
    }
    unlink(path.c_str());
    return 0;
}
