// One 3x3 convolution layer of the post-filter networks at a tile's size,
// by each kernel the graph library can pick: which one wins at which channel
// counts and plane sizes. CPU time of every thread is the figure to compare.
// Beside them, the core's multiply-add peak and the Winograd product loop
// alone, so a layer's time can be told apart from the arithmetic it must do.
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "platform/graph/conv_direct.h"
#include "platform/graph/winograd_band.h"

namespace {

graph::Tensor random_tensor(const graph::Shape &shape, unsigned seed) {
    graph::Tensor t(shape);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (float &v : t.data) v = d(rng);
    return t;
}

// Every kernel measured here needs AVX-512.
bool skipped_without_avx512(benchmark::State &state) {
    if (graph::detail::direct_conv_supported()) return false;
    state.SkipWithError("no AVX-512");
    return true;
}

// kernel: 0 direct, 1 Winograd F(4x4, 3x3), 2 Winograd F(6x6, 3x3)
void BM_Conv3x3(benchmark::State &state, int kernel) {
    if (skipped_without_avx512(state)) return;
    const std::int64_t C = state.range(0), O = state.range(1), S = state.range(2);
    const graph::Tensor x = random_tensor({1, C, S, S}, 1), w = random_tensor({O, C, 3, 3}, 2);
    const graph::Tensor b = random_tensor({O}, 3);
    graph::Tensor y = graph::Tensor::uninitialized({1, O, S, S});
    const graph::ops::Pad pad{1, 1, 1, 1};
    // A graph prepares constant weights once.
    const graph::detail::WinogradWeights wt =
        kernel == 2 ? graph::detail::winograd6_weights(w) : graph::detail::winograd_weights(w);
    for (auto _ : state) {
        if (kernel == 0)
            graph::detail::conv2d_direct(x, w, &b, pad, graph::ops::Activation::Relu, y);
        else if (kernel == 1)
            graph::detail::conv2d_winograd(x, wt, &b, pad, graph::ops::Activation::Relu, y);
        else
            graph::detail::conv2d_winograd6(x, wt, &b, pad, graph::ops::Activation::Relu, y);
        benchmark::DoNotOptimize(y.data.data());
    }
    state.counters["GMAC/s"] = benchmark::Counter(
        static_cast<double>(C * O * S * S * 9) * static_cast<double>(state.iterations()) * 1e-9,
        benchmark::Counter::kIsRate);
}

// The UNet-Lite layers on a 144 x 144 tile and DnCNN's middle layer.
void layers(benchmark::internal::Benchmark *b) {
    b->Args({5, 32, 144})
        ->Args({32, 32, 144})
        ->Args({32, 64, 72})
        ->Args({64, 64, 72})
        ->Args({64, 128, 36})
        ->Args({128, 64, 36})
        ->Args({128, 64, 72})
        ->Args({64, 32, 72})
        ->Args({64, 32, 144})
        ->Args({32, 4, 144})
        ->Args({24, 24, 144})
        ->Args({1, 24, 144})
        ->Args({24, 1, 144})
        ->Unit(benchmark::kMicrosecond);
}

// What one core can do at most: 16 independent chains of 16-lane fused
// multiply-adds, on one thread and on every core at once. The ratio of the
// two is the clock a core loses when all of them run, which no kernel
// can win back; the products below are measured against it.
__attribute__((target("avx512f"), noinline)) float fma_chains(std::int64_t n, float seed) {
    __m512 a[16];
    for (int k = 0; k < 16; ++k) a[k] = _mm512_set1_ps(seed * static_cast<float>(k));
    const __m512 b = _mm512_set1_ps(1.0f - seed), c = _mm512_set1_ps(seed);
    for (std::int64_t i = 0; i < n; ++i)
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) a[k] = _mm512_fmadd_ps(a[k], b, c);
    alignas(64) float lane[16];
    float s = 0;
    for (int k = 0; k < 16; ++k) {
        _mm512_store_ps(lane, a[k]);
        s += lane[k];
    }
    return s;
}

void BM_FmaPeak(benchmark::State &state) {
    if (skipped_without_avx512(state)) return;
    constexpr std::int64_t n = 1 << 20;
    float seed = 1e-4f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(seed);
        benchmark::DoNotOptimize(fma_chains(n, seed));
    }
    // Per core: each thread's rate, averaged.
    state.counters["G_lane_FMA/s"] = benchmark::Counter(
        static_cast<double>(n) * 256.0 * 1e-9 * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
}

void one_and_all_cores(benchmark::internal::Benchmark *b) {
    b->Threads(1)
        ->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
        ->UseRealTime();
}

// The Winograd product loop alone, one thread, as a band of C input
// channels and `lanes` blocks lays it out (8 output channels at a time,
// all 36 transformed positions): how near the core's peak the loop runs
// when its data is where a layer's band keeps it.
void BM_WinogradProducts(benchmark::State &state) {
    if (skipped_without_avx512(state)) return;
    using namespace graph::detail;
    const std::int64_t C = state.range(0), lanes = state.range(1), outs = state.range(2);
    constexpr int kXi = 36, kOut = 8, kV = 2;
    WinogradBand b{};
    b.c_stride = lanes + kWinogradLanes;
    b.xi_stride = C * b.c_stride + kWinogradLanes;
    b.blocks = b.lanes = lanes;
    // About 0.001 as 16-bit floats, as a band keeps its transformed inputs.
    const std::vector<WinogradV> v(static_cast<std::size_t>(kXi * b.xi_stride), 0x1419);
    const std::int64_t oblocks = (outs + kOut - 1) / kOut;
    const std::vector<float> u(static_cast<std::size_t>(oblocks * kXi * C * kOut), 0.002f);
    alignas(64) static float m[kXi][kOut * kV + 1][kWinogradLanes];
    for (auto _ : state) {
        for (std::int64_t first = 0; first < lanes; first += kV * kWinogradLanes)
            for (std::int64_t ob = 0; ob < oblocks; ++ob)
                winograd_products<kXi, kOut, kV>(v.data(), C, u.data() + ob * kXi * C * kOut, first,
                                                 b, m);
        benchmark::DoNotOptimize(m[0][0]);
    }
    state.counters["G_lane_FMA/s"] =
        benchmark::Counter(static_cast<double>(kXi * C * oblocks * kOut * lanes) * 1e-9 *
                               static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

// Bands of the networks' Winograd layers: channels, blocks, output channels.
void bands(benchmark::internal::Benchmark *b) {
    b->Args({32, 256, 32})->Args({64, 128, 32})->Args({64, 128, 64})->Args({128, 64, 64});
}

}  // namespace

BENCHMARK(BM_FmaPeak)->Apply(one_and_all_cores);
BENCHMARK(BM_WinogradProducts)->Apply(bands);
BENCHMARK_CAPTURE(BM_Conv3x3, direct, 0)->Apply(layers);
BENCHMARK_CAPTURE(BM_Conv3x3, winograd, 1)->Apply(layers);
BENCHMARK_CAPTURE(BM_Conv3x3, winograd6, 2)->Apply(layers);
