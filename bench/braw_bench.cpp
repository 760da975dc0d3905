// Blackmagic RAW frame decode and encode throughput at 4096x2160, on one
// thread and on all cores.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <vector>

#include "core/formats/braw/braw_dec.h"
#include "core/formats/braw/braw_enc.h"
#include "tests/fixtures/braw_builder.h"
#include "tests/fixtures/synthetic_scene.h"

namespace {

constexpr int kWidth = 4096, kHeight = 2160;

// Inputs for both benchmarks, made from one synthetic noisy frame: the encoder gets the 12-bit
// copy, the decoder the encoded bytes. The layout is a member initializer and therefore ready when
// the constructor body encodes with it.
struct Fixture {
    testkit::BrawFrameSpec layout = testkit::braw_layout(kWidth, kHeight, 8, 4, 544);
    std::vector<std::uint16_t> frame16;
    std::vector<std::uint16_t> frame12;
    std::vector<std::uint8_t> encoded;

    Fixture() {
        testkit::SceneParams p;
        p.width = kWidth;
        p.height = kHeight;
        p.frames = 1;
        frame16 = testkit::make_scene(p).noisy[0];
        frame12.resize(frame16.size());
        // Keeps the top 12 of 16 bits, so 65535 becomes 4095.
        for (std::size_t i = 0; i < frame16.size(); ++i)
            frame12[i] = static_cast<std::uint16_t>(frame16[i] >> 4);
        encoded = testkit::encode_braw_frames(layout, {frame16})[0];
    }
};

// Built on the first call and shared from then on. Benchmarks call it before their timed loop, so
// the cost of making the scene and encoding it stays out of the results.
const Fixture &fixture() {
    static const Fixture f;
    return f;
}

// Maps the benchmark argument to a thread count: 1 stays 1, and 0 becomes TBB's default
// concurrency.
int threads_of(const benchmark::State &state) {
    return state.range(0) == 0 ? tbb::info::default_concurrency()
                               : static_cast<int>(state.range(0));
}

void set_rate(benchmark::State &state) {
    // Counts the pixels of all iterations, and kIsRate divides them by the elapsed time. Call it
    // after the loop, when the iteration count is final.
    state.counters["MP/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kWidth * kHeight / 1e6,
                           benchmark::Counter::kIsRate);
}

void BM_BrawDecode(benchmark::State &state) {
    const Fixture &f = fixture();
    // The limit holds only while this object lives, so it must stay in scope for the whole loop.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(threads_of(state)));
    BrawDecoder dec;
    braw_decoder_init(&dec);
    // Allocated once and overwritten by each pass, which keeps allocation out of the timing.
    std::vector<std::uint16_t> out(std::size_t{kWidth} * kHeight);
    for (auto _ : state) {
        if (braw_decode_frame(&dec, f.encoded.data(), f.encoded.size(), out.data(), kWidth, kWidth,
                              kHeight, nullptr) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    braw_decoder_release(&dec);
    set_rate(state);
}

void BM_BrawEncode(benchmark::State &state) {
    const Fixture &f = fixture();
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(threads_of(state)));
    // The encoder works from a template taken from a complete frame, so one is built with the
    // fixture's layout first. The template must be made before braw_enc_init() receives it.
    const std::vector<std::uint8_t> src = testkit::build_braw_frame(f.layout);
    BrawFrameTemplate tmpl;
    BrawEncoder enc;
    braw_enc_make_template(&tmpl, src.data(), src.size(), kWidth, kHeight);
    braw_enc_init(&enc, &tmpl);
    std::vector<std::uint8_t> out(52428800);
    for (auto _ : state) {
        // The result is a signed count; zero is treated as a failure just like a negative value.
        const int n = braw_enc_encode_frame(&enc, f.frame12.data(), kWidth, out.data(),
                                            static_cast<int>(out.size()));
        if (n <= 0) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.data());
    }
    braw_enc_reset(&enc);
    set_rate(state);
}

}  // namespace

// Argument: threads (0 = all cores).
BENCHMARK(BM_BrawDecode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall-clock time is what matters here, since CPU time of the calling thread would miss work done
// on TBB's other threads.
BENCHMARK(BM_BrawEncode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
