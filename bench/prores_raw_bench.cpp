// ProRes RAW decode throughput at 4096x2160, on one thread and on all cores.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <cstdint>
#include <vector>

#include "core/formats/prores_raw_dec.h"
#include "tests/fixtures/prores_raw_frames.h"

namespace {

constexpr int kWidth = 4096, kHeight = 2160;

const std::vector<std::uint8_t> &bench_frame() {
    static const std::vector<std::uint8_t> frame =
        testkit::random_prores_hand_frame(kWidth, kHeight, 1, 1).build();
    return frame;
}

int threads_of(const benchmark::State &state) {
    return state.range(0) > 0 ? static_cast<int>(state.range(0)) : tbb::info::default_concurrency();
}

void report_megapixels(benchmark::State &state) {
    state.counters["MP/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kWidth * kHeight / 1e6,
                           benchmark::Counter::kIsRate);
}

void BM_ProresRawDecode(benchmark::State &state) {
    const auto &frame = bench_frame();
    std::vector<std::uint16_t> out(std::size_t{kWidth} * kHeight);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads_of(state));
    for (auto _ : state) {
        const int rc = prores_raw_decode_frame(
            frame.data(), static_cast<std::int32_t>(frame.size()), out.data(), kWidth, kHeight);
        benchmark::DoNotOptimize(rc);
    }
    report_megapixels(state);
}

}  // namespace

// Argument: threads (0 = all cores).
BENCHMARK(BM_ProresRawDecode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
