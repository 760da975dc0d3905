// One 3x3 convolution layer of the post-filter networks at a tile's size,
// by each kernel the graph library can pick: which one wins at which channel
// counts and plane sizes. CPU time of every thread is the figure to compare.
#include <benchmark/benchmark.h>

#include <ctime>
#include <random>

#include "platform/graph/conv_direct.h"

namespace {

graph::Tensor random_tensor(const graph::Shape &shape, unsigned seed) {
    graph::Tensor t(shape);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (float &v : t.data) v = d(rng);
    return t;
}

// kernel: 0 direct, 1 Winograd F(4x4, 3x3), 2 Winograd F(6x6, 3x3)
void BM_Conv3x3(benchmark::State &state, int kernel) {
    if (!graph::detail::direct_conv_supported()) {
        state.SkipWithError("no AVX-512");
        return;
    }
    const std::int64_t C = state.range(0), O = state.range(1), S = state.range(2);
    const graph::Tensor x = random_tensor({1, C, S, S}, 1), w = random_tensor({O, C, 3, 3}, 2);
    const graph::Tensor b = random_tensor({O}, 3);
    graph::Tensor y = graph::Tensor::uninitialized({1, O, S, S});
    const graph::ops::Pad pad{1, 1, 1, 1};
    // A graph prepares constant weights once.
    const graph::detail::WinogradWeights wt = kernel == 2 ? graph::detail::winograd6_weights(w)
                                                          : graph::detail::winograd_weights(w);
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

}  // namespace

BENCHMARK_CAPTURE(BM_Conv3x3, direct, 0)->Apply(layers);
BENCHMARK_CAPTURE(BM_Conv3x3, winograd, 1)->Apply(layers);
BENCHMARK_CAPTURE(BM_Conv3x3, winograd6, 2)->Apply(layers);
