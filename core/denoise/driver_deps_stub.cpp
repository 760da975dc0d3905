// TEMPORARY stand-ins until the real modules land on this branch.
#include <cstring>
#include <vector>

#include "core/denoise/bayer_sinks.h"
#include "core/denoise/denoise_driver.h"
#include "core/denoise/driver_deps.h"

void bin_green_half(const u16 *frame, i32 width, i32 height, u16 *half) {
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x)
            half[y * (width / 2) + x] = static_cast<u16>(
                (frame[2 * y * width + 2 * x + 1] + frame[(2 * y + 1) * width + 2 * x] + 1) >> 1);
}
void bilateral_prefilter(u16 *, i32, i32, float) {}
i32 vision_optical_flow(const u16 *, const u16 *, i32 width, i32 height, float *fx, float *fy) {
    std::memset(fx, 0, sizeof(float) * width * height);
    std::memset(fy, 0, sizeof(float) * width * height);
    return 0;
}
float flow_centre_weight(float **, float **, i32, i32, i32, i32, float *mean_out) {
    if (mean_out) *mean_out = 0;
    return 0.3f;
}
void temporal_filter_default_params(TemporalFilterParams *p) { *p = {9, 1.0f, 0.0f}; }
float estimate_noise_sigma(const u16 *, i32, i32) { return 100.0f; }
u16 *dark_frame_load(const char *, i32, i32) { return nullptr; }
void dark_frame_free(u16 *d) { delete[] d; }
i32 dark_frame_auto_estimate(const char *, u16 *, std::uint32_t *count) {
    if (count) *count = 0;
    return -1;
}
void dark_frame_subtract(u16 *, const u16 *, i32, i32) {}
HotPixelList *hotpixel_profile_load(const char *, i32) { return nullptr; }
void hotpixel_profile_free(HotPixelList *) {}
void hotpixel_apply(const HotPixelList *, u16 *, i32, i32) {}
void spatial_wavelet_denoise(u16 *, i32, i32, float, float) {}
void bayer_unsharp_mask(u16 *, i32, i32, float, float) {}
void collect_training_patches(const u16 *, const u16 *, i32, i32, i32, const char *, i32, float,
                              float) {}
i32 set_frame_header_from_mov(const char *) { return -1; }
std::int64_t prores_raw_encode_frame(const u16 *, std::uint32_t, i32, std::uint8_t *,
                                     std::uint64_t) {
    return -1;
}
i32 probe_camera_metadata(const char *, char *camera, i32, std::uint32_t *iso) {
    camera[0] = 0;
    *iso = 0;
    return -1;
}
std::unique_ptr<BayerSink> open_prores_raw_sink(const OutputChoice &, FrameSource *,
                                                const std::string &, const std::string &output_path,
                                                DenoiseResult *result) {
    std::fprintf(stderr, "denoise_file: cannot open output '%s'\n", output_path.c_str());
    *result = DENOISE_ERR_OUTPUT;
    return nullptr;
}
static void copy_centre(u16 *out, u16 **frames, i32 centre, i32 w, i32 h) {
    std::memcpy(out, frames[centre], sizeof(u16) * w * h);
}
void temporal_filter_nlm(u16 *out, u16 **frames, float **, float **, i32, i32 centre, i32 w,
                         i32 h, float, float, const float *) {
    copy_centre(out, frames, centre, w, h);
}
void temporal_filter_vst_bilateral(u16 *out, u16 **frames, float **, float **, i32, i32 centre,
                                   i32 w, i32 h, float, float) {
    copy_centre(out, frames, centre, w, h);
}
void temporal_filter_bilateral(u16 *out, u16 **frames, float **, float **, i32, i32 centre, i32 w,
                               i32 h, float) {
    copy_centre(out, frames, centre, w, h);
}
std::int32_t write_preview_movie(const char *, const char *, std::int32_t, std::int32_t, float,
                                 const std::uint8_t *, std::size_t) {
    return -2;
}
