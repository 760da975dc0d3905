// denoise_file for Bayer sources: set-up, the frame loop on the calling thread
// with its optical-flow, post-filter and write workers, and the release that
// always finishes the output.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/denoise/bridge.h"
#include "core/denoise/denoise.h"
#include "core/denoise/denoise_driver.h"
#include "core/denoise/flow_queue.h"
#include "core/denoise/sensor_defects.h"
#include "core/denoise/motion.h"
#include "core/denoise/noise_model.h"
#include "core/denoise/output_sinks.h"
#include "core/denoise/pipeline_stats.h"
#include "core/denoise/run_lock.h"
#include "core/denoise/run_params.h"
#include "core/denoise/spatial_denoise.h"
#include "core/denoise/temporal_filter.h"
#include "core/denoise/training_patches.h"
#include "core/denoise/window_flow.h"
#include "core/formats/input_formats.h"
#include "core/formats/io/bad_frames.h"
#include "core/formats/io/ffprobe.h"
#include "core/formats/io/file_io.h"
#include "platform/big_buffer.h"
#include "platform/vision.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// At most this many frames are held in the ring.
constexpr int kMaxHeld = 16;
// The largest flow bank (a window's flow planes) that gets a second one: a
// full window at 4096 x 2160 (283 MB), where the second bank keeps the run
// well under 2 GB; frames larger still hold one bank.
constexpr std::size_t kOverlapBankBytes = std::size_t{288} << 20;

// One worker thread: a job is handed with go and finished with done, under the
// pipeline's one mutex.
struct WorkerSlot {
    std::condition_variable go_cond;
    std::condition_variable done_cond;
    int go = 0;
    int done = 1;
};

struct PipelineSync {
    std::mutex mutex;
    WorkerSlot write, post;
    int quit = 0;
    int error = 0;
};

// Runs jobs handed to `slot` until quit. A job already handed is always
// finished before the worker looks at quit, so a frame given to the writer is
// written even when the run is stopping.
template <typename Job>
void worker_loop(PipelineSync &sync, WorkerSlot &slot, Job &&job, bool is_writer) {
    std::unique_lock lock(sync.mutex);
    for (;;) {
        while (!slot.go) {
            if (sync.quit) return;
            slot.go_cond.wait(lock);
        }
        slot.go = 0;
        lock.unlock();
        const bool ok = job();
        lock.lock();
        if (is_writer && !ok) sync.error = DENOISE_ERR_WRITE;
        slot.done = 1;
        slot.done_cond.notify_all();
    }
}

void hand(PipelineSync &sync, WorkerSlot &slot) {
    std::lock_guard lock(sync.mutex);
    slot.done = 0;
    slot.go = 1;
    slot.go_cond.notify_all();
}

// Waits for a worker's job; returns the pipeline's error (0 when none).
int wait_for(PipelineSync &sync, WorkerSlot &slot) {
    std::unique_lock lock(sync.mutex);
    while (!slot.done && !sync.error) slot.done_cond.wait(lock);
    return sync.error;
}

// Waits for a worker's job whatever the error state: used before buffers are
// reused or released.
void drain(PipelineSync &sync, WorkerSlot &slot) {
    std::unique_lock lock(sync.mutex);
    while (!slot.done) slot.done_cond.wait(lock);
}

// Equal planes in one block: a block of planes faults in as a few huge pages
// where single planes just under 2 MB (a 1080p flow plane) would take 4 KB
// pages one by one.
template <typename T>
struct PlaneSet {
    big_buffer::Vector<T> block;
    std::size_t samples = 0;
    // Left unset: every plane is written before it is read.
    void fit(int count, std::size_t plane_samples) {
        samples = plane_samples;
        block.resize(static_cast<std::size_t>(count) * plane_samples);
    }
    T *operator[](int k) { return block.data() + static_cast<std::size_t>(k) * samples; }
    const T *operator[](int k) const {
        return block.data() + static_cast<std::size_t>(k) * samples;
    }
};

struct FlowBank {
    PlaneSet<float> fx, fy;  // a plane per window position
    std::vector<float *> list_x, list_y;     // what the filters read; null at the centre
};

struct Run {
    // Source and range.
    FrameSource *src = nullptr;
    std::string input_path;
    int w = 0, h = 0, hw = 0, hh = 0;
    int start = 0, end = 0, total = 0;
    // Parameters.
    TemporalFilterParams params{};
    float spatial = 0;
    int mode = 0;
    int Wc = 0, slots = 0, half = 0;
    float blend1 = 0.9f, blend2 = 0.4f;
    bool two_pass = false;
    bool cnn_on = false;
    bool take_patches = false;
    char camera[256] = {};
    int iso = 0;
    float motion_avg = 0;
    // Ring (owned by the accelerator) and per-slot images.
    std::vector<u16 *> frames, denoised;
    PlaneSet<u16> guides, dguides;
    std::vector<std::uint32_t> dguide_ok;
    // Two banks.
    big_buffer::Vector<u16> out[2];
    // Two banks let the next frame's flows run beside this frame's filter;
    // where a bank is large (big frames), one bank and the flows after the
    // filter keep the run's memory down.
    FlowBank flow[2];
    bool overlap = false;
    FlowBank &bank(int b) { return flow[overlap ? b : 0]; }
    // Defect repair.
    SensorDefects defects;
    // Window state.
    int head = 0, count = 0, next_src = 0;
    BayerSink *sink = nullptr;
    // The frame loop's flow threads, where it has them.
    FlowQueue *flows = nullptr;
    // Frames of the clip that could not be read, each replaced by its neighbour.
    std::vector<std::int32_t> replaced;

    int centre_of(int i) const { return centre_of_window(i, count); }
    int centre_of_window(int i, int n) const {
        int c;
        if (i < half)
            c = i;
        else if (i < total - half)
            c = half;
        else
            c = Wc - total + i;
        c = std::max(c, 0);
        if (c >= n) c = n - 1;
        return c;
    }

    // Dark subtraction, hot pixels and the prefiltered half-resolution green
    // image of a frame just read into ring slot s.
    void prepare(int s) {
        repair(s);
        make_guide(s);
    }
    void repair(int s) { defects.repair(frames[s], w, h); }
    void make_guide(int s) { make_flow_guide(frames[s], w, h, guides[s]); }

    // Reads the clip's next frame into the slot after the frames held and
    // returns the head of the next frame's window.
    int advance(int i) {
        if (i < half || next_src >= end) return head;
        PipelineStats &st = pipeline_stats();
        const auto t0 = Clock::now();
        const int s = (head + count) % slots;
        const int rc = frame_source_read(src, frames[s]);
        st.decode += seconds_since(t0);
        const auto t1 = Clock::now();
        if (rc == 0) {
            prepare(s);
        } else {
            // The frame before it stands in, so the output keeps the clip's
            // frame count and timing; the run reports it.
            const int prev = (head + count - 1) % slots;
            copy_slot(prev, s);
            replaced.push_back(next_src);
        }
        dguide_ok[s] = 0;
        st.preproc += seconds_since(t1);
        ++next_src;
        st.frame_io += seconds_since(t0);
        return (head + 1) % slots;
    }

    // A frame already prepared, with its guide, copied into another slot.
    void copy_slot(int from, int to) {
        std::memcpy(frames[to], frames[from], sizeof(u16) * std::size_t(w) * std::size_t(h));
        std::memcpy(guides[to], guides[from], sizeof(u16) * guides.samples);
    }

    void slot_list(int window_head, std::uint32_t *slot_of) const {
        for (int k = 0; k < count; ++k)
            slot_of[k] = static_cast<std::uint32_t>((window_head + k) % slots);
    }

    // Flow of every window position against the centre image, into bank b.
    // The image each of the n window positions from window_head is compared
    // by: its denoised guide when it lies before the centre c and has one,
    // else its prefiltered guide.
    std::vector<const u16 *> flow_images(int window_head, int n, int c) const {
        std::vector<const u16 *> refs(n);
        for (int k = 0; k < n; ++k) {
            const int s = (window_head + k) % slots;
            refs[k] = (k < c && dguide_ok[s]) ? dguides[s] : guides[s];
        }
        return refs;
    }

    // Flow of the n window positions against the centre image, into bank b:
    // every position, or only position `only`, or every one but `skip`. With
    // a queue the flows are queued under the bank's number and this returns
    // at once; without, they are computed before it returns.
    void compute_flow(int b, const u16 *centre_image, int c, int n,
                      const std::vector<const u16 *> &refs, int only = -1, int skip = -1,
                      FlowQueue *queue = nullptr) {
        FlowBank &fb = bank(b);
        float *want_x[kMaxHeld], *want_y[kMaxHeld];
        for (int k = 0; k < n; ++k) {
            fb.list_x[k] = k == c ? nullptr : fb.fx[k];
            fb.list_y[k] = k == c ? nullptr : fb.fy[k];
            const bool wanted = (only < 0 || k == only) && k != skip;
            want_x[k] = wanted ? fb.list_x[k] : nullptr;
            want_y[k] = wanted ? fb.list_y[k] : nullptr;
        }
        if (queue)
            queue->submit(bank_number(b), centre_image, refs.data(), n, c, want_x, want_y);
        else if (flows)
            flows_now(b, centre_image, refs.data(), n, c, want_x, want_y);
        else
            window_optical_flow(centre_image, refs.data(), n, c, hw, hh, want_x, want_y);
    }
    // Flows the calling frame waits for, on the run's flow threads ahead of
    // what is queued for later frames: only those threads ever hold a flow's
    // working memory, so it stays within what the queue was sized for.
    void flows_now(int b, const u16 *centre_image, const u16 *const *refs, int n, int c,
                   float *const *want_x, float *const *want_y) {
        flows->submit(bank_number(b), centre_image, refs, n, c, want_x, want_y, true);
        flows->wait(bank_number(b));
    }
    int bank_number(int b) const { return overlap ? b : 0; }

    // The window position of the next frame whose flow image waits for the
    // filter of frame i: the centre of frame i gets its denoised guide there,
    // and positions before the next centre are compared by that guide. -1
    // when no position of the next window waits.
    int waiting_position(int i, int next_head, int next_count) const {
        if (i + 1 >= total) return -1;
        const int sc = (head + centre_of(i)) % slots;
        const int k = (sc - next_head + slots) % slots;
        if (k >= next_count) return -1;
        return k < centre_of_window(i + 1, next_count) ? k : -1;
    }

    void clear_flow(int b) {
        std::fill(bank(b).list_x.begin(), bank(b).list_x.end(), nullptr);
        std::fill(bank(b).list_y.begin(), bank(b).list_y.end(), nullptr);
    }

    // The motion-compensated temporal filter of frame i into out[b].
    void temporal_step(int i, int b) {
        PipelineStats &st = pipeline_stats();
        const int c = centre_of(i);
        std::uint32_t slot_of[kMaxHeld];
        slot_list(head, slot_of);
        FlowBank &fb = bank(b);
        float mean_flow = 0;
        if (i >= 1)
            flow_centre_weight(fb.list_x.data(), fb.list_y.data(), count, c, hw, hh, &mean_flow);

        u16 *out_b = out[b].data();
        const auto t0 = Clock::now();
        if (mode == TEMPORAL_MODE_VST_BILATERAL)
            metal_tf_filter_ring_vst_bilateral(out_b, slot_of, nullptr, fb.list_x.data(),
                                               fb.list_y.data(), count, c, w, h, &params);
        else
            metal_tf_filter_ring(out_b, slot_of, nullptr, fb.list_x.data(), fb.list_y.data(), count,
                                 c, w, h, &params);
        st.temporal += seconds_since(t0);

        const int sc = static_cast<int>(slot_of[c]);
        make_flow_guide(out_b, w, h, dguides[sc]);
        dguide_ok[sc] = 1;
        clear_flow(b);
        st.frames += 1;

        if (take_patches)
            collect_training_patches(frames[sc], out_b, w, h, start + i, camera, iso,
                                     params.noise_sigma, mean_flow);

        std::fprintf(stderr, "denoise_core: frame %d (%s flow=%.1fpx)\n", i,
                     mode == TEMPORAL_MODE_VST_BILATERAL ? "VST+Bilateral" : "NLM", mean_flow);
    }

    // Spatial wavelet and CNN stages of a finished frame; returns seconds
    // spent in each through the arguments.
    void postfilter(u16 *frame, double *spatial_s, double *cnn_s) const {
        auto t0 = Clock::now();
        if (spatial > 0) spatial_wavelet_denoise(frame, w, h, params.noise_sigma, spatial);
        *spatial_s += seconds_since(t0);
        t0 = Clock::now();
        if (cnn_on) {
            if (mps_postfilter_available()) {
                mps_postfilter_process(frame, w, h, blend1);
                if (two_pass) mps_postfilter_process(frame, w, h, blend2);
            } else if (postfilter_available()) {
                postfilter_process(frame, frame, w, h);
            }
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

std::thread start_writer(PipelineSync &sync, Run &r, WriteJob &job) {
    return std::thread([&sync, &r, &job] {
        worker_loop(
            sync, sync.write,
            [&] {
                const auto t0 = Clock::now();
                const bool ok = r.sink->write(job.frame, job.number);
                job.seconds += seconds_since(t0);
                return ok;
            },
            true);
    });
}

// The stage threads of a frame loop, stopped and joined on every way out of
// it: a thread still joinable when an exception (memory, a thread the system
// would not start) leaves the loop would end the process.
struct StageThreads {
    PipelineSync &sync;
    std::vector<std::thread> threads;
    ~StageThreads() { stop(); }
    void stop() {
        {
            std::lock_guard lock(sync.mutex);
            sync.quit = 1;
            sync.post.go_cond.notify_all();
            sync.write.go_cond.notify_all();
        }
        for (std::thread &t : threads)
            if (t.joinable()) t.join();
    }
};

void log_cnn_state(bool use_cnn, float blend1, bool two_pass, bool four_stage) {
    if (!use_cnn) return;
    const char *tail = four_stage ? " — 4-stage pipeline" : "";
    if (mps_postfilter_available())
        std::fprintf(stderr, "CNN: MPS postfilter ACTIVE (blend=%.2f, 2pass=%d)%s\n", blend1,
                     two_pass ? 1 : 0, tail);
    else if (postfilter_available())
        std::fprintf(stderr, "CNN: CoreML postfilter ACTIVE%s\n", tail);
    else
        std::fprintf(stderr, "CNN: NO postfilter available! mps=%d coreml=%d\n",
                     mps_postfilter_available() ? 1 : 0, postfilter_available() ? 1 : 0);
}

// The frame loop: the calling thread filters, beside it the flow queue, the
// post-filter and the writer. The flows of the frame after next are queued as
// soon as the frame they wait for is filtered, so the cores stay busy while
// the one flow each frame waits for (the previous centre's denoised guide
// against the next centre) is worked out. Returns the run's result.
DenoiseResult run_pipeline(Run &r, const DenoiseCConfig &cfg, DenoiseProgressCallback progress,
                           void *user) {
    PipelineSync sync;
    PipelineStats &st = pipeline_stats();
    DenoiseResult result = DENOISE_OK;
    FlowQueue flows(r.hw, r.hh, vision_flow_concurrency(r.hw, r.hh));
    r.flows = &flows;

    struct {
        u16 *frame = nullptr;
        double spatial = 0, cnn = 0;
    } post_job;
    WriteJob write_job;

    StageThreads stages{sync, {}};
    stages.threads.emplace_back([&] {
        worker_loop(
            sync, sync.post,
            [&] {
                r.postfilter(post_job.frame, &post_job.spatial, &post_job.cnn);
                return true;
            },
            false);
    });
    stages.threads.push_back(start_writer(sync, r, write_job));

    log_cnn_state(cfg.use_cnn_postfilter != 0, r.blend1, r.two_pass, true);

    // Queues the flows of frame i's window (from window_head) into bank b:
    // all of them, only position `only`, or all but `skip`.
    auto queue_flow = [&](int i, int b, int window_head, int only, int skip) {
        const int c = r.centre_of_window(i, r.count);
        const std::vector<const u16 *> refs = r.flow_images(window_head, r.count, c);
        r.compute_flow(b, refs[c], c, r.count, refs, only, skip, &flows);
    };
    auto fail_on = [&](int err) {
        if (err != 0 && result == DENOISE_OK) result = err;
        return err != 0;
    };

    // Frame 0's flows, then, while the window is still held, frame 1's but
    // the one that waits for frame 0's result.
    int b = 0;
    queue_flow(0, b, r.head, -1, -1);
    int next_head = r.total > 1 ? r.advance(0) : r.head;
    int waiting = -1;  // the position of the next frame still to be queued
    if (r.overlap && r.total > 1) {
        waiting = r.waiting_position(0, next_head, r.count);
        queue_flow(1, 1 - b, next_head, -1, waiting);
    }

    bool finished_all = false;
    for (int i = 0; i < r.total; ++i) {
        if (progress && progress(i, r.total, user) != 0) {
            result = DENOISE_CANCELLED;
            break;
        }
        if (i >= 1) {
            if (fail_on(wait_for(sync, sync.write))) break;
            write_job.frame = r.out[1 - b].data();
            write_job.number = r.start + i - 1;
            hand(sync, sync.write);
        }
        flows.wait(r.bank_number(b));
        r.temporal_step(i, b);
        if (r.total == 1) {
            finished_all = true;
            break;
        }
        post_job.frame = r.out[b].data();
        hand(sync, sync.post);
        if (fail_on(wait_for(sync, sync.post))) break;
        if (i == r.total - 1) {
            b = 1 - b;
            finished_all = true;
            break;
        }
        // Frame i+1's window: the flow that waited for this frame first, then
        // the clip's next frame read, then the frame after next's flows but
        // the one that will wait for frame i+1.
        r.head = next_head;
        if (!r.overlap)
            queue_flow(i + 1, 1 - b, r.head, -1, -1);
        else if (waiting >= 0)
            queue_flow(i + 1, 1 - b, r.head, waiting, -1);
        next_head = r.advance(i + 1);
        if (r.overlap && i + 2 < r.total) {
            waiting = r.waiting_position(i + 1, next_head, r.count);
            queue_flow(i + 2, b, next_head, -1, waiting);
        }
        b = 1 - b;
    }

    // Let every job in flight finish; a frame already with the writer is
    // written. Then the last frame, unless the run was stopped: after a cancel
    // or a write failure the bank holds no finished frame to write.
    drain(sync, sync.post);
    drain(sync, sync.write);
    {
        std::lock_guard lock(sync.mutex);
        if (sync.error && result == DENOISE_OK) result = sync.error;
    }
    if (result == DENOISE_OK && finished_all) {
        const int last_bank = r.total == 1 ? b : 1 - b;
        u16 *last = r.out[last_bank].data();
        if (r.total == 1) r.postfilter(last, &post_job.spatial, &post_job.cnn);
        const auto t0 = Clock::now();
        if (!r.sink->write(last, r.end - 1)) result = DENOISE_ERR_WRITE;
        write_job.seconds += seconds_since(t0);
    }
    stages.stop();
    st.flow += flows.busy_seconds();
    st.encode_write += write_job.seconds;
    st.spatial += post_job.spatial;
    st.cnn += post_job.cnn;
    r.flows = nullptr;
    return result;
}

// The ML path: the video network replaces the temporal filter; only the
// writer runs on its own thread.
DenoiseResult run_ml_pipeline(Run &r, const DenoiseCConfig &cfg, DenoiseProgressCallback progress,
                              void *user) {
    PipelineSync sync;
    PipelineStats &st = pipeline_stats();
    DenoiseResult result = DENOISE_OK;
    WriteJob write_job;
    StageThreads stages{sync, {}};
    stages.threads.push_back(start_writer(sync, r, write_job));
    double spatial_s = 0, cnn_s = 0;
    int b = 0;
    for (int i = 0; i < r.total; ++i) {
        if (progress && progress(i, r.total, user) != 0) {
            result = DENOISE_CANCELLED;
            break;
        }
        if (wait_for(sync, sync.write) != 0) {
            result = DENOISE_ERR_WRITE;
            break;
        }
        const int c = r.centre_of(i);
        u16 *window[kMaxHeld];
        for (int k = 0; k < r.count; ++k) window[k] = r.frames[(r.head + k) % r.slots];
        const auto t0 = Clock::now();
        ml_denoise_frames(r.out[b].data(), window, r.count, c, r.w, r.h, r.params.noise_sigma);
        st.temporal += seconds_since(t0);
        if (i == 0) log_cnn_state(cfg.use_cnn_postfilter != 0, r.blend1, r.two_pass, false);
        r.postfilter(r.out[b].data(), &spatial_s, &cnn_s);
        st.frames += 1;
        if (i == r.total - 1) {
            drain(sync, sync.write);
            const auto t1 = Clock::now();
            if (!r.sink->write(r.out[b].data(), r.end - 1)) result = DENOISE_ERR_WRITE;
            write_job.seconds += seconds_since(t1);
        } else {
            write_job.frame = r.out[b].data();
            write_job.number = r.start + i;
            hand(sync, sync.write);
        }
        r.head = r.advance(i);
        b = 1 - b;
        std::fprintf(stderr, "denoise_core: frame %d (ML pipeline)\n", i);
    }
    drain(sync, sync.write);
    {
        std::lock_guard lock(sync.mutex);
        if (sync.error && result == DENOISE_OK) result = sync.error;
    }
    stages.stop();
    st.encode_write += write_job.seconds;
    st.spatial += spatial_s;
    st.cnn += cnn_s;
    return result;
}

// The trim range, and the training patches when the user has agreed to give them.
void resolve_range(Run &r, const DenoiseCConfig &cfg) {
    const int frame_count = static_cast<int>(r.src->frame_count);
    const TrimRange t = denoise_trim_range(cfg, frame_count);
    r.start = t.start;
    r.end = t.end;
    r.total = t.total;
    if (r.start > 0 || r.end < frame_count)
        std::fprintf(stderr, "denoise_core: trim range [%d, %d) — %d of %d frames\n", r.start,
                     r.end, r.total, frame_count);

    r.iso = cfg.detected_iso;
    if (cfg.collect_training_data && training_consent_enabled()) {
        std::uint32_t probed_iso = 0;
        probe_camera_metadata(r.input_path.c_str(), r.camera, sizeof r.camera, &probed_iso);
        r.iso = static_cast<int>(probed_iso);
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        std::fprintf(stderr, "denoise_core: training data collection ENABLED (camera=%s, ISO=%d)\n",
                     r.camera[0] ? r.camera : "unknown", r.iso);
        r.take_patches = true;
    }
}

// The output the source is written to: the table's sink for the configured
// format and what the writer needs to know of the source.
OutputChoice choose_output(const DenoiseCConfig &cfg, FrameSource *src) {
    OutputChoice choice{};
    choice.kind = output_sink_kind(cfg.output_format, src->format, false);
    choice.width = static_cast<std::int32_t>(src->width);
    choice.height = static_cast<std::int32_t>(src->height);
    choice.fps = src->fps;
    choice.bits = 16;
    choice.cfa = 0;
    if (src->format == INPUT_FORMAT_DNG)
        frame_source_dng_info(src, &choice.bits, &choice.cfa, nullptr);
    return choice;
}

// The filter's parameters and the window's size from the configuration, the
// accelerators present and the source's white balance.
void resolve_params(Run &r, const DenoiseCConfig &cfg) {
    temporal_filter_default_params(&r.params);
    r.params.window_size = denoise_window(cfg);
    r.params.strength = denoise_strength(cfg);
    r.params.noise_sigma = cfg.noise_sigma;
    r.spatial = cfg.spatial_strength;
    r.mode = cfg.temporal_filter_mode;
    r.motion_avg = cfg.motion_avg;
    if (cfg.use_cnn_postfilter && r.spatial > 0 &&
        (mps_postfilter_available() || postfilter_available())) {
        std::fprintf(stderr, "denoise_core: spatial OFF (CNN active, shadow texture protection)\n");
        r.spatial = 0;
    }
    const int limit = denoise_motion_window(r.params.window_size, cfg.motion_avg);
    if (limit < r.params.window_size) {
        std::fprintf(stderr, "denoise_core: motion=%.1f px → auto-clamped window %d → %d\n",
                     cfg.motion_avg, r.params.window_size, limit);
        r.params.window_size = limit;
    }
    const int W = std::min(r.params.window_size, r.total);
    r.Wc = std::min(W, kMaxHeld);
    r.slots = r.Wc + 1;
    r.half = r.Wc / 2;
}

// The accelerator's frame ring and the run's own buffers.
DenoiseResult allocate_buffers(Run &r) {
    const std::size_t frame_samples = std::size_t(r.w) * std::size_t(r.h);
    const std::size_t half_samples = std::size_t(r.hw) * std::size_t(r.hh);
    try {
        r.frames.assign(r.slots, nullptr);
        r.denoised.assign(r.slots, nullptr);
        r.guides.fit(r.slots, half_samples);
        r.dguides.fit(r.slots, half_samples);
        r.dguide_ok.assign(r.slots, 0);
        metal_tf_ensure_ring(r.slots, r.w, r.h);
        for (int s = 0; s < r.slots; ++s) {
            r.frames[s] = metal_tf_ring_frame(s);
            r.denoised[s] = metal_tf_ring_denoised(s);
            if (!r.frames[s] || !r.denoised[s]) return DENOISE_ERR_ALLOC;
        }
        r.overlap = 2 * std::size_t(r.Wc) * half_samples * sizeof(float) <= kOverlapBankBytes;
        // Left unset, as the planes: a result is written before it is read.
        for (int b = 0; b < 2; ++b) r.out[b].resize(frame_samples);
        for (int b = 0; b < (r.overlap ? 2 : 1); ++b) {
            r.flow[b].fx.fit(r.Wc, half_samples);
            r.flow[b].fy.fit(r.Wc, half_samples);
            r.flow[b].list_x.assign(r.Wc, nullptr);
            r.flow[b].list_y.assign(r.Wc, nullptr);
        }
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
    if (r.start > 0) {
        try {
            skip.resize(frame_samples);
        } catch (const std::bad_alloc &) {
            std::fprintf(stderr, "denoise_core: failed to allocate skip buffer (%zu bytes)\n",
                         frame_samples * 2);
            return DENOISE_ERR_ALLOC;
        }
        for (int k = 0; k < r.start; ++k) frame_source_read(r.src, skip.data());
        std::fprintf(stderr, "denoise_core: skipped %d frames to trim start\n", r.start);
    }
    const int frame_count = static_cast<int>(r.src->frame_count);

    const int n = std::min(r.Wc, frame_count - r.start);
    int first_good = -1;
    for (int s = 0; s < n; ++s) {
        if (frame_source_read(r.src, r.frames[s]) == 0) {
            if (first_good < 0) {
                first_good = s;
                for (int k = 0; k < s; ++k)
                    std::memcpy(r.frames[k], r.frames[s], sizeof(u16) * frame_samples);
            }
            continue;
        }
        r.replaced.push_back(r.start + s);
        if (first_good >= 0) std::memcpy(r.frames[s], r.frames[s - 1], sizeof(u16) * frame_samples);
    }
    std::fprintf(stderr, "denoise_core: loaded %d/%d frames into initial window (GPU: %s)\n",
                 n - static_cast<int>(r.replaced.size()), r.Wc,
                 metal_tf_available() ? "Metal" : "CPU");
    if (first_good < 0) {
        std::fprintf(stderr, "denoise_core: failed to read any frames — aborting\n");
        r.replaced.clear();
        return DENOISE_ERR_INPUT;
    }
    r.count = n;
    r.head = 0;
    r.next_src = r.start + n;
    return DENOISE_OK;
}

// The clip's noise as the first window shows it: its middle frame against
// the nearest frames on either side (one frame alone takes fine detail for
// noise; near frames align best).
void settle_noise(Run &r, float configured_sigma) {
    constexpr int kReach = 4;
    const int first = std::max(r.count / 2 - kReach, 0);
    const int n = std::min(r.count - first, 2 * kReach + 1);
    if (n < 2) return;
    const int centre = r.count / 2 - first;
    std::vector<std::vector<float>> planes(2 * static_cast<std::size_t>(n));
    std::vector<float *> fx(n, nullptr), fy(n, nullptr);
    std::vector<const u16 *> images(n);
    std::vector<u16 *> frames(n);
    for (int k = 0; k < n; ++k) {
        images[k] = r.guides[first + k];
        frames[k] = r.frames[first + k];
        if (k == centre) continue;
        planes[2 * k].resize(r.guides.samples);
        planes[2 * k + 1].resize(r.guides.samples);
        fx[k] = planes[2 * k].data();
        fy[k] = planes[2 * k + 1].data();
    }
    window_optical_flow(images[centre], images.data(), n, centre, r.hw, r.hh, fx.data(), fy.data());
    const float alone = r.params.noise_sigma;
    r.params.noise = temporal_window_noise(frames.data(), fx.data(), fy.data(), n, centre, r.w, r.h,
                                           configured_sigma, &r.params.noise_sigma);
    std::fprintf(stderr, "denoise_core: noise sigma=%.1f (one frame alone: %.1f)\n",
                 r.params.noise_sigma, alone);
}

// The defect repair (whose estimate reads the rest of its sampled frames
// through sources of its own) found while the first window is read; then the
// window's sampled frames handed to the estimate, the window repaired and the
// noise level, measured before the window's flow images are prefiltered so
// that every frame's image is smoothed at the same level. Repairing a replacement copy gives what copying the repaired
// frame gives, as the repair looks at one frame only.
DenoiseResult load_first_window(Run &r, const DenoiseCConfig &cfg) {
    std::exception_ptr failed;
    // The first window's frames are read here; the estimate of hot pixels
    // takes those it samples from here rather than decode them again.
    CallerFrames window;
    window.from = r.start;
    window.to = r.start + std::min<std::int64_t>(r.Wc, std::int64_t(r.src->frame_count) - r.start);
    std::thread defects([&] {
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
    for (int s = 0; s < r.count; ++s) {
        const std::int64_t index = r.start + s;
        if (std::find(r.replaced.begin(), r.replaced.end(), index) == r.replaced.end())
            window.estimate.take(index, r.frames[s]);
    }
    finish_sensor_defects(r.defects, window, true);
    for (int s = 0; s < r.count; ++s) r.repair(s);

    const float configured = r.params.noise_sigma;
    r.params.noise = clip_noise(r.frames[0], r.w, r.h, configured, &r.params.noise_sigma);
    for (int s = 0; s < r.count; ++s) r.make_guide(s);
    settle_noise(r, configured);
    return DENOISE_OK;
}

// The post-filter's blends for the noise level and motion.
void resolve_blends(Run &r, const DenoiseCConfig &cfg) {
    const float s = r.params.noise_sigma;
    r.blend1 = 0.9f;
    r.blend2 = 0.4f;
    r.two_pass = false;
    if (s > 80) r.blend1 = 0.9f + 0.1f * std::min((s - 80) / 100.0f, 1.0f);
    if (s > 120) {
        r.blend2 = 0.3f + 0.2f * std::min((s - 120) / 60.0f, 1.0f);
        r.two_pass = true;
    }
    std::fprintf(stderr, "denoise_core: noise=%.0f → CNN blend=%.2f%s\n", s, r.blend1,
                 r.two_pass ? " (2-pass)" : " (1-pass)");
    if (r.two_pass) std::fprintf(stderr, "denoise_core: CNN pass2 blend=%.2f\n", r.blend2);
    if (cfg.motion_avg > 0) {
        if (cfg.motion_avg > 4) r.two_pass = true;
        std::fprintf(stderr, "denoise_core: motion=%.1f px → CNN blend=%.2f%s\n", cfg.motion_avg,
                     r.blend1, r.two_pass ? " (2-pass)" : "");
    }
    r.cnn_on = cfg.use_cnn_postfilter && (mps_postfilter_available() || postfilter_available());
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
    resolve_range(r, cfg);

    DenoiseResult rc = DENOISE_ERR_OUTPUT;
    *sink_out = open_sink(choose_output(cfg, r.src), r.src, &rc);
    if (!*sink_out) return rc;
    r.sink = sink_out->get();

    resolve_params(r, cfg);
    if ((rc = allocate_buffers(r)) != DENOISE_OK) return rc;
    if ((rc = load_first_window(r, cfg)) != DENOISE_OK) return rc;
    std::fprintf(stderr,
                 "DIAG: noise_sigma=%.1f, h=sigma*strength=%.1f, strength=%.2f, window=%d, "
                 "spatial=%.2f, cnn=%d, mps=%d, coreml=%d\n",
                 r.params.noise_sigma, r.params.noise_sigma * r.params.strength, r.params.strength,
                 r.Wc, cfg.spatial_strength, cfg.use_cnn_postfilter,
                 mps_postfilter_available() ? 1 : 0, postfilter_available() ? 1 : 0);

    if (mps_postfilter_available()) {
        mps_postfilter_reset_smoothing();
        mps_postfilter_set_subject_protection(cfg.protect_subjects, cfg.invert_mask, 0.9f);
        // The person mask only weights the CNN post-filter: without it there
        // is nothing to protect, and whether a frame has a mask is said by
        // the person_mask lines as the frames come.
        if (cfg.protect_subjects && !cfg.use_cnn_postfilter)
            std::fprintf(stderr,
                         "denoise_core: subject protection has no effect: the CNN post-filter is "
                         "off\n");
        else if (cfg.protect_subjects)
            std::fprintf(stderr, "denoise_core: subject protection requested%s\n",
                         cfg.invert_mask ? " (inverted — background boost)" : "");
    }
    const bool ml_path = cfg.use_ml && ml_denoise_available();
    *run_clock = Clock::now();
    resolve_blends(r, cfg);
    std::fprintf(stderr, "denoise_core: bootstrap flow ENABLED (motion=%.1f px)\n", cfg.motion_avg);

    rc = ml_path ? run_ml_pipeline(r, cfg, progress, user) : run_pipeline(r, cfg, progress, user);
    if (progress) progress(r.total, r.total, user);
    return rc;
}

// Says what a run that ran out of memory was asked to hold, so the user
// knows what to make smaller.
void tell_out_of_memory(std::uint32_t width, std::uint32_t height, std::int32_t window) {
    std::fprintf(stderr,
                 "denoise_file: out of memory for %ux%u frames with a temporal window of %d "
                 "frames; a smaller window needs less memory\n",
                 width, height, window > 0 ? window : DENOISE_DEFAULT_WINDOW);
}

// Why a source could not be opened, as far as the file system tells.
std::string input_open_failure(const char *path) {
    struct stat st;
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        return "the file is empty (0 bytes)";
    if (std::string why = input_refusal(path); !why.empty()) return why;
    if (::stat(path, &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return ::access(path, R_OK | X_OK) != 0 ? std::strerror(errno)
                                                : "no frames this program reads in the folder";
    if (::access(path, R_OK) != 0) return std::strerror(errno);
    return "not a clip this program reads, or damaged";
}

}  // namespace

DenoiseResult denoise_bayer_run(FrameSource *src, const std::string &input_path,
                                const DenoiseCConfig &cfg, const SinkOpener &open_sink,
                                DenoiseProgressCallback progress, void *user,
                                DenoiseRunReport *report) {
    std::lock_guard lock(core_run_lock());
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
            std::fprintf(stderr, "denoise_core: cannot start a worker thread: %s\n", e.what());
            rc = DENOISE_ERR_ALLOC;
        }
        pipeline_stats().setup = std::chrono::duration<double>(run_clock - entry).count();
        pipeline_stats_report(seconds_since(run_clock));
        if (!r.replaced.empty()) {
            DenoiseRunReport made{r.replaced};
            std::fprintf(stderr, "denoise_core: %s\n", denoise_replaced_frames_text(made).c_str());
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

DenoiseResult denoise_file_reported(const char *input_path, const char *output_path,
                                    const DenoiseCConfig *cfg, DenoiseProgressCallback progress,
                                    void *user, DenoiseRunReport *report) {
    if (!input_path || !output_path || !cfg) return DENOISE_ERR_INPUT;
    // Writing over the source would destroy it before its first frame is read.
    if (same_file(input_path, output_path)) {
        std::fprintf(stderr, "denoise_file: the output '%s' is the input; choose another output\n",
                     output_path);
        return DENOISE_ERR_OUTPUT;
    }
    std::lock_guard lock(core_run_lock());
    FrameSource src;
    if (frame_source_open(&src, input_path) != 0) {
        std::fprintf(stderr, "denoise_file: cannot open input '%s': %s\n", input_path,
                     input_open_failure(input_path).c_str());
        return DENOISE_ERR_INPUT;
    }
    if (const char *why = output_format_refusal(cfg->output_format, src.format, src.is_rgb != 0)) {
        std::fprintf(stderr, "denoise_file: cannot write this source as %s: %s\n",
                     output_format_label(cfg->output_format, src.format), why);
        frame_source_close(&src);
        return DENOISE_ERR_OUTPUT;
    }
    DenoiseRunReport missing;
    denoise_note_missing_frames(src, *cfg, &missing);
    if (missing.missing_count > 0)
        std::fprintf(stderr, "denoise_file: %s\n", denoise_replaced_frames_text(missing).c_str());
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
