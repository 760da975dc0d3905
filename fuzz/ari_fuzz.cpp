// ARRIRAW: the frame header, the unpackers and the folder reader.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/formats/arri/ari_reader.h"
#include "fuzz/fuzz_util.h"

namespace {

// A folder of our own: the reader opens every ".ari" file beside the input.
const std::string &frame_path() {
    static const std::string path = [] {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/cg-fuzz-ari-XXXXXX";
        if (!mkdtemp(templ.data())) return std::string();
        static std::string dir;
        dir = templ;
        std::atexit([] { rmdir(dir.c_str()); });
        return templ + "/F_0001.ari";
    }();
    return path;
}

constexpr std::uint64_t kMaxSamples = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The unpackers on their own: a small frame from the first bytes, the
    // rest as its data.
    if (size >= 3) {
        AriHeader h{};
        h.width = 2u * (data[0] % 40 + 1);
        h.height = data[1] % 40 + 1u;
        h.bit_depth = (data[2] & 1) ? 13 : 12;
        h.mosaic = (data[2] & 2) ? ARI_MOSAIC_GBRG : ARI_MOSAIC_GRBG;
        const std::int32_t stride = static_cast<std::int32_t>(h.width) + (data[2] >> 4);
        std::vector<std::uint16_t> out(static_cast<std::size_t>(stride) * h.height);
        ari_unpack(data + 3, size - 3, &h, out.data(), stride);
        ari_unpack_rggb(data + 3, size - 3, &h, out.data(), stride);
    }

    // A whole frame file: header, data checks and the reader.
    std::uint8_t header[kAriHeaderBytes] = {};
    if (size > 0) std::memcpy(header, data, std::min<std::size_t>(size, sizeof header));
    AriHeader h;
    if (ari_parse_header(header, &h) == 0 && std::uint64_t{h.width} * h.height <= kMaxSamples) {
        std::uint64_t n = 0;
        std::vector<std::uint16_t> out(std::size_t{h.width} * h.height);
        if (ari_data_extent(&h, size, &n) == 0)
            ari_unpack_rggb(data + h.data_offset, n, &h, out.data(), static_cast<int>(h.width));
        const std::string &path = frame_path();
        if (!path.empty()) {
            std::FILE *f = std::fopen(path.c_str(), "wb");
            if (f) {
                std::fwrite(data, 1, size, f);
                std::fclose(f);
                AriReader r;
                if (ari_reader_open(&r, path.c_str()) == 0) {
                    ari_reader_read_frame(&r, out.data());
                    ari_reader_close(&r);
                }
                unlink(path.c_str());
            }
        }
    }
    return 0;
}
