// denoise_file for sources that deliver planar RGB: the CPU temporal filter
// on the calling thread, written as ProRes 4444, OpenEXR or CineForm.
#include "core/denoise/rgb_denoise.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/denoise/bridge.h"
#include "core/denoise/denoise.h"
#include "core/denoise/denoise_driver.h"
#include "core/denoise/output_sinks.h"
#include "core/denoise/pipeline_stats.h"
#include "core/denoise/run_lock.h"
#include "core/denoise/run_params.h"
#include "core/denoise/window_flow.h"
#include "core/formats/io/log_sink.h"

namespace {

using Clock = std::chrono::steady_clock;
// Caps memory as well as work: each held frame costs 16 bytes per pixel (6 of RGB, 2 of luma, 8 of
// flow), so 17 buffers of 4096x2160 take about 2.4 GB.
constexpr int kMaxHeld = 16;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Variance-stabilising square root: shot noise, which grows with the signal, gets a nearly even
// spread, so one strength suits dark and bright pixels. Values below 0 are clamped to keep the
// root real.
inline float anscombe(float v) {
    return 2.0f * std::sqrt(std::max(v, 0.0f) + 0.375f);
}

}  // namespace

void rgb_temporal_default_params(TemporalFilterParams *p) {
    *p = {DENOISE_DEFAULT_WINDOW, DENOISE_DEFAULT_STRENGTH, 0.0f};
}

// Expects three full planes in a row, R, G, then B, not interleaved samples. The Rec. 709 weights
// add up to 1, so a grey pixel keeps its value.
void rgb_to_luma(const u16 *rgb, std::int32_t width, std::int32_t height, u16 *luma) {
    const std::size_t n = std::size_t(width) * std::size_t(height);
    const u16 *r = rgb, *g = rgb + n, *b = rgb + 2 * n;
    for (std::size_t i = 0; i < n; ++i) {
        const float y = 0.2126f * r[i] + 0.7152f * g[i] + 0.0722f * b[i];
        luma[i] = y > 65535.0f ? 65535 : static_cast<u16>(std::trunc(y + 0.5f));
    }
}

// Averages the absolute Laplacian of the green plane and scales it to a noise level. Flat areas
// and even ramps give 0, while fine detail counts as noise and raises the result. A frame under 3
// pixels either way has no interior pixel and yields NaN.
float rgb_temporal_estimate_noise(const u16 *rgb, std::int32_t width, std::int32_t height) {
    float sigma = NAN;
    if (height >= 3 && width >= 3) {
        const u16 *g = rgb + std::size_t(width) * std::size_t(height);
        double sum = 0;
        std::size_t n = 0;
        for (int y = 1; y <= height - 2; ++y)
            for (int x = 1; x <= width - 2; ++x) {
                const std::size_t i = std::size_t(y) * width + x;
                const double lap = 4.0 * g[i] - (g[i - width] + g[i + width] + g[i - 1] + g[i + 1]);
                sum += std::fabs(lap);
                ++n;
            }
        sigma = static_cast<float>(sum / double(n) * 0.2215);
    }
    CG_LOG_INFO("rgb_temporal: noise estimate = %.1f (16-bit)", sigma);
    return sigma;
}

// Averages each centre pixel with the samples its flow points to in the other frames, in the
// Anscombe domain, and converts the mean back. out_plane must not be one of the neighbour planes:
// rows run in parallel and a displaced sample may come from a row already written.
void rgb_temporal_filter_channel(u16 *out_plane, u16 **planes, float **flow_x, float **flow_y,
                                 std::int32_t count, std::int32_t centre, std::int32_t width,
                                 std::int32_t height, float s) {
    // A strength of 0 would make every neighbour's weight 0/0; it leaves the
    // centre alone instead.
    const float inv_2s2 = s > 0 ? 1.0f / (2.0f * s * s) : 0.0f;
    const bool use_neighbours = s > 0;
    tbb::parallel_for(0, height, [&](int y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t i = std::size_t(y) * width + x;
            const float ac = anscombe(planes[centre][i]);
            // The centre enters with weight 1, so a pixel whose neighbours are all rejected comes
            // out as it was.
            float num = ac, den = 1.0f;
            for (int k = 0; use_neighbours && k < count; ++k) {
                if (k == centre || !flow_x[k] || !flow_y[k]) continue;
                const float u = flow_x[k][i], v = flow_y[k][i];
                const float sx = x + u, sy = y + v;
                // Written as negations so that a NaN flow is rejected too. The upper limits leave
                // room for the right and lower samples: at width 1920, sx stays below 1919, so ix
                // + 1 is at most 1919.
                if (!(sx >= 0) || sx >= width - 1 || !(sy >= 0) || sy >= height - 1) continue;
                const int ix = static_cast<int>(sx), iy = static_cast<int>(sy);
                const float fx = sx - ix, fy = sy - iy;
                const u16 *p = planes[k] + std::size_t(iy) * width + ix;
                const float sample = (1 - fx) * (1 - fy) * p[0] + fx * (1 - fy) * p[1] +
                                     (1 - fx) * fy * p[width] + fx * fy * p[width + 1];
                const float a = anscombe(sample);
                const float d = a - ac;
                // Two weights: likeness of value, then shortness of motion. A neighbour that
                // differs by s and moved 4 pixels counts exp(-0.5) * exp(-1), about 0.22 of the
                // centre.
                const float wgt = std::exp(-d * d * inv_2s2) * std::exp(-(u * u + v * v) / 16.0f);
                num += a * wgt;
                den += wgt;
            }
            // Halving the mean undoes the factor 2 in anscombe, so that m * m - 0.375 is its
            // inverse: a value of 1000 maps to 63.26, m is 31.63 and the result is 1000 again.
            const float m = num / std::max(den, 0.000001f) * 0.5f;
            const float value = std::max(m * m - 0.375f, 0.0f);
            out_plane[i] = static_cast<u16>(std::trunc(std::min(value, 65535.0f) + 0.5f));
        }
    });
}

// Runs the channel filter on R, G and B in turn with the same flow, so the three colours are
// sampled at the same displaced position.
void rgb_temporal_filter(u16 *out, u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                         std::int32_t centre, std::int32_t width, std::int32_t height,
                         const TemporalFilterParams *p) {
    const std::size_t n = std::size_t(width) * std::size_t(height);
    std::vector<u16 *> planes(count);
    for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < count; ++k) planes[k] = frames[k] + c * n;
        rgb_temporal_filter_channel(out + c * n, planes.data(), flow_x, flow_y, count, centre,
                                    width, height, p->strength);
    }
}

// Runs a whole clip: fills the window, then filters, writes and slides one frame at a time. It
// closes src on both return paths, so the caller must not use the source afterwards.
DenoiseResult denoise_rgb_run(FrameSource *src, const char *input_path, const char *output_path,
                              const DenoiseCConfig &cfg, DenoiseProgressCallback progress,
                              void *user, DenoiseRunReport *report) {
    (void)input_path;
    std::lock_guard lock(core_run_lock());
    const ScopedRunLog bound(cfg.logger, cfg.error, true);
    const int w = static_cast<int>(src->width), h = static_cast<int>(src->height);
    const int frame_count = static_cast<int>(src->frame_count);
    CG_LOG_INFO(
        "denoise_file: RGB input detected (format=%d) — routing to RGB pipeline (ProRes "
        "4444 output)",
        src->format);
    const TrimRange range = denoise_trim_range(cfg, frame_count);
    const int start = range.start, end = range.end, total = range.total;
    const float fps = src->fps > 0 ? src->fps : 24.0f;
    TemporalFilterParams params;
    rgb_temporal_default_params(&params);
    params.window_size = denoise_window(cfg);
    params.strength = denoise_strength(cfg);
    params.noise_sigma = cfg.noise_sigma;
    // The window cannot outgrow the range or the cap: 9 frames asked of a range of 6 gives 6, with
    // half at 3.
    const int Wn = std::max(std::min({params.window_size, total, kMaxHeld}), 1);
    const int half = Wn / 2;

    // Preset to an error so that a null sink is reported as a failure even if the call leaves the
    // code alone.
    DenoiseResult open_rc = DENOISE_ERR_OUTPUT;
    std::unique_ptr<RgbSink> sink =
        open_rgb_output_sink(cfg.output_format, src->format, w, h, fps, output_path, &open_rc);
    if (!sink) {
        frame_source_close(src);
        return open_rc;
    }

    DenoiseResult result = DENOISE_OK;
    PipelineStats &st = pipeline_stats();
    st = PipelineStats{};
    // Stays false when no frame could be read or the buffers could not be had, which leaves out
    // the final progress call and the summary.
    bool looped = false;
    Clock::time_point clock = Clock::now();
    // Frames of the clip that could not be read, each replaced by its
    // neighbour so the output keeps the clip's frame count and timing.
    std::vector<std::int32_t> replaced;
    try {
        const std::size_t n = std::size_t(w) * std::size_t(h);
        // One buffer more than the window holds: the next frame is read into the
        // spare, so a failed read never destroys a frame still in the window.
        struct Entry {
            std::vector<u16> rgb, luma;
            std::vector<float> fx, fy;
        };
        std::vector<Entry> entries(Wn + 1);
        for (Entry &en : entries) {
            en.rgb.resize(3 * n);
            en.luma.resize(n);
            en.fx.resize(n);
            en.fy.resize(n);
        }
        // Sliding moves these indices, not the pixel data; order[count] is the spare.
        std::vector<int> order(Wn + 1);  // window order: order[0..count-1] valid
        for (int k = 0; k <= Wn; ++k) order[k] = k;
        std::vector<u16> out(3 * n);

        if (start > 0) {
            std::vector<u16> skip(3 * n);
            // Reads advance the source one frame at a time, so frames before the range are read
            // and dropped; a failure here is not recorded, as none of them is written.
            for (int k = 0; k < start; ++k) frame_source_read_rgb(src, skip.data());
            CG_LOG_INFO("denoise_file_rgb: skipped %d frames to trim start", start);
        }
        const auto copy_entry = [&](int from, int to) {
            entries[to].rgb = entries[from].rgb;
            entries[to].luma = entries[from].luma;
        };
        // A frame that cannot be read takes the one before it, or the first
        // good one when none came before.
        int first_good = -1;
        for (int k = 0; k < Wn; ++k) {
            if (frame_source_read_rgb(src, entries[k].rgb.data()) == 0) {
                rgb_to_luma(entries[k].rgb.data(), w, h, entries[k].luma.data());
                // With frames 0, 1 and 3 of the window unreadable, frame 2 fills 0 and 1 when it
                // arrives and 3 afterwards; all three are listed in replaced.
                if (first_good < 0) {
                    first_good = k;
                    for (int j = 0; j < k; ++j) copy_entry(k, j);
                }
                continue;
            }
            replaced.push_back(start + k);
            if (first_good >= 0) copy_entry(k - 1, k);
        }
        const int count = Wn;
        CG_LOG_INFO("denoise_file_rgb: loaded %d/%d frames, %dx%d, fps=%.2f",
                    Wn - static_cast<int>(replaced.size()), Wn, w, h, fps);
        if (first_good < 0) {
            CG_RUN_FAIL("denoise_file_rgb", "failed to read any frames — aborting");
            replaced.clear();
            result = DENOISE_ERR_INPUT;
        } else {
            int next_src = start + count;
            if (params.noise_sigma == 0.0f)
                params.noise_sigma = rgb_temporal_estimate_noise(entries[0].rgb.data(), w, h);
            CG_LOG_INFO(
                "denoise_file_rgb: noise=%.1f, strength=%.2f, window=%d, format=%d → "
                "ProRes 4444",
                params.noise_sigma, params.strength, Wn, src->format);
            clock = Clock::now();
            looped = true;
            std::vector<u16 *> frames(Wn);
            std::vector<float *> fx(Wn), fy(Wn);
            for (int i = 0; i < total; ++i) {
                if (progress && progress(i, total, user) != 0) {
                    result = DENOISE_CANCELLED;
                    break;
                }
                // Near the ends the window stands still and the centre moves. For 10 frames and a
                // window of 5 the centre is 0, 1, then 2 for frames 2 to 7, then 3 and 4.
                int c = i < half ? i : (i < total - half ? half : Wn - total + i);
                c = std::max(c, 0);
                if (c >= count) c = count - 1;
                auto t0 = Clock::now();
                for (int k = 0; k < count; ++k) {
                    Entry &en = entries[order[k]];
                    frames[k] = en.rgb.data();
                    if (k == c) {
                        fx[k] = fy[k] = nullptr;
                        continue;
                    }
                    fx[k] = en.fx.data();
                    fy[k] = en.fy.data();
                }
                std::vector<const u16 *> lumas(count);
                for (int k = 0; k < count; ++k) lumas[k] = entries[order[k]].luma.data();
                // Flow must run from the centre to each neighbour, since the filter reads
                // neighbour k at x + u, y + v.
                window_optical_flow(lumas[c], lumas.data(), count, c, w, h, fx.data(), fy.data());
                st.flow += seconds_since(t0);
                t0 = Clock::now();
                rgb_temporal_filter(out.data(), frames.data(), fx.data(), fy.data(), count, c, w, h,
                                    &params);
                st.temporal += seconds_since(t0);
                t0 = Clock::now();
                const bool ok = sink->write(out.data(), start + i, i);
                st.encode_write += seconds_since(t0);
                if (!ok) {
                    result = DENOISE_ERR_WRITE;
                    break;
                }
                st.frames += 1;
                // Sliding begins once the centre has reached the middle: with a window of 5, frame
                // 2 brings in frame 5. After the range's last frame is in, the window stays put.
                if (i >= half && next_src < end) {
                    t0 = Clock::now();
                    const int spare = order[count];
                    if (frame_source_read_rgb(src, entries[spare].rgb.data()) == 0) {
                        rgb_to_luma(entries[spare].rgb.data(), w, h, entries[spare].luma.data());
                    } else {
                        copy_entry(order[count - 1], spare);
                        replaced.push_back(next_src);
                    }
                    ++next_src;
                    // Must follow the read, which still uses the old order. With count 3, {0, 1,
                    // 2, 3} becomes {1, 2, 3, 0}: the spare turns newest and the oldest turns
                    // spare.
                    std::rotate(order.begin(), order.begin() + 1, order.begin() + count + 1);
                    st.frame_io += seconds_since(t0);
                }
                if (i % 10 == 0 || i == total - 1)
                    CG_LOG_INFO("denoise_file_rgb: frame %d/%d (%.2f fps)", i + 1, total,
                                (i + 1) / std::max(seconds_since(clock), 1e-9));
            }
        }
    } catch (const std::bad_alloc &) {
        result = DENOISE_ERR_ALLOC;
    }
    // The last word is the count of frames done, as for Bayer runs.
    if (looped && progress) progress(st.frames, total, user);
    // Finished before the summary, so a movie that cannot be completed is
    // never announced as done.
    if (!sink->finish(result == DENOISE_OK) && result == DENOISE_OK) result = DENOISE_ERR_WRITE;
    if (looped) {
        const double secs = seconds_since(clock);
        CG_LOG_INFO("%s", "");
        CG_LOG_INFO(result == DENOISE_OK ? "denoise_file_rgb: DONE — %d frames in %.1fs (%.2f fps)"
                                         : "denoise_file_rgb: %d frames filtered in %.1fs (%.2f "
                                           "fps) before the run ended",
                    st.frames, secs, secs > 0 ? st.frames / secs : 0.0);
        CG_LOG_INFO("  flow=%.1fs  temporal=%.1fs  encode=%.1fs  io=%.1fs", st.flow, st.temporal,
                    st.encode_write, st.frame_io);
    }
    st = PipelineStats{};
    if (!replaced.empty()) {
        DenoiseRunReport made{replaced};
        CG_LOG_WARNING("denoise_core: %s", denoise_replaced_frames_text(made).c_str());
        if (report) *report = std::move(made);
    }
    // Set after the assignment above, which replaces the whole report. Once the sink is open,
    // cancelled and failed runs get the path too.
    if (report) report->output_path = sink->output_path();
    frame_source_close(src);
    return result;
}
