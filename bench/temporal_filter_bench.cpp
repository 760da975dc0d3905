// Throughput of the temporal filters (CPU and compute-device passes) and of
// the optical flow, on a panning textured window. Reported as
// megapixel-neighbours per second (pixels x neighbours filtered) and, for
// the flow, pairs per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "accel/metal_tf.h"
#include "core/denoise/motion.h"
#include "core/denoise/temporal_filter.h"
#include "platform/vision.h"

namespace {

// A window of `count` frames of a textured scene panning by one sample per
// frame, with noise, and the matching flow from the centre.
struct BenchWindow {
    // The frames and flows own their samples, while fp, px and py only point into them, so a
    // copied window still points at the samples of the one it was copied from.
    int w, h, count, centre;
    std::vector<std::vector<u16>> frames;
    // Flow is held at half resolution, (w / 2) x (h / 2) values per frame; the centre's two fields
    // stay empty.
    std::vector<std::vector<float>> fx, fy;
    std::vector<u16 *> fp;
    std::vector<float *> px, py;
    // Frame k sits in ring slot k, and the denoised flag is 0 for each frame.
    std::vector<std::uint32_t> slot_of, use_denoised;
};

// Keeps no state and relies on unsigned wrap-around, so a pixel of a given frame gets the same
// noise in every run and timings stay comparable.
std::uint32_t hash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Builds a window on first use and hands the same one to later calls with that size, so the
// synthesis is paid once and outside the timed loops. The entries live until the program ends,
// which keeps the returned reference and the pointers inside it valid.
const BenchWindow &window(int w, int h, int count) {
    static std::map<std::tuple<int, int, int>, std::unique_ptr<BenchWindow>> cache;
    auto &slot = cache[{w, h, count}];
    if (slot) return *slot;
    slot = std::make_unique<BenchWindow>();
    BenchWindow &b = *slot;
    b.w = w;
    b.h = h;
    b.count = count;
    b.centre = count / 2;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    const std::size_t hn = static_cast<std::size_t>(w / 2) * (h / 2);
    b.frames.resize(count);
    b.fx.resize(count);
    b.fy.resize(count);
    for (int k = 0; k < count; ++k) {
        auto &f = b.frames[k];
        f.resize(n);
        const float shift = static_cast<float>(k);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float sx = static_cast<float>(x) - shift;
                // The two waves span 5000 to 31000 and the noise adds at most 800 either way, so
                // the sum fits 16 bits without clamping.
                const float v = 18000.0f + 9000.0f * std::sin(sx * 0.045f) * std::cos(y * 0.031f) +
                                4000.0f * std::sin((sx + y) * 0.21f);
                // The factor 131 leaves room for the frame number: seeds differ between pixels and
                // between frames as long as k stays below 131.
                const std::uint32_t r = hash(static_cast<std::uint32_t>(y * w + x) * 131u + k);
                const float noise = (static_cast<float>(r & 0xFFFF) / 65536.0f - 0.5f) * 1600.0f;
                f[static_cast<std::size_t>(y) * w + x] = static_cast<u16>(v + noise);
            }
        b.fp.push_back(f.data());
        b.slot_of.push_back(static_cast<std::uint32_t>(k));
        b.use_denoised.push_back(0);
        // The centre is the frame being filtered and has no flow to itself. The null entries keep
        // px and py indexed by frame number.
        if (k == b.centre) {
            b.px.push_back(nullptr);
            b.py.push_back(nullptr);
            continue;
        }
        // The scene moves right by one sample per frame, which is half a sample at half
        // resolution. With 9 frames the centre is 4, so frame 6 gets 0.5 * 2 = 1.0 and frame 0
        // gets -2.0.
        b.fx[k].assign(hn, 0.5f * static_cast<float>(k - b.centre));
        b.fy[k].assign(hn, 0.0f);
        b.px.push_back(b.fx[k].data());
        b.py.push_back(b.fy[k].data());
    }
    return b;
}

// The centre is not its own neighbour, hence count - 1. At 1920x1080 with 9 frames one iteration
// counts 2.0736 * 8 = 16.6 megapixel-neighbours; kIsRate then divides the total by the elapsed
// time.
void rate(benchmark::State &state, const BenchWindow &b) {
    const double mpn = static_cast<double>(b.w) * b.h * (b.count - 1) / 1e6;
    state.counters["Mpix_neighbours/s"] = benchmark::Counter(
        mpn * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Close to the real noise: uniform over a width of 1600, it has a standard deviation of 1600 /
// sqrt(12), about 462.
constexpr float kSigma = 500.0f;

// The defaults must be filled in first, as they would overwrite the two values set after them.
// Those match the 1.5 and kSigma that BM_NlmCpu passes directly.
TemporalFilterParams bench_params() {
    TemporalFilterParams p{};
    temporal_filter_default_params(&p);
    p.strength = 1.5f;
    p.noise_sigma = kSigma;
    return p;
}

// The pointer arrays are copied because the shared window is const; the samples behind them are
// not copied.
void BM_NlmCpu(benchmark::State &state) {
    const BenchWindow &b = window(state.range(0), state.range(1), state.range(2));
    std::vector<u16> out(b.frames[0].size());
    auto fp = b.fp;
    auto px = b.px, py = b.py;
    // One untimed pass first: a run filters frame after frame in warm memory.
    temporal_filter_nlm(out.data(), fp.data(), px.data(), py.data(), b.count, b.centre, b.w, b.h,
                        1.5f, kSigma);
    for (auto _ : state)
        temporal_filter_nlm(out.data(), fp.data(), px.data(), py.data(), b.count, b.centre, b.w,
                            b.h, 1.5f, kSigma);
    rate(state, b);
}

void BM_VstCpu(benchmark::State &state) {
    const BenchWindow &b = window(state.range(0), state.range(1), state.range(2));
    std::vector<u16> out(b.frames[0].size());
    auto fp = b.fp;
    auto px = b.px, py = b.py;
    temporal_filter_bilateral(out.data(), fp.data(), px.data(), py.data(), b.count, b.centre, b.w,
                              b.h, kSigma);
    for (auto _ : state)
        temporal_filter_bilateral(out.data(), fp.data(), px.data(), py.data(), b.count, b.centre,
                                  b.w, b.h, kSigma);
    rate(state, b);
}

// One filter object serves both device benchmarks and each size, so the ring is fitted and
// refilled on every call. ensureRing has to come before the slots are written. The upload happens
// here, outside the timed loop, so the device figures leave it out.
MetalTemporalFilter &device_with(const BenchWindow &b) {
    static std::unique_ptr<MetalTemporalFilter> f = MetalTemporalFilter::init();
    f->ensureRing(b.count, b.w, b.h);
    for (int k = 0; k < b.count; ++k)
        std::memcpy(f->frameSlotContents(k), b.frames[k].data(), b.frames[k].size() * 2);
    return *f;
}

void BM_NlmDevice(benchmark::State &state) {
    const BenchWindow &b = window(state.range(0), state.range(1), state.range(2));
    MetalTemporalFilter &f = device_with(b);
    std::vector<u16> out(b.frames[0].size());
    auto px = b.px, py = b.py;
    const auto pass = [&] {
        f.filterFrameRing(out.data(), b.slot_of.data(), b.use_denoised.data(), px.data(), py.data(),
                          b.count, b.centre, b.w, b.h, bench_params());
    };
    pass();
    for (auto _ : state) pass();
    // The pass takes at most 14 neighbours.
    BenchWindow counted = b;
    // Only the count matters to rate(); the windows of 9 and 15 frames pass unchanged, giving 8
    // and 14 neighbours.
    counted.count = std::min(b.count, 15);
    rate(state, counted);
}

void BM_VstDevice(benchmark::State &state) {
    const BenchWindow &b = window(state.range(0), state.range(1), state.range(2));
    MetalTemporalFilter &f = device_with(b);
    std::vector<u16> out(b.frames[0].size());
    auto px = b.px, py = b.py;
    const auto pass = [&] {
        f.filterFrameRingVSTBilateral(out.data(), b.slot_of.data(), b.use_denoised.data(),
                                      px.data(), py.data(), b.count, b.centre, b.w, b.h,
                                      bench_params());
    };
    pass();
    for (auto _ : state) pass();
    BenchWindow counted = b;
    counted.count = std::min(b.count, 15);
    rate(state, counted);
}

using FlowFn = std::int32_t (*)(const u16 *, const u16 *, std::int32_t, std::int32_t, float *,
                                float *);

void flow_pair(benchmark::State &state, FlowFn flow) {
    const BenchWindow &b = window(state.range(0), state.range(1), 3);
    const int hw = b.w / 2, hh = b.h / 2;
    std::vector<u16> a(static_cast<std::size_t>(hw) * hh), c(a.size());
    bin_green_half(b.frames[1].data(), b.w, b.h, a.data());
    bin_green_half(b.frames[2].data(), b.w, b.h, c.data());
    std::vector<float> fx(a.size()), fy(a.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(flow(a.data(), c.data(), hw, hh, fx.data(), fy.data()));
    state.counters["pairs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One optical flow between the half-resolution green images of two frames
// (the reference prepared once, as for the pairs of a window).
void BM_OpticalFlowPair(benchmark::State &state) {
    flow_pair(state, vision_optical_flow);
}

// The same pair by OpenCV's DIS at its medium preset, the yardstick.
void BM_OpticalFlowPairOpenCV(benchmark::State &state) {
    flow_pair(state, vision_optical_flow_opencv);
}

// The argument order is what the benchmarks read back as range(0) width, range(1) height and
// range(2) frames. Real time is used because work on the device or on other threads would not show
// in the calling thread's CPU time.
void sizes(benchmark::internal::Benchmark *b) {
    for (auto wh : {std::pair{1920, 1080}, std::pair{4096, 2160}})
        for (int win : {9, 15}) b->Args({wh.first, wh.second, win});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_NlmCpu)->Apply(sizes);
BENCHMARK(BM_VstCpu)->Apply(sizes);
BENCHMARK(BM_NlmDevice)->Apply(sizes);
BENCHMARK(BM_VstDevice)->Apply(sizes);
// The flow benchmarks do without sizes(), since their window is fixed at three frames and they
// read only width and height.
BENCHMARK(BM_OpticalFlowPair)
    ->Args({1920, 1080})
    ->Args({4096, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpticalFlowPairOpenCV)
    ->Args({1920, 1080})
    ->Args({4096, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
