// Canon CRM frame decode throughput on a builder-made 4096 x 2160 frame
// (four 2048 x 1080 planes, 3 wavelet levels, 4 x 2 tiles, quantised).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/formats/crm/crm_dec.h"
#include "tests/fixtures/crm_encoder.h"

namespace {

// Measures how fast one decoder turns the same compressed frame into 16-bit samples. The frame is
// built on the first call and kept in a function-local static, so the repeated calls the benchmark
// library makes while it settles on an iteration count don't pay for encoding again. The decoder
// is allocated and initialised from the frame's header before the timed loop, reused by each
// iteration, and freed after it.
const testkit::CrmFrame &frame_4k() {
    static const testkit::CrmFrame frame = [] {
        testkit::CrmFrameSpec s;
        s.plane_width = 2048;
        s.plane_height = 1080;
        s.tile_width = 512;
        // 1080 rows don't divide evenly by 544, so the second tile row is 536 high.
        s.tile_height = 544;
        s.bits = 12;
        s.q = 10;
        return testkit::build_crm_frame(s, testkit::crm_test_planes(s, 1));
    }();
    return frame;
}

void BM_CrmDecode4096x2160(benchmark::State &state) {
    const testkit::CrmFrame &f = frame_4k();
    const std::int32_t width = 4096, height = 2160;
    std::vector<std::uint16_t> out(std::size_t{width} * height);
    CrmDecoder *d = crm_decoder_alloc();
    crm_decoder_init(d, &f.header);
    for (auto _ : state) {
        if (crm_decode_frame(d, f.bytes.data(), static_cast<std::int64_t>(f.bytes.size()),
                             out.data(), width) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    crm_decoder_free(d);
    // The library multiplies this per-iteration figure, about 8.85, by the iteration count and
    // divides by time.
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(width) * height / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
    state.counters["frame_MB"] = static_cast<double>(f.bytes.size()) / 1e6;
}
BENCHMARK(BM_CrmDecode4096x2160)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
