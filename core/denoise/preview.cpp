// One denoised frame of a Bayer clip, written as a one-frame ProRes RAW movie
// for the before/after view. Everything runs on the calling thread with
// buffers of its own; the frame is treated the way a run would treat it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/denoise/bridge.h"
#include "core/denoise/denoise.h"
#include "core/denoise/denoise_driver.h"
#include "core/denoise/ml_align.h"
#include "core/denoise/ml_guard.h"
#include "core/denoise/motion.h"
#include "core/denoise/noise_model.h"
#include "core/denoise/postfilter_gate.h"
#include "core/denoise/run_lock.h"
#include "core/denoise/run_params.h"
#include "core/denoise/sensor_defects.h"
#include "core/denoise/spatial_denoise.h"
#include "core/denoise/temporal_filter.h"
#include "core/denoise/window_flow.h"
#include "core/denoise/window_load.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "core/formats/prores_raw/prores_raw_sink.h"

namespace {

// 50 MiB (50 * 1024 * 1024) for the one encoded frame; the encoder is handed this size as its
// limit.
constexpr std::size_t kEncodedCapacity = 52428800;

// The window of a preview: first frame, frames held and the centre's index.
struct PreviewWindow {
    int first = 0, n = 0, c = 0;
};

// Centres the window on the frame, then slides it inward at the clip's ends so that it stays full.
// Frame 9 of 10 with a window of 5 starts at 7, slides back to 5, and the centre's index becomes
// 4. An index past the end settles on the last frame held; a negative one leaves c negative, which
// the caller clamps. An empty clip gives n = 0.
PreviewWindow preview_window(int frame_index, int window_size, int frame_count) {
    PreviewWindow pw;
    const int W = std::min(window_size, frame_count);
    int first = std::max(frame_index - W / 2, 0);
    if (first + W > frame_count) first = frame_count - W;
    first = std::max(first, 0);
    pw.first = first;
    pw.n = first + W > frame_count ? frame_count - first : W;
    pw.c = frame_index - first;
    if (pw.c >= pw.n) pw.c = pw.n - 1;
    return pw;
}

}  // namespace

// Loads and repairs the window, merges it into `out`, then refines `out` in place and encodes it.
// The source stays the caller's to close, and the result of `write_movie` is returned as it is.
// `params` ties the stages together: the noise figures set before or during the merge steer each
// stage after it.
std::int32_t denoise_preview_run(
    FrameSource *src, const std::string &input_path, std::int32_t frame_index,
    const DenoiseCConfig &cfg,
    const std::function<std::int32_t(const std::uint8_t *, std::size_t)> &write_movie) {
    const int w = static_cast<int>(src->width), h = static_cast<int>(src->height);
    const int hw = w / 2, hh = h / 2;
    const int frame_count = static_cast<int>(src->frame_count);
    PreviewWindow pw = preview_window(frame_index, cfg.window_size, frame_count);
    if (pw.n < 1) return DENOISE_ERR_INPUT;
    const std::size_t n_samples = std::size_t(w) * std::size_t(h);
    const std::size_t n_half = std::size_t(hw) * std::size_t(hh);

    std::vector<std::vector<u16>> frames, guides;
    std::vector<u16> out;
    try {
        frames.assign(pw.n, std::vector<u16>(n_samples));
        guides.assign(pw.n, std::vector<u16>(n_half));
        out.resize(n_samples);
    } catch (const std::bad_alloc &) {
        return DENOISE_ERR_ALLOC;
    }

    const SensorDefects defects = load_sensor_defects(cfg, input_path, w, h, false);

    bool skipped = true;
    const int n = load_window(
        src, pw.first, pw.n, frames[0].data(), [&](int k) { return frames[k].data(); },
        [&](int k) {
            // Repair comes first because the guide is made from the same buffer: a defect left in
            // would reach the guide and so the alignment.
            defects.repair(frames[k].data(), w, h);
            make_flow_guide(frames[k].data(), w, h, guides[k].data());
        },
        &skipped);
    if (!skipped || n == 0) return DENOISE_ERR_INPUT;
    // The load may deliver fewer frames than the window asked for, so the centre is clamped again:
    // with index 4 and only 3 frames loaded it becomes 2.
    int c = std::max(pw.c, 0);
    if (c >= n) c = n - 1;

    // What the temporal filter averaged per cell (the ML path does not say).
    std::vector<float> support;
    TemporalFilterParams params{};
    temporal_filter_default_params(&params);
    params.strength = denoise_strength(cfg);
    // A first noise estimate from the centre frame alone. The ML path keeps it; the other path
    // replaces it once flows exist.
    params.noise = clip_noise(frames[c].data(), w, h, cfg.noise_sigma, &params.noise_sigma);

    std::vector<u16 *> fp(n);
    for (int k = 0; k < n; ++k) fp[k] = frames[k].data();
    std::vector<const u16 *> images(n);
    for (int k = 0; k < n; ++k) images[k] = guides[k].data();
    if (cfg.use_ml && ml_denoise_available()) {
        try {
            MlWindowAligner aligner(w, h);
            ml_denoise_checked(out.data(), aligner.align(fp.data(), images.data(), n, c),
                               MlWindowAligner::kFrames, MlWindowAligner::kCentre, w, h,
                               params.noise_sigma, params.noise);
        } catch (const std::bad_alloc &) {
            return DENOISE_ERR_ALLOC;
        }
    } else {
        // These vectors own the flow planes that `fx` and `fy` point into, so they must outlive
        // the filter call below.
        std::vector<std::vector<float>> px(n), py(n);
        std::vector<float *> fx(n, nullptr), fy(n, nullptr);
        try {
            // Support is collected only when the spatial pass will run; otherwise the vector stays
            // empty.
            if (cfg.spatial_strength > 0) {
                support.assign(n_half, 0.0f);
                params.support = support.data();
            }
            for (int k = 0; k < n; ++k) {
                // The centre needs no flow to itself, so its entries stay null.
                if (k == c) continue;
                px[k].assign(n_half, 0.0f);
                py[k].assign(n_half, 0.0f);
                fx[k] = px[k].data();
                fy[k] = py[k].data();
            }
        } catch (const std::bad_alloc &) {
            return DENOISE_ERR_ALLOC;
        }
        // Flows are found between the half-size guides, hence `hw` and `hh`, while the filter
        // below takes the full-size frames.
        window_optical_flow(guides[c].data(), images.data(), n, c, hw, hh, fx.data(), fy.data());
        // Needs the flows, so it follows them, and must precede the filter, which reads `params`.
        // The new figures also reach the spatial pass, the post-filter gate and the sharpening.
        params.noise = temporal_window_noise(fp.data(), fx.data(), fy.data(), n, c, w, h,
                                             cfg.noise_sigma, &params.noise_sigma);
        metal_tf_filter_frame(out.data(), fp.data(), fx.data(), fy.data(), n, c, w, h, &params);
    }
    // After the ML path `support` is empty, so the spatial pass gets null in its place.
    if (cfg.spatial_strength > 0)
        spatial_wavelet_denoise(out.data(), w, h, params.noise, cfg.spatial_strength,
                                support.empty() ? nullptr : support.data());
    // The gate looks at the centre frame as loaded and repaired, not at `out`, whose noise the
    // merge has already changed.
    if (cfg.use_cnn_postfilter &&
        !postfilter_sees_texture(params.noise_sigma, frames[c].data(), w, h)) {
        // The MPS version is preferred, the other is the fallback; with neither available the
        // frame goes on without this step and the preview still succeeds.
        if (mps_postfilter_available()) {
            mps_postfilter_reset_smoothing();
            mps_postfilter_process(out.data(), w, h, 0.65f);
        } else if (postfilter_available())
            postfilter_process(out.data(), out.data(), w, h);
    }
    bayer_unsharp_mask(out.data(), w, h, 0.45f, params.noise_sigma);

    std::vector<std::uint8_t> encoded;
    try {
        // Allocated only now, after the denoising, so a failure here still returns before anything
        // is written.
        encoded.resize(kEncodedCapacity);
    } catch (const std::bad_alloc &) {
        return DENOISE_ERR_ALLOC;
    }
    // Like a run's output, the preview keeps the source's frame header, if any.
    const std::int64_t size =
        prores_raw_encode_frame(out.data(), static_cast<std::uint32_t>(w), h, encoded.data(),
                                encoded.size(), src->meta.prores_raw_header);
    if (size < 1) return DENOISE_ERR_WRITE;
    return write_movie(encoded.data(), static_cast<std::size_t>(size));
}

// Holds the run lock from before the source is opened until return. Once opened, the source is
// closed both when an RGB clip is turned away and after the preview has run.
std::int32_t denoise_preview_frame(const char *input_path, std::int32_t frame_index,
                                   const DenoiseCConfig *cfg, const char *output_mov_path) {
    if (!input_path || !cfg || !output_mov_path) return DENOISE_ERR_INPUT;
    std::lock_guard lock(core_run_lock());
    // Its lines go where a run's would: the settings' logger, from every thread.
    const ScopedRunLog bound(cfg->logger, nullptr, true);
    FrameSource src;
    if (frame_source_open(&src, input_path) != 0) return DENOISE_ERR_INPUT;
    if (src.is_rgb) {
        frame_source_close(&src);
        return DENOISE_ERR_INPUT;
    }
    const bool mov_source = src.meta.movie_metadata;
    const int w = static_cast<int>(src.width), h = static_cast<int>(src.height);
    const float fps = src.fps;
    // The result is kept so that the source can be closed before returning; the movie is written
    // inside this call, through the callback.
    const std::int32_t rc = denoise_preview_run(
        &src, input_path, frame_index, *cfg,
        [&](const std::uint8_t *bytes, std::size_t size) -> std::int32_t {
            // The input's path is passed along only when the source carries movie metadata;
            // otherwise the writer gets null.
            return write_preview_movie(output_mov_path, mov_source ? input_path : nullptr, w, h,
                                       fps, bytes, size);
        });
    frame_source_close(&src);
    return rc;
}
