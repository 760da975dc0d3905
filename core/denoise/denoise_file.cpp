// denoise_file for Bayer sources: set-up, the frame loop on the calling thread
// with its optical-flow, post-filter and write workers, and the release that
// always finishes the output.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/denoise/bridge.h"
#include "core/denoise/denoise.h"
#include "core/denoise/denoise_driver.h"
#include "core/denoise/flow_banks.h"
#include "core/denoise/flow_queue.h"
#include "core/denoise/frame_window.h"
#include "core/denoise/ml_align.h"
#include "core/denoise/ml_guard.h"
#include "core/denoise/motion.h"
#include "core/denoise/noise_model.h"
#include "core/denoise/output_guard.h"
#include "core/denoise/output_sinks.h"
#include "core/denoise/pipeline_stats.h"
#include "core/denoise/postfilter_gate.h"
#include "core/denoise/run_lock.h"
#include "core/denoise/run_params.h"
#include "core/denoise/run_plan.h"
#include "core/denoise/sensor_defects.h"
#include "core/denoise/spatial_denoise.h"
#include "core/denoise/stage_worker.h"
#include "core/denoise/temporal_filter.h"
#include "core/denoise/training_patches.h"
#include "core/denoise/window_flow.h"
#include "core/formats/format_catalogue.h"
#include "core/formats/io/bad_frames.h"
#include "core/formats/io/ffprobe.h"
#include "core/formats/io/file_io.h"
#include "core/formats/io/log_sink.h"
#include "platform/big_buffer.h"
#include "platform/vision.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Run {
    // Source and range.
    FrameSource *src = nullptr;
    std::string input_path;
    int w = 0, h = 0, hw = 0, hh = 0;
    RunPlan plan;
    char camera[256] = {};
    int iso = 0;
    float noise_sigma_given = 0;  // the configured noise level, before the clip's own
    bool take_patches = false;
    bool cnn_skipped = false;  // asked for, but the clip's noise is its detail
    FrameWindow win;
    int next_src = 0;  // the clip's next frame to read
    // The filtered frames, two so one is written while the next is filtered,
    // and beside each how many samples the temporal filter averaged
    // per cell, which tells the spatial stage where it still has work.
    big_buffer::Vector<u16> out[2];
    big_buffer::Vector<float> support[2];
    // The spatial stage's planes, kept from frame to frame (one frame at a
    // time uses them).
    SpatialScratch spatial_scratch;
    FlowBanks banks;
    // The working planes of the flow guides the frame loop makes.
    FlowGuideScratch guide_scratch;
    // Defect repair.
    SensorDefects defects;
    BayerSink *sink = nullptr;
    int written = 0;  // frames the sink took
    // Frames of the clip that could not be read, each replaced by its neighbour.
    std::vector<std::int32_t> replaced;

    bool write(const u16 *frame, int number) {
        const bool ok = sink->write(frame, number);
        written += ok;
        return ok;
    }

    int centre_of(int i) const { return centre_of_window(i, win.count); }
    int centre_of_window(int i, int n) const { return plan_window_centre(plan, i, n); }

    // Dark subtraction, hot pixels and the prefiltered half-resolution green
    // image of a frame just read into ring slot s.
    void prepare(int s) {
        repair(s);
        make_guide(s);
    }
    void repair(int s) { defects.repair(win.frames[s], w, h); }
    void make_guide(int s) { make_flow_guide(win.frames[s], w, h, win.guides[s], guide_scratch); }

    // Reads the clip's next frame into the slot after the frames held and
    // returns the head of the next frame's window.
    int advance(int i) {
        if (i < plan.half || next_src >= plan.end) return win.head;
        PipelineStats &st = pipeline_stats();
        const auto t0 = Clock::now();
        const int s = win.slot(win.head, win.count);
        const int rc = frame_source_read(src, win.frames[s]);
        st.decode += seconds_since(t0);
        const auto t1 = Clock::now();
        if (rc == 0) {
            prepare(s);
        } else {
            // The frame before it stands in, so the output keeps the clip's
            // frame count and timing; the run reports it.
            const int prev = win.slot(win.head, win.count - 1);
            win.copy_slot(prev, s, std::size_t(w) * std::size_t(h));
            replaced.push_back(next_src);
        }
        win.dguide_ok[s] = 0;
        st.preproc += seconds_since(t1);
        ++next_src;
        st.frame_io += seconds_since(t0);
        return win.slot(win.head, 1);
    }

    // The window position of the next frame whose flow image waits for the
    // filter of frame i: the centre of frame i gets its denoised guide there,
    // and positions before the next centre are compared by that guide. -1
    // when no position of the next window waits.
    int waiting_position(int i, int next_head, int next_count) const {
        if (i + 1 >= plan.total) return -1;
        const int sc = win.slot(win.head, centre_of(i));
        const int k = (sc - next_head + plan.slots) % plan.slots;
        if (k >= next_count) return -1;
        return k < centre_of_window(i + 1, next_count) ? k : -1;
    }

    // The motion-compensated temporal filter of frame i into out[b].
    void temporal_step(int i, int b) {
        PipelineStats &st = pipeline_stats();
        const int c = centre_of(i);
        std::uint32_t slot_of[kMaxHeldFrames];
        win.slot_list(win.head, slot_of);
        FlowBank &fb = banks.bank(b);
        float mean_flow = 0;
        if (i >= 1)
            flow_centre_weight(fb.list_x.data(), fb.list_y.data(), win.count, c, hw, hh,
                               &mean_flow);

        u16 *out_b = out[b].data();
        const auto t0 = Clock::now();
        if (plan.mode == TemporalFilterMode::VstBilateral) {
            metal_tf_filter_ring_vst_bilateral(out_b, slot_of, nullptr, fb.list_x.data(),
                                               fb.list_y.data(), win.count, c, w, h, &plan.params);
        } else {
            // Worked out only for a spatial stage that will read it.
            TemporalFilterParams params = plan.params;
            params.support = plan.spatial > 0 ? support[b].data() : nullptr;
            metal_tf_filter_ring(out_b, slot_of, nullptr, fb.list_x.data(), fb.list_y.data(),
                                 win.count, c, w, h, &params);
        }
        st.temporal += seconds_since(t0);

        const int sc = static_cast<int>(slot_of[c]);
        make_flow_guide(out_b, w, h, win.dguides[sc], guide_scratch);
        win.dguide_ok[sc] = 1;
        banks.clear(b);
        st.frames += 1;

        if (take_patches)
            collect_training_patches(win.frames[sc], out_b, w, h, plan.start + i, camera, iso,
                                     plan.params.noise_sigma, mean_flow);

        CG_LOG_INFO("denoise_core: frame %d (%s flow=%.1fpx)", i,
                    plan.mode == TemporalFilterMode::VstBilateral ? "VST+Bilateral" : "NLM",
                    mean_flow);
    }

    // What the CNN post-filter did, so the run's end can say it: the frames
    // it ran on and the samples it changed. Only the post-filter stage, one
    // frame at a time, writes them.
    struct {
        int frames = 0;
        long long changed = 0;
        std::vector<u16> before;
    } cnn_effect;

    // What the temporal filter of bank b averaged per cell, when it says.
    const float *support_of(int b) const {
        return plan.mode == TemporalFilterMode::VstBilateral ? nullptr : support[b].data();
    }

    // Spatial wavelet and CNN stages of a finished frame (`support`: what the
    // temporal filter averaged there, or null); returns seconds spent in each
    // through the arguments.
    void postfilter(u16 *frame, const float *support, double *spatial_s, double *cnn_s) {
        auto t0 = Clock::now();
        if (plan.spatial > 0)
            spatial_wavelet_denoise(frame, w, h, plan.params.noise, plan.spatial, support,
                                    &spatial_scratch);
        *spatial_s += seconds_since(t0);
        t0 = Clock::now();
        if (plan.cnn_on) {
            const std::size_t n = std::size_t(w) * std::size_t(h);
            cnn_effect.before.assign(frame, frame + n);
            if (mps_postfilter_available()) {
                mps_postfilter_process(frame, w, h, plan.blend1);
                if (plan.two_pass) mps_postfilter_process(frame, w, h, plan.blend2);
            } else if (postfilter_available()) {
                postfilter_process(frame, frame, w, h);
            }
            ++cnn_effect.frames;
            for (std::size_t i = 0; i < n; ++i)
                cnn_effect.changed += frame[i] != cnn_effect.before[i];
        }
        *cnn_s += seconds_since(t0);
    }
};

// The write stage's job: one finished frame and its number in the clip.
struct WriteJob {
    const u16 *frame = nullptr;
    int number = 0;
    double seconds = 0;
};

// Writes the job's frame, counting the time it took.
bool write_frame(Run &r, WriteJob &job) {
    const auto t0 = Clock::now();
    const bool ok = r.write(job.frame, job.number);
    job.seconds += seconds_since(t0);
    return ok;
}

void log_cnn_state(bool use_cnn, float blend1, bool two_pass, bool four_stage) {
    if (!use_cnn) return;
    const char *tail = four_stage ? " — 4-stage pipeline" : "";
    if (mps_postfilter_available())
        CG_LOG_INFO("CNN: MPS postfilter ACTIVE (blend=%.2f, 2pass=%d)%s", blend1, two_pass ? 1 : 0,
                    tail);
    else if (postfilter_available())
        CG_LOG_INFO("CNN: CoreML postfilter ACTIVE%s", tail);
    else
        CG_LOG_WARNING("CNN: NO postfilter available! mps=%d coreml=%d",
                       mps_postfilter_available() ? 1 : 0, postfilter_available() ? 1 : 0);
}

// What the post-filter did over the run: a network that leaves every sample
// as it was is said to, rather than to be active.
void log_cnn_effect(const Run &r) {
    const auto &e = r.cnn_effect;
    if (e.frames == 0) return;
    const double samples = double(e.frames) * r.w * r.h;
    if (e.changed == 0)
        CG_LOG_INFO("CNN: post-filter ran on %d frames and changed no sample", e.frames);
    else
        CG_LOG_INFO("CNN: post-filter ran on %d frames and changed %.2f%% of their samples",
                    e.frames, 100.0 * double(e.changed) / samples);
}

// Queues the flows of frame i's window (from window_head) into bank b: all
// of them, only position `only`, or all but `skip`.
void queue_window_flows(Run &r, FlowQueue &flows, int i, int b, int window_head, int only,
                        int skip) {
    const int c = r.centre_of_window(i, r.win.count);
    const std::vector<const u16 *> refs = r.win.flow_images(window_head, r.win.count, c);
    r.banks.queue(flows, b, refs[c], c, r.win.count, refs, only, skip);
}

// The flow queue of a run and the flows that start its frame loop: frame 0's
// and, while the window is still held, frame 1's but the one that waits for
// frame 0's result. They need only the first window's flow images, so they
// run while the rest of the set-up (the noise estimate) is worked out.
struct FirstFlows {
    explicit FirstFlows(Run &r) : flows(r.hw, r.hh, vision_flow_concurrency(r.hw, r.hh)) {
        queue_window_flows(r, flows, 0, 0, r.win.head, -1, -1);
        next_head = r.plan.total > 1 ? r.advance(0) : r.win.head;
        if (r.banks.overlap() && r.plan.total > 1) {
            waiting = r.waiting_position(0, next_head, r.win.count);
            queue_window_flows(r, flows, 1, 1, next_head, -1, waiting);
        }
    }
    FlowQueue flows;
    int next_head = 0;
    int waiting = -1;  // the position of the next frame still to be queued
};

// The frame loop: the calling thread filters, beside it the flow queue, the
// post-filter and the writer. The flows of the frame after next are queued as
// soon as the frame they wait for is filtered, so the cores stay busy while
// the one flow each frame waits for (the previous centre's denoised guide
// against the next centre) is worked out. Returns the run's result.
DenoiseResult run_pipeline(Run &r, FirstFlows &first, const DenoiseCConfig &cfg,
                           DenoiseProgressCallback progress, void *user) {
    PipelineStats &st = pipeline_stats();
    DenoiseResult result = DENOISE_OK;
    FlowQueue &flows = first.flows;

    struct {
        u16 *frame = nullptr;
        const float *support = nullptr;
        double spatial = 0, cnn = 0;
    } post_job;
    WriteJob write_job;

    StageWorker post([&] {
        r.postfilter(post_job.frame, post_job.support, &post_job.spatial, &post_job.cnn);
        return true;
    });
    StageWorker writer([&] { return write_frame(r, write_job); });

    log_cnn_state(cfg.use_cnn_postfilter && !r.cnn_skipped, r.plan.blend1, r.plan.two_pass, true);

    auto queue_flow = [&](int i, int b, int window_head, int only, int skip) {
        queue_window_flows(r, flows, i, b, window_head, only, skip);
    };
    int b = 0;
    int next_head = first.next_head;
    int waiting = first.waiting;

    bool finished_all = false;
    for (int i = 0; i < r.plan.total; ++i) {
        if (progress && progress(i, r.plan.total, user) != 0) {
            result = DENOISE_CANCELLED;
            break;
        }
        if (i >= 1) {
            if (!writer.wait()) {
                result = DENOISE_ERR_WRITE;
                break;
            }
            write_job.frame = r.out[1 - b].data();
            write_job.number = r.plan.start + i - 1;
            writer.hand();
        }
        flows.wait(r.banks.group(b));
        r.temporal_step(i, b);
        if (r.plan.total == 1) {
            finished_all = true;
            break;
        }
        post_job.frame = r.out[b].data();
        post_job.support = r.support_of(b);
        post.hand();
        post.wait();
        if (i == r.plan.total - 1) {
            b = 1 - b;
            finished_all = true;
            break;
        }
        // Frame i+1's window: the flow that waited for this frame first, then
        // the clip's next frame read, then the frame after next's flows but
        // the one that will wait for frame i+1.
        r.win.head = next_head;
        if (!r.banks.overlap())
            queue_flow(i + 1, 1 - b, r.win.head, -1, -1);
        else if (waiting >= 0)
            queue_flow(i + 1, 1 - b, r.win.head, waiting, -1);
        next_head = r.advance(i + 1);
        if (r.banks.overlap() && i + 2 < r.plan.total) {
            waiting = r.waiting_position(i + 1, next_head, r.win.count);
            queue_flow(i + 2, b, next_head, -1, waiting);
        }
        b = 1 - b;
    }

    // Let every job in flight finish; a frame already with the writer is
    // written. Then the last frame, unless the run was stopped: after a cancel
    // or a write failure the bank holds no finished frame to write.
    post.wait();
    if (!writer.wait() && result == DENOISE_OK) result = DENOISE_ERR_WRITE;
    if (result == DENOISE_OK && finished_all) {
        const int last_bank = r.plan.total == 1 ? b : 1 - b;
        u16 *last = r.out[last_bank].data();
        if (r.plan.total == 1)
            r.postfilter(last, r.support_of(last_bank), &post_job.spatial, &post_job.cnn);
        const auto t0 = Clock::now();
        if (!r.write(last, r.plan.end - 1)) result = DENOISE_ERR_WRITE;
        write_job.seconds += seconds_since(t0);
    }
    st.flow += flows.busy_seconds();
    st.encode_write += write_job.seconds;
    st.spatial += post_job.spatial;
    st.cnn += post_job.cnn;
    return result;
}

// The ML path: the video network replaces the temporal filter; only the
// writer runs on its own thread.
DenoiseResult run_ml_pipeline(Run &r, const DenoiseCConfig &cfg, DenoiseProgressCallback progress,
                              void *user) {
    PipelineStats &st = pipeline_stats();
    DenoiseResult result = DENOISE_OK;
    WriteJob write_job;
    StageWorker writer([&] { return write_frame(r, write_job); });
    double spatial_s = 0, cnn_s = 0;
    std::optional<MlWindowAligner> aligner;
    try {
        aligner.emplace(r.w, r.h);
    } catch (const std::bad_alloc &) {
        return DENOISE_ERR_ALLOC;
    }
    int b = 0;
    for (int i = 0; i < r.plan.total; ++i) {
        if (progress && progress(i, r.plan.total, user) != 0) {
            result = DENOISE_CANCELLED;
            break;
        }
        if (!writer.wait()) {
            result = DENOISE_ERR_WRITE;
            break;
        }
        const int c = r.centre_of(i);
        u16 *window[kMaxHeldFrames];
        const u16 *guides[kMaxHeldFrames];
        for (int k = 0; k < r.win.count; ++k) {
            const int s = r.win.slot(r.win.head, k);
            window[k] = r.win.frames[s];
            guides[k] = r.win.guides[s];
        }
        const auto t0 = Clock::now();
        ml_denoise_checked(r.out[b].data(), aligner->align(window, guides, r.win.count, c),
                           MlWindowAligner::kFrames, MlWindowAligner::kCentre, r.w, r.h,
                           r.plan.params.noise_sigma, r.plan.params.noise);
        st.temporal += seconds_since(t0);
        if (i == 0)
            log_cnn_state(cfg.use_cnn_postfilter && !r.cnn_skipped, r.plan.blend1, r.plan.two_pass,
                          false);
        r.postfilter(r.out[b].data(), nullptr, &spatial_s, &cnn_s);
        st.frames += 1;
        if (i == r.plan.total - 1) {
            writer.wait();
            const auto t1 = Clock::now();
            if (!r.write(r.out[b].data(), r.plan.end - 1)) result = DENOISE_ERR_WRITE;
            write_job.seconds += seconds_since(t1);
        } else {
            write_job.frame = r.out[b].data();
            write_job.number = r.plan.start + i;
            writer.hand();
        }
        r.win.head = r.advance(i);
        b = 1 - b;
        CG_LOG_INFO("denoise_core: frame %d (ML pipeline)", i);
    }
    if (!writer.wait() && result == DENOISE_OK) result = DENOISE_ERR_WRITE;
    st.encode_write += write_job.seconds;
    st.spatial += spatial_s;
    st.cnn += cnn_s;
    return result;
}

// The training patches, when the user has agreed to give them.
void resolve_training(Run &r, const DenoiseCConfig &cfg) {
    r.iso = cfg.detected_iso;
    if (cfg.collect_training_data && training_consent_enabled()) {
        std::uint32_t probed_iso = 0;
        probe_camera_metadata(r.input_path.c_str(), r.camera, sizeof r.camera, &probed_iso);
        r.iso = static_cast<int>(probed_iso);
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        CG_LOG_INFO("denoise_core: training data collection ENABLED (camera=%s, ISO=%d)",
                    r.camera[0] ? r.camera : "unknown", r.iso);
        r.take_patches = true;
    }
}

// The output the source is written to: the table's sink for the configured
// format and what the writer needs to know of the source.
OutputChoice choose_output(const DenoiseCConfig &cfg, FrameSource *src) {
    OutputChoice choice{};
    choice.output = cfg.output_format;
    choice.width = static_cast<std::int32_t>(src->width);
    choice.height = static_cast<std::int32_t>(src->height);
    choice.fps = src->fps;
    choice.bits = src->meta.bits;
    choice.cfa = src->meta.cfa;
    return choice;
}

// The accelerator's frame ring and the run's own buffers.
DenoiseResult allocate_buffers(Run &r) {
    const std::size_t frame_samples = std::size_t(r.w) * std::size_t(r.h);
    const std::size_t half_samples = std::size_t(r.hw) * std::size_t(r.hh);
    try {
        r.win.slots = r.plan.slots;
        r.win.frames.assign(r.plan.slots, nullptr);
        r.win.denoised.assign(r.plan.slots, nullptr);
        r.win.guides.fit(r.plan.slots, half_samples);
        r.win.dguides.fit(r.plan.slots, half_samples);
        r.win.dguide_ok.assign(r.plan.slots, 0);
        metal_tf_ensure_ring(r.plan.slots, r.w, r.h);
        for (int s = 0; s < r.plan.slots; ++s) {
            r.win.frames[s] = metal_tf_ring_frame(s);
            r.win.denoised[s] = metal_tf_ring_denoised(s);
            if (!r.win.frames[s] || !r.win.denoised[s]) return DENOISE_ERR_ALLOC;
        }
        // Left unset, as the planes: a result is written before it is read.
        for (int b = 0; b < 2; ++b) {
            r.out[b].resize(frame_samples);
            r.support[b].resize(half_samples);
        }
        r.banks.allocate(r.plan.window, r.hw, r.hh);
    } catch (const std::bad_alloc &) {
        return DENOISE_ERR_ALLOC;
    }
    return DENOISE_OK;
}

// The first window from the start of the range, as read: a frame that cannot
// be read is replaced by the one before it, or by the first good one when none
// came before.
DenoiseResult read_first_window(Run &r) {
    const std::size_t frame_samples = std::size_t(r.w) * std::size_t(r.h);
    std::vector<u16> skip;
    if (r.plan.start > 0) {
        try {
            skip.resize(frame_samples);
        } catch (const std::bad_alloc &) {
            CG_LOG_ERROR("denoise_core: failed to allocate skip buffer (%zu bytes)",
                         frame_samples * 2);
            return DENOISE_ERR_ALLOC;
        }
        for (int k = 0; k < r.plan.start; ++k) frame_source_read(r.src, skip.data());
        CG_LOG_INFO("denoise_core: skipped %d frames to trim start", r.plan.start);
    }
    const int frame_count = static_cast<int>(r.src->frame_count);

    const int n = std::min(r.plan.window, frame_count - r.plan.start);
    int first_good = -1;
    for (int s = 0; s < n; ++s) {
        if (frame_source_read(r.src, r.win.frames[s]) == 0) {
            if (first_good < 0) {
                first_good = s;
                for (int k = 0; k < s; ++k)
                    std::memcpy(r.win.frames[k], r.win.frames[s], sizeof(u16) * frame_samples);
            }
            continue;
        }
        r.replaced.push_back(r.plan.start + s);
        if (first_good >= 0)
            std::memcpy(r.win.frames[s], r.win.frames[s - 1], sizeof(u16) * frame_samples);
    }
    CG_LOG_INFO("denoise_core: loaded %d/%d frames into initial window (%s)",
                n - static_cast<int>(r.replaced.size()), r.plan.window,
                metal_tf_available() ? "compute device" : "reference filters");
    if (first_good < 0) {
        CG_LOG_ERROR("denoise_core: failed to read any frames — aborting");
        r.replaced.clear();
        return DENOISE_ERR_INPUT;
    }
    r.win.count = n;
    r.win.head = 0;
    r.next_src = r.plan.start + n;
    return DENOISE_OK;
}

// The camera's own noise model (a DNG's NoiseProfile) beside the estimate,
// each colour at the frame's median level, so that a user sees both; the
// estimate, measured on the clip itself, is the one the run works with.
void log_noise_profile(const Run &r, const u16 *frame) {
    const SourceMeta &meta = r.src->meta;
    const std::vector<double> &p = meta.noise_profile;
    const double black = meta.noise_profile_black, range = meta.noise_profile_white - black;
    if (p.size() < 2 || !(range > 0)) return;
    const float level = bayer_median_level(frame, r.w, r.h);
    const double x = std::max(0.0, (level - black) / range);
    // One pair for every colour, or one per colour plane in R, G, B order.
    static constexpr int kPlane[4] = {0, 1, 1, 2};
    double profile[4], estimate[4];
    for (int ch = 0; ch < 4; ++ch) {
        const std::size_t k = p.size() == 6 ? 2 * static_cast<std::size_t>(kPlane[ch]) : 0;
        profile[ch] = std::sqrt(std::max(p[k] * x + p[k + 1], 0.0)) * range;
        estimate[ch] = std::sqrt(noise_variance(r.plan.params.noise, level, ch));
    }
    CG_LOG_INFO(
        "denoise_core: noise model at level %.0f: R %.1f G1 %.1f G2 %.1f B %.1f; the "
        "clip's NoiseProfile gives R %.1f G1 %.1f G2 %.1f B %.1f",
        level, estimate[0], estimate[1], estimate[2], estimate[3], profile[0], profile[1],
        profile[2], profile[3]);
}

// The clip's noise as the first window shows it: its middle frame against
// the nearest frames on either side (one frame alone takes fine detail for
// noise; near frames align best).
void settle_noise(Run &r, float configured_sigma) {
    constexpr int kReach = 4;
    const int first = std::max(r.win.count / 2 - kReach, 0);
    const int n = std::min(r.win.count - first, 2 * kReach + 1);
    if (n < 2) return;
    const int centre = r.win.count / 2 - first;
    // The flow writes every value of its planes (zeros where it finds none).
    std::vector<big_buffer::Vector<float>> planes(2 * static_cast<std::size_t>(n));
    std::vector<float *> fx(n, nullptr), fy(n, nullptr);
    std::vector<const u16 *> images(n);
    std::vector<u16 *> frames(n);
    for (int k = 0; k < n; ++k) {
        images[k] = r.win.guides[first + k];
        frames[k] = r.win.frames[first + k];
        if (k == centre) continue;
        planes[2 * k].resize(r.win.guides.samples);
        planes[2 * k + 1].resize(r.win.guides.samples);
        fx[k] = planes[2 * k].data();
        fy[k] = planes[2 * k + 1].data();
    }
    window_optical_flow(images[centre], images.data(), n, centre, r.hw, r.hh, fx.data(), fy.data());
    const float alone = r.plan.params.noise_sigma;
    r.plan.params.noise = temporal_window_noise(frames.data(), fx.data(), fy.data(), n, centre, r.w,
                                                r.h, configured_sigma, &r.plan.params.noise_sigma);
    CG_LOG_INFO("denoise_core: noise sigma=%.1f (one frame alone: %.1f)", r.plan.params.noise_sigma,
                alone);
    // The level alone hides how the noise grows with the light: the model's
    // terms, to compare against the truth at every brightness.
    CG_LOG_INFO("denoise_core: noise model offset=%.1f gain=%.4f", r.plan.params.noise.offset,
                r.plan.params.noise.gain);
    // The filters work with the colours' mean; each colour's own line shows
    // where they part (before white balance they often do).
    const NoiseModel &m = r.plan.params.noise;
    const NoiseLine c[4] = {noise_channel(m, 0), noise_channel(m, 1), noise_channel(m, 2),
                            noise_channel(m, 3)};
    CG_LOG_INFO(
        "denoise_core: noise model per channel R offset=%.1f gain=%.4f G1 offset=%.1f "
        "gain=%.4f G2 offset=%.1f gain=%.4f B offset=%.1f gain=%.4f",
        c[0].offset, c[0].gain, c[1].offset, c[1].gain, c[2].offset, c[2].gain, c[3].offset,
        c[3].gain);
    log_noise_profile(r, frames[centre]);
}

// The defect repair (whose estimate reads the rest of its sampled frames
// through sources of its own) found while the first window is read; then the
// window's sampled frames handed to the estimate, the window repaired and the
// noise level, measured before the window's flow images are prefiltered so
// that every frame's image is smoothed at the same level. Repairing a replacement copy gives what
// copying the repaired frame gives, as the repair looks at one frame only.
DenoiseResult load_first_window(Run &r, const DenoiseCConfig &cfg) {
    std::exception_ptr failed;
    // The first window's frames are read here; the estimate of hot pixels
    // takes those it samples from here rather than decode them again.
    CallerFrames window;
    window.from = r.plan.start;
    window.to = r.plan.start + std::min<std::int64_t>(
                                   r.plan.window, std::int64_t(r.src->frame_count) - r.plan.start);
    std::thread defects([&, log = ScopedRunLog::current()] {
        bind_run_log_to_thread(log);
        try {
            r.defects = load_sensor_defects(cfg, r.input_path, r.w, r.h, true, &window);
        } catch (...) {
            failed = std::current_exception();
        }
    });
    DenoiseResult rc = DENOISE_ERR_ALLOC;
    try {
        rc = read_first_window(r);
    } catch (...) {
        defects.join();
        throw;
    }
    defects.join();
    if (failed) std::rethrow_exception(failed);
    if (rc != DENOISE_OK) return rc;
    for (int s = 0; s < r.win.count; ++s) {
        const std::int64_t index = r.plan.start + s;
        if (std::find(r.replaced.begin(), r.replaced.end(), index) == r.replaced.end())
            window.estimate.take(index, r.win.frames[s]);
    }
    finish_sensor_defects(r.defects, window, true);
    for (int s = 0; s < r.win.count; ++s) r.repair(s);

    r.noise_sigma_given = r.plan.params.noise_sigma;
    r.plan.params.noise =
        clip_noise(r.win.frames[0], r.w, r.h, r.noise_sigma_given, &r.plan.params.noise_sigma);
    // The window's guides side by side: one guide alone leaves cores idle
    // between its passes.
    tbb::parallel_for(0, r.win.count,
                      [&](int s) { make_flow_guide(r.win.frames[s], r.w, r.h, r.win.guides[s]); });
    return DENOISE_OK;
}

// Whether a post-filter asked for may run on the clip: not where its noise is
// mostly the picture's detail (a clean clip keeps its detail). Where it stays
// off, the spatial stage keeps its setting.
bool postfilter_fits_clip(Run &r, const DenoiseCConfig &cfg) {
    if (!cfg.use_cnn_postfilter ||
        !postfilter_sees_texture(r.plan.params.noise_sigma, r.win.frames[r.win.count / 2], r.w,
                                 r.h))
        return true;
    CG_LOG_INFO(
        "denoise_core: CNN post-filter OFF (noise sigma=%.1f: what it would take out is "
        "mostly the picture's detail)",
        r.plan.params.noise_sigma);
    r.cnn_skipped = true;
    if (cfg.spatial_strength > 0 && r.plan.spatial <= 0) {
        r.plan.spatial = cfg.spatial_strength;
        CG_LOG_INFO("denoise_core: spatial ON again (%.2f, no CNN)", r.plan.spatial);
    }
    return false;
}

// Everything from the output selection to the end of the frame loop; the
// caller closes the source and finishes the sink.
DenoiseResult setup_and_run(Run &r, const DenoiseCConfig &cfg, const SinkOpener &open_sink,
                            std::unique_ptr<BayerSink> *sink_out, DenoiseProgressCallback progress,
                            void *user, Clock::time_point *run_clock) {
    r.w = static_cast<int>(r.src->width);
    r.h = static_cast<int>(r.src->height);
    r.hw = r.w / 2;
    r.hh = r.h / 2;
    // Finding out whether a post-filter can run loads its network, a good
    // part of a short run's start: a run that does not ask for one never asks.
    const bool postfilter_asked = cfg.use_cnn_postfilter != 0;
    const bool postfilter_present =
        postfilter_asked && (mps_postfilter_available() || postfilter_available());
    r.plan = plan_run(cfg, static_cast<int>(r.src->frame_count), postfilter_present);
    resolve_training(r, cfg);

    DenoiseResult rc = DENOISE_ERR_OUTPUT;
    *sink_out = open_sink(choose_output(cfg, r.src), r.src, &rc);
    if (!*sink_out) return rc;
    r.sink = sink_out->get();

    if ((rc = allocate_buffers(r)) != DENOISE_OK) return rc;
    if ((rc = load_first_window(r, cfg)) != DENOISE_OK) return rc;
    const bool ml_path = cfg.use_ml && ml_denoise_available();
    std::optional<FirstFlows> first;
    if (!ml_path) first.emplace(r);
    settle_noise(r, r.noise_sigma_given);
    // Without a profile nothing of the run needs the ISO, but the caller may
    // be waiting to tell it: asked now, when the probe has had the set-up's
    // time to finish.
    const bool profile = cfg.hotpixel_profile_path && cfg.hotpixel_profile_path[0];
    if (cfg.await_iso && !profile) cfg.await_iso(cfg.await_iso_user);
    const bool postfilter_fits = postfilter_present && postfilter_fits_clip(r, cfg);
    // The diagnostic line says which post-filters there are, asked for or
    // not; by now frame 0's flows keep the other cores busy while a network
    // loads to tell.
    CG_LOG_INFO(
        "DIAG: noise_sigma=%.1f, h=sigma*strength=%.1f, strength=%.2f, window=%d, "
        "spatial=%.2f, cnn=%d, mps=%d, coreml=%d",
        r.plan.params.noise_sigma, r.plan.params.noise_sigma * r.plan.params.strength,
        r.plan.params.strength, r.plan.window, cfg.spatial_strength, cfg.use_cnn_postfilter,
        mps_postfilter_available() ? 1 : 0, postfilter_available() ? 1 : 0);

    // Subject protection without the post-filter still says it has no effect.
    if ((postfilter_asked || cfg.protect_subjects) && mps_postfilter_available()) {
        mps_postfilter_reset_smoothing();
        mps_postfilter_set_subject_protection(cfg.protect_subjects, cfg.invert_mask, 0.9f);
        // The person mask only weights the CNN post-filter: without it there
        // is nothing to protect, and whether a frame has a mask is said by
        // the person_mask lines as the frames come.
        if (cfg.protect_subjects && (!cfg.use_cnn_postfilter || r.cnn_skipped))
            CG_LOG_WARNING(
                "denoise_core: subject protection has no effect: the CNN post-filter is "
                "off");
        else if (cfg.protect_subjects)
            CG_LOG_INFO("denoise_core: subject protection requested%s",
                        cfg.invert_mask ? " (inverted — background boost)" : "");
    }
    *run_clock = Clock::now();
    plan_blends(r.plan, cfg, postfilter_fits);
    CG_LOG_INFO("denoise_core: bootstrap flow ENABLED (motion=%.1f px)", cfg.motion_avg);

    rc = ml_path ? run_ml_pipeline(r, cfg, progress, user)
                 : run_pipeline(r, *first, cfg, progress, user);
    log_cnn_effect(r);
    pipeline_stats().cnn_frames = r.cnn_effect.frames;
    // The last word is the count of frames done, all of them or, after a
    // stop or a failure, the frames the output holds.
    if (progress) progress(r.written, r.plan.total, user);
    return rc;
}

// Says what a run that ran out of memory was asked to hold, so the user
// knows what to make smaller.
void tell_out_of_memory(std::uint32_t width, std::uint32_t height, std::int32_t window) {
    // Under an address-space limit (ulimit -v) the limit, not the machine,
    // is what ran out: the threads and libraries of a run reserve far more
    // address space than its frames need.
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        CG_RUN_FAIL(
            "denoise_file",
            "the process's address-space limit (ulimit -v) of %llu MB is too low "
            "for this run (%ux%u frames, a temporal window of %d frames); raise or lift the limit",
            static_cast<unsigned long long>(limit.rlim_cur >> 20), width, height,
            window > 0 ? window : DENOISE_DEFAULT_WINDOW);
        return;
    }
    CG_RUN_FAIL("denoise_file",
                "out of memory for %ux%u frames with a temporal window of %d "
                "frames; a smaller window needs less memory",
                width, height, window > 0 ? window : DENOISE_DEFAULT_WINDOW);
}

// Under an address-space limit (ulimit -v) every worker thread's stack
// counts against it, and the thread pool ends the process when it cannot
// start a thread it wants: the run gets as many workers as the limit leaves
// room for beside its frames and libraries (some 512 MB), one per 64 MB
// above that. None without a limit.
std::optional<tbb::global_control> workers_within_address_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
    const std::uint64_t mb = limit.rlim_cur >> 20;
    const std::uint64_t room = mb > 512 ? (mb - 512) / 64 : 0;
    const auto cores = static_cast<std::uint64_t>(tbb::info::default_concurrency());
    return std::optional<tbb::global_control>(std::in_place,
                                              tbb::global_control::max_allowed_parallelism,
                                              static_cast<std::size_t>(std::clamp<std::uint64_t>(
                                                  room, 1, std::max<std::uint64_t>(cores, 1))));
}

}  // namespace

DenoiseResult denoise_bayer_run(FrameSource *src, const std::string &input_path,
                                const DenoiseCConfig &cfg, const SinkOpener &open_sink,
                                DenoiseProgressCallback progress, void *user,
                                DenoiseRunReport *report) {
    std::lock_guard lock(core_run_lock());
    // Holding the core, the run has the pool's workers: their lines are its own.
    const ScopedRunLog bound(cfg.logger, cfg.error, true);
    // Each damaged frame is read and reported once, whichever of the run's
    // sources meets it first.
    const BadFrameRun bad_frames;
    pipeline_stats() = PipelineStats{};
    std::unique_ptr<BayerSink> sink;
    const Clock::time_point entry = Clock::now();
    Clock::time_point run_clock = entry;
    DenoiseResult rc = DENOISE_ERR_ALLOC;
    {
        Run r;
        r.src = src;
        r.input_path = input_path;
        try {
            rc = setup_and_run(r, cfg, open_sink, &sink, progress, user, &run_clock);
        } catch (const std::bad_alloc &) {
            rc = DENOISE_ERR_ALLOC;
        } catch (const std::system_error &e) {
            CG_LOG_ERROR("denoise_core: cannot start a worker thread: %s", e.what());
            rc = DENOISE_ERR_ALLOC;
        } catch (const std::runtime_error &e) {
            // The thread pool says a thread it needed could not start.
            CG_LOG_ERROR("denoise_core: cannot start worker threads: %s", e.what());
            rc = DENOISE_ERR_ALLOC;
        }
        pipeline_stats().setup = std::chrono::duration<double>(run_clock - entry).count();
        pipeline_stats_report(seconds_since(run_clock));
        if (!r.replaced.empty()) {
            DenoiseRunReport made = denoise_report_replaced(r.replaced, src->meta);
            CG_LOG_WARNING("denoise_core: %s", denoise_replaced_frames_text(made).c_str());
            if (report) *report = std::move(made);
        }
    }
    frame_source_close(src);
    // The output is finished on every path, so what was written stays a
    // valid, shorter clip.
    if (sink && !sink->finish(rc == DENOISE_OK) && rc == DENOISE_OK) rc = DENOISE_ERR_WRITE;
    if (sink && report) report->output_path = sink->output_path();
    return rc;
}

DenoiseResult denoise_file(const char *input_path, const char *output_path,
                           const DenoiseCConfig *cfg, DenoiseProgressCallback progress,
                           void *user) {
    return denoise_file_reported(input_path, output_path, cfg, progress, user, nullptr);
}

namespace {

DenoiseResult run_file(const char *input_path, const char *output_path, const DenoiseCConfig *cfg,
                       DenoiseProgressCallback progress, void *user, DenoiseRunReport *report) {
    if (!input_path || !output_path || !cfg) return DENOISE_ERR_INPUT;
    // Writing over the source would destroy it before its first frame is
    // read; a frame file written into a folder clip is read back as a frame.
    if (const std::string why =
            output_overlaps_input(input_path, detect_format(input_path), output_path);
        !why.empty()) {
        CG_RUN_FAIL("denoise_file", "cannot write the output '%s': %s; choose another output",
                    output_path, why.c_str());
        return DENOISE_ERR_OUTPUT;
    }
    std::lock_guard lock(core_run_lock());
    const std::optional<tbb::global_control> workers = workers_within_address_limit();
    FrameSource src;
    RunError opened;
    if (frame_source_open(&src, input_path, &opened) != 0) {
        CG_RUN_FAIL("denoise_file", "cannot open input '%s': %s", input_path, opened.text.c_str());
        return DENOISE_ERR_INPUT;
    }
    if (const char *why = output_format_refusal(cfg->output_format, src.format, src.is_rgb != 0)) {
        CG_RUN_FAIL("denoise_file", "cannot write this source as %s: %s",
                    output_format_label(cfg->output_format, src.format), why);
        frame_source_close(&src);
        return DENOISE_ERR_OUTPUT;
    }
    DenoiseRunReport missing;
    denoise_note_missing_frames(src, *cfg, &missing);
    if (missing.missing_count > 0)
        CG_LOG_WARNING("denoise_file: %s", denoise_replaced_frames_text(missing).c_str());
    const std::uint32_t width = src.width, height = src.height;
    DenoiseResult rc;
    if (src.is_rgb) {
        rc = denoise_rgb_run(&src, input_path, output_path, *cfg, progress, user, report);
    } else {
        const std::string in(input_path), out(output_path);
        rc = denoise_bayer_run(
            &src, in, *cfg,
            [&](const OutputChoice &choice, FrameSource *s, DenoiseResult *result) {
                return open_output_sink(choice, s, out, result);
            },
            progress, user, report);
    }
    if (rc == DENOISE_ERR_ALLOC) tell_out_of_memory(width, height, cfg->window_size);
    if (report) {
        report->missing_from = missing.missing_from;
        report->missing_count = missing.missing_count;
    }
    return rc;
}

}  // namespace

DenoiseResult denoise_file_reported(const char *input_path, const char *output_path,
                                    const DenoiseCConfig *cfg, DenoiseProgressCallback progress,
                                    void *user, DenoiseRunReport *report) {
    RunError *error = cfg ? cfg->error : nullptr;
    if (error) *error = RunError{};
    DenoiseResult rc;
    {
        const ScopedRunLog bound(cfg ? cfg->logger : RunLogger{}, error);
        rc = run_file(input_path, output_path, cfg, progress, user, report);
    }
    // A failure no step put in words is told by its code's text.
    if (error && rc != DENOISE_OK) {
        error->code = rc;
        if (error->text.empty()) error->text = denoise_message(rc);
    }
    if (error && rc == DENOISE_OK) *error = RunError{};
    return rc;
}
