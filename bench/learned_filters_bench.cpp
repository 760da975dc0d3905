// The learned filters on the 1080p sample clip through denoise_file: the ML
// video denoiser in place of the temporal filter, and the second CNN
// post-filter after it (the first post-filter switched off, as when its
// weights are absent). Seconds per frame, and the PSNR of the written frames
// and of the decoded input against the scene's clean frames.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "accel/accel_bridge.h"
#include "core/denoise/bridge.h"
#include "core/denoise/denoise.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/child_process.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

namespace {

constexpr int kFrames = 6;

testkit::TempDir &benchDir() {
    static testkit::TempDir dir;
    return dir;
}

const std::string &sampleClip() {
    static const std::string path = [] {
        const std::string p = benchDir().file("sample.mov");
        const ChildResult r = run_child({std::string(CG_BINARY_DIR) + "/make_sample_clip", p,
                                         "--frames", std::to_string(kFrames)},
                                        600000);
        if (r.exit_status != 0) std::abort();
        return p;
    }();
    return path;
}

// Mean PSNR of a clip's frames against the sample scene's clean frames; 0
// when it cannot be read.
double clip_psnr(const std::string &path) {
    FrameSource src{};
    if (frame_source_open(&src, path.c_str()) != 0) return 0;
    const testkit::SceneParams p = testkit::sample_clip_params();
    std::vector<std::uint16_t> frame(static_cast<std::size_t>(src.width) * src.height), clean;
    double sum = 0;
    int n = 0;
    for (; n < kFrames && frame_source_read(&src, frame.data()) == 0; ++n) {
        testkit::make_scene_frame(p, n, &clean, nullptr);
        sum += testkit::psnr16(frame, clean);
    }
    frame_source_close(&src);
    return n ? sum / n : 0;
}

bool off() {
    return false;
}

// CPU seconds of every thread of the process so far: on a shared machine the
// wall time says little about what a frame costs.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_LearnedFilter(benchmark::State &state) {
    const bool second_postfilter = state.range(0) == 1;
    accel_install_bridge();
    const PlatformBridge saved = bridge_current();
    if (second_postfilter ? !postfilter_available() : !ml_denoise_available()) {
        state.SkipWithError("its model is not among the resources");
        return;
    }
    DenoiseCConfig cfg{};
    if (second_postfilter) {
        PlatformBridge b = saved;
        b.mps_postfilter_available = off;
        bridge_install(b);
        cfg.use_cnn_postfilter = 1;
    } else {
        cfg.use_ml = 1;
    }
    const std::string in = sampleClip(), out = benchDir().file("out.mov");
    double secs = 0, cpu = 0;
    for (auto _ : state) {
        const double cpu0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        const DenoiseResult rc = denoise_file(in.c_str(), out.c_str(), &cfg, nullptr, nullptr);
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu = process_cpu_seconds() - cpu0;
        if (rc != DENOISE_OK) {
            state.SkipWithError("the run failed");
            break;
        }
        state.SetIterationTime(secs);
    }
    bridge_install(saved);
    state.counters["s/frame"] = secs / kFrames;
    state.counters["CPU_s/frame"] = cpu / kFrames;
    state.counters["PSNR_in"] = clip_psnr(in);
    state.counters["PSNR_out"] = clip_psnr(out);
    state.SetLabel(second_postfilter ? "temporal + second post-filter" : "ML denoiser");
}

}  // namespace

BENCHMARK(BM_LearnedFilter)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
