// ProRes RAW decode and encode throughput at 4096x2160 on a noisy synthetic
// scene, on one thread and on all cores.
#include <benchmark/benchmark.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/formats/prores_raw/prores_raw_dec.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "tests/fixtures/synthetic_scene.h"

namespace {

constexpr int kWidth = 4096, kHeight = 2160;

// Built on first use and kept, so the decode and encode benchmarks work on the same single noisy
// frame. Both fetch what they need before their timed loop, which keeps scene generation out of
// the figures.
const std::vector<std::uint16_t> &bench_picture() {
    static const std::vector<std::uint16_t> picture = [] {
        testkit::SceneParams p;
        p.width = kWidth;
        p.height = kHeight;
        p.frames = 1;
        return testkit::make_scene(p).noisy[0];
    }();
    return picture;
}

// The decoder's input is made by this project's own encoder from bench_picture(). The buffer
// starts at the largest size a frame can take and is then cut to the bytes written; a result of
// zero or less leaves it empty.
const std::vector<std::uint8_t> &bench_frame() {
    static const std::vector<std::uint8_t> frame = [] {
        std::vector<std::uint8_t> out(prores_raw_max_frame_size(kWidth, kHeight));
        const std::int64_t n = prores_raw_encode_frame(bench_picture().data(), kWidth, kHeight,
                                                       out.data(), out.size());
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }();
    return frame;
}

int threads_of(const benchmark::State &state) {
    return state.range(0) > 0 ? static_cast<int>(state.range(0)) : tbb::info::default_concurrency();
}

void report_megapixels(benchmark::State &state) {
    // A rate counter is divided by the elapsed time, which is wall time here because of
    // UseRealTime. One iteration counts 4096 * 2160 / 1e6, about 8.85 megapixels.
    state.counters["MP/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kWidth * kHeight / 1e6,
                           benchmark::Counter::kIsRate);
}

void BM_ProresRawDecode(benchmark::State &state) {
    const auto &frame = bench_frame();
    // Allocated once, outside the loop, so that the timing covers decoding and not memory set-up.
    std::vector<std::uint16_t> out(std::size_t{kWidth} * kHeight);
    // The decoder's parallel loop runs in the arena it is called from.
    tbb::task_arena arena(threads_of(state));
    for (auto _ : state) {
        arena.execute([&] {
            const int rc = prores_raw_decode_frame(
                frame.data(), static_cast<std::int32_t>(frame.size()), out.data(), kWidth, kHeight);
            benchmark::DoNotOptimize(rc);
        });
    }
    report_megapixels(state);
    state.counters["bytes"] = static_cast<double>(frame.size());
}

void BM_ProresRawEncode(benchmark::State &state) {
    const auto &picture = bench_picture();
    // The encoder takes no thread count as an argument; it goes through the environment, so it has
    // to be set before the init call. It is unset after the encoder is freed, so that it does not
    // carry over into later runs.
    setenv("PRORES_THREADS", std::to_string(threads_of(state)).c_str(), 1);
    ProresRawEncoder enc;
    if (prores_raw_encoder_init(&enc, kWidth, kHeight) != 0) {
        state.SkipWithError("encoder init failed");
        return;
    }
    std::vector<std::uint8_t> out(prores_raw_max_frame_size(kWidth, kHeight));
    for (auto _ : state) {
        const std::int64_t n =
            prores_raw_encoder_encode(&enc, picture.data(), out.data(), out.size());
        benchmark::DoNotOptimize(n);
    }
    prores_raw_encoder_free(&enc);
    unsetenv("PRORES_THREADS");
    report_megapixels(state);
}

}  // namespace

// Argument: threads (0 = all cores).
BENCHMARK(BM_ProresRawDecode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProresRawEncode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
