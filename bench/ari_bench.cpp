// ARRIRAW unpacking throughput at 4096x2160, in megapixels per second.
#include <benchmark/benchmark.h>

#include "core/formats/arri/ari_reader.h"
#include "tests/fixtures/ari_builder.h"

namespace {

constexpr int kW = 4096;
constexpr int kH = 2160;

// Packs one set of test samples at the given bit depth before timing starts, then unpacks it into
// the same buffer on each pass, so neither packing nor allocation is measured.
void run(benchmark::State &state, int bits, bool rggb) {
    const auto data = testkit::ari_pack(testkit::ari_test_samples(kW, kH, bits, 1), kW, kH, bits);
    AriHeader h{};
    h.width = kW;
    h.height = kH;
    h.bit_depth = static_cast<std::uint32_t>(bits);
    h.mosaic = ARI_MOSAIC_GRBG;
    std::vector<std::uint16_t> out(static_cast<std::size_t>(kW) * kH);
    for (auto _ : state) {
        // Both paths get the same GRBG data and header, which makes the two 12-bit results
        // directly comparable.
        const std::int32_t rc = rggb ? ari_unpack_rggb(data.data(), data.size(), &h, out.data(), kW)
                                     : ari_unpack(data.data(), data.size(), &h, out.data(), kW);
        benchmark::DoNotOptimize(rc);
        // Makes the writes to the output buffer count as observable, so the compiler cannot drop
        // them.
        benchmark::ClobberMemory();
    }
    // The library multiplies this by the iterations and divides by the time: 8.85 megapixels in 10
    // ms give about 885 MP/s.
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(kW) * kH / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_AriUnpack12(benchmark::State &state) {
    run(state, 12, false);
}
void BM_AriUnpack12Rggb(benchmark::State &state) {
    run(state, 12, true);
}
void BM_AriUnpack13(benchmark::State &state) {
    run(state, 13, false);
}

}  // namespace

BENCHMARK(BM_AriUnpack12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AriUnpack12Rggb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AriUnpack13)->Unit(benchmark::kMillisecond)->UseRealTime();
