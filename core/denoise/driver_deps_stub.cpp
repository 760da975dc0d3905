// TEMPORARY stand-ins until the ProRes RAW modules land on this branch.
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/denoise/bayer_sinks.h"
#include "core/denoise/denoise_driver.h"
#include "core/denoise/driver_deps.h"

i32 set_frame_header_from_mov(const char *) { return -1; }
// The byte count is signed, which leaves room for -1 as failure; out is left unwritten then.
std::int64_t prores_raw_encode_frame(const u16 *, std::uint32_t, i32, std::uint8_t *,
                                     std::uint64_t) {
    return -1;
}
i32 probe_camera_metadata(const char *, char *camera, i32, std::uint32_t *iso) {
    // Both outputs are set before failing, so a caller that reads them anyway finds an empty,
    // terminated name and ISO 0.
    camera[0] = 0;
    *iso = 0;
    return -1;
}
std::unique_ptr<BayerSink> open_prores_raw_sink(const OutputChoice &, FrameSource *,
                                                const std::string &, const std::string &output_path,
                                                DenoiseResult *result) {
    std::fprintf(stderr, "denoise_file: cannot open output '%s'\n", output_path.c_str());
    *result = DENOISE_ERR_OUTPUT;
    // The reason is already in *result when null comes back, and result must therefore point to a
    // real value.
    return nullptr;
}
std::int32_t write_preview_movie(const char *, const char *, std::int32_t, std::int32_t, float,
                                 const std::uint8_t *, std::size_t) {
    // Fails before touching any argument, so no movie is created.
    return -2;
}
