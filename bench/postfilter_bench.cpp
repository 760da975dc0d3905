// The post-filter alone on one frame (extract, network, smoothing, blend):
// time per frame of each shipped network at 1080p and 4K, beside the
// temporal filter's own per-frame time (temporal_filter_bench). A frame gets
// what a run gives a clip noisier than sigma 180, the sample clip included:
// two passes, shares 1.0 and 0.5.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "accel/postfilter/mps_postfilter.h"
#include "platform/resources.h"
#include "tests/fixtures/synthetic_scene.h"

namespace {

// 0: UNet-Lite, 1: DnCNN, each from the shipped weight file alone.
MPSPostFilter *network(int which) {
    static std::unique_ptr<MPSPostFilter> nets[2];
    static bool made[2] = {false, false};
    if (!made[which]) {
        const std::string want = which == 0 ? "postfilter_unet_weights" : "postfilter_1ch_weights";
        nets[which] =
            MPSPostFilter::init([&](const std::string &name) -> std::optional<std::string> {
                return name == want ? resource_path(name, "bin") : std::nullopt;
            });
        made[which] = true;
    }
    return nets[which].get();
}

void BM_PostFilter(benchmark::State &state, int net) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    MPSPostFilter *f = network(net);
    if (!f) {
        state.SkipWithError("weight file missing");
        return;
    }
    testkit::SceneParams p;
    p.width = w;
    p.height = h;
    std::vector<std::uint16_t> noisy, frame;
    testkit::make_scene_frame(p, 0, nullptr, &noisy);
    // A run's frames after its first: buffers made, storage warm.
    frame = noisy;
    f->process(frame.data(), w, h, 1.0f);
    // CPU time of every thread: the figure that stays put on a shared machine.
    const auto cpu_now = [] {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    };
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        frame = noisy;
        state.ResumeTiming();
        const double c0 = cpu_now();
        f->process(frame.data(), w, h, 1.0f);
        f->process(frame.data(), w, h, 0.5f);
        cpu += cpu_now() - c0;
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["cpu_s/frame"] = cpu / static_cast<double>(state.iterations());
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Time per frame (both passes) is the row's time; cpu_s/frame adds up every
// thread's CPU time.
void frame_sizes(benchmark::internal::Benchmark *b) {
    b->Args({1920, 1080})
        ->Args({4096, 2160})
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0)
        ->UseRealTime();
}
BENCHMARK_CAPTURE(BM_PostFilter, unet_lite, 0)->Apply(frame_sizes);
BENCHMARK_CAPTURE(BM_PostFilter, dncnn, 1)->Apply(frame_sizes);

namespace {

// The frame's noise level, which every pass of a 5-channel network works
// out before its prediction: two CFA planes of a 1080p and a 4K frame.
void BM_PostFilterNoiseLevel(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0) * state.range(1));
    std::vector<float> g1(n), g2(n);
    std::uint32_t seed = 12345;
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f;
    };
    for (std::size_t i = 0; i < n; ++i) {
        g1[i] = next();
        g2[i] = g1[i] + 0.01f * (next() - 0.5f);
    }
    std::vector<std::uint32_t> scratch;  // kept from pass to pass, as the post-filter keeps it
    for (auto _ : state)
        benchmark::DoNotOptimize(postfilter_noise_level(g1.data(), g2.data(), n, scratch));
}
BENCHMARK(BM_PostFilterNoiseLevel)
    ->Args({960, 540})
    ->Args({2048, 1080})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
