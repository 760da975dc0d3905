// Each tensor operation against a naive double-precision reference written
// here from the definitions, on small odd shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/graph/conv_direct.h"
#include "platform/graph/graph.h"
#include "tests/fixtures/graph_reference.h"

using graph::Shape;
using graph::Tensor;
namespace ops = graph::ops;
using namespace graphref;

TEST(GraphOps, Conv2dMatchesReferenceForPaddingsKernelsAndGroups) {
    struct Case {
        Shape x, w;
        ops::Pad pad;
        int groups;
    } cases[] = {
        {{1, 3, 7, 5}, {4, 3, 3, 3}, {1, 1, 1, 1}, 1},    // same-size 3x3
        {{2, 5, 6, 9}, {7, 5, 1, 1}, {0, 0, 0, 0}, 1},    // 1x1, batch of two
        {{1, 2, 5, 6}, {3, 2, 5, 5}, {2, 2, 2, 2}, 1},    // 5x5
        {{1, 4, 5, 7}, {6, 2, 3, 3}, {1, 1, 1, 1}, 2},    // two groups
        {{1, 6, 9, 4}, {6, 1, 3, 3}, {1, 1, 1, 1}, 6},    // depthwise
        {{3, 1, 4, 4}, {2, 1, 3, 3}, {0, 1, 2, 0}, 1},    // uneven padding
        {{1, 3, 6, 300}, {5, 3, 3, 3}, {1, 1, 1, 1}, 1},  // several row bands
        // Output channels past a block of eight, rows narrower than a vector
        // and vectors that span rows, a band that ends inside a vector.
        {{1, 9, 11, 37}, {13, 9, 3, 3}, {1, 1, 1, 1}, 1},
        {{2, 4, 7, 3}, {9, 4, 3, 3}, {1, 1, 1, 1}, 1},
        {{1, 64, 40, 36}, {10, 64, 3, 3}, {1, 1, 1, 1}, 1},  // several bands
        {{1, 2, 3, 40}, {3, 2, 1, 21}, {0, 0, 10, 10}, 1},   // a row wider than a vector
    };
    for (const Case &c : cases) {
        const Tensor x = random_tensor(c.x, 1), w = random_tensor(c.w, 2);
        const Tensor b = random_tensor({c.w[0]}, 3);
        const Tensor got = ops::conv2d(x, w, &b, c.pad, c.groups);
        const RefTensor want = ref_conv2d(to_ref(x), to_ref(w), &b.data, c.pad.top, c.pad.bottom,
                                          c.pad.left, c.pad.right, c.groups);
        // Winograd's layers are held to its own bound (WinogradConvMatchesReference).
        const auto kernel = graph::detail::conv_kernel(c.x[1], c.w[0], c.w[2], c.w[3], c.groups,
                                                       c.pad, got.shape[2], got.shape[3]);
        const bool winograd = kernel == graph::detail::ConvKernel::Winograd ||
                              kernel == graph::detail::ConvKernel::Winograd6;
        double scale = 0;
        for (double v : want.data) scale = std::max(scale, std::fabs(v));
        const auto check = [&](const Tensor &t, const RefTensor &r, const std::string &what) {
            if (winograd)
                EXPECT_LE(max_abs_diff(t, r), 2e-2 * scale) << what;
            else
                expect_near(t, r, 1e-4, what);
        };
        check(got, want, graph::shape_text(c.w));
        // The im2col path, which machines without the direct kernel take.
        Tensor gemm = Tensor::uninitialized(got.shape);
        graph::detail::conv2d_gemm(x, w, &b, c.pad, c.groups, ops::Activation::None, gemm);
        expect_near(gemm, want, 1e-4, graph::shape_text(c.w) + " im2col");
        // The ReLU applied band by band with the bias.
        RefTensor relu = want;
        for (double &v : relu.data) v = v > 0 ? v : 0;
        check(ops::conv2d(x, w, &b, c.pad, c.groups, ops::Activation::Relu), relu,
              graph::shape_text(c.w) + " relu");
    }
    const Tensor x = random_tensor({1, 4, 5, 5}, 1), w = random_tensor({2, 3, 3, 3}, 2);
    EXPECT_THROW(ops::conv2d(x, w, nullptr, {1, 1, 1, 1}), graph::Error);
    EXPECT_THROW(ops::conv2d(random_tensor({1, 3, 2, 2}, 1), w, nullptr, {}), graph::Error);
}

// Both Winograd kernels against the same reference: blocks cut by the
// plane's right and bottom edges at every remainder of the block size (4 and
// 6), rows of fewer blocks than a vector (vectors then span block rows), a
// plane smaller than one block, several bands, a batch, uneven padding,
// output channels past a block of eight, and the widest layer the networks
// have.
TEST(GraphOps, WinogradConvMatchesReference) {
    if (!graph::detail::direct_conv_supported()) GTEST_SKIP() << "no AVX-512";
    struct Case {
        Shape x;
        std::int64_t O;
        ops::Pad pad;
    } cases[] = {
        {{1, 16, 4, 4}, 16, {1, 1, 1, 1}},    {{1, 16, 6, 6}, 8, {1, 1, 1, 1}},
        {{1, 16, 5, 3}, 8, {1, 1, 1, 1}},     {{1, 17, 9, 13}, 19, {1, 1, 1, 1}},
        {{2, 24, 30, 7}, 24, {1, 1, 1, 1}},   {{1, 16, 11, 70}, 9, {0, 2, 1, 0}},
        {{1, 16, 14, 98}, 16, {1, 1, 1, 1}},  {{1, 20, 27, 35}, 12, {1, 1, 1, 1}},
        {{1, 32, 133, 67}, 32, {1, 1, 1, 1}}, {{1, 128, 36, 36}, 64, {1, 1, 1, 1}},
        {{1, 64, 72, 72}, 32, {1, 1, 1, 1}},
    };
    // Winograd's transforms mix the values of a whole block, so the rounding
    // error follows the size of the block's values, not of each output. The
    // bounds are on the largest error against the largest value. The
    // transformed inputs are kept at 16 bits (11 significant bits): F(4x4)
    // measured 1.8e-3 to 7e-3 of it over these cases. F(6x6)'s transforms
    // carry constants up to 32 (points +-2 and +-1/2): 4.4e-3 to 1.24e-2.
    using Fn = void (*)(const graph::detail::InputPlanes &, const Tensor &, const Tensor *,
                        ops::Pad, ops::Activation, const graph::detail::OutputPlanes &);
    const struct {
        const char *name;
        Fn fn;
        double bound;
    } kernels[] = {{"F4", graph::detail::conv2d_winograd, 1e-2},
                   {"F6", graph::detail::conv2d_winograd6, 2e-2}};
    for (const Case &c : cases) {
        const Shape ws{c.O, c.x[1], 3, 3};
        const Tensor x = random_tensor(c.x, 4), w = random_tensor(ws, 5);
        const Tensor b = random_tensor({c.O}, 6);
        const RefTensor want = ref_conv2d(to_ref(x), to_ref(w), &b.data, c.pad.top, c.pad.bottom,
                                          c.pad.left, c.pad.right, 1);
        double scale = 0;
        for (double v : want.data) scale = std::max(scale, std::fabs(v));
        RefTensor relu = want;
        for (double &v : relu.data) v = v > 0 ? v : 0;
        for (const auto &k : kernels) {
            const std::string what = graph::shape_text(c.x) + " " + k.name;
            Tensor got = Tensor::uninitialized(want.shape);
            k.fn(x, w, &b, c.pad, ops::Activation::None, got);
            ASSERT_EQ(got.shape, want.shape);
            EXPECT_LE(max_abs_diff(got, want), k.bound * scale) << what;
            k.fn(x, w, &b, c.pad, ops::Activation::Relu, got);
            EXPECT_LE(max_abs_diff(got, relu), k.bound * scale) << what << " relu";
        }
    }
}

// A convolution reading its input channels from several tensors gives, bit
// for bit, what it gives on their concat, on every kernel a layer can take:
// Winograd (16 channels and more), the direct kernel, im2col + sgemm (asked
// for directly, and taken by pointwise and grouped layers), depthwise.
TEST(GraphOps, ConvOfChannelPartsEqualsConvOfTheirConcat) {
    struct Case {
        std::vector<Shape> parts;
        Shape w;
        ops::Pad pad;
        int groups;
    } cases[] = {
        {{{1, 16, 20, 20}, {1, 24, 20, 20}}, {32, 40, 3, 3}, {1, 1, 1, 1}, 1},
        {{{2, 10, 12, 9}, {2, 1, 12, 9}, {2, 7, 12, 9}}, {9, 18, 3, 3}, {1, 1, 1, 1}, 1},
        {{{2, 3, 9, 13}, {2, 5, 9, 13}}, {7, 8, 3, 3}, {1, 1, 1, 1}, 1},
        {{{1, 2, 8, 40}, {1, 1, 8, 40}}, {3, 3, 1, 5}, {0, 0, 2, 2}, 1},
        {{{2, 5, 6, 9}, {2, 3, 6, 9}}, {4, 8, 1, 1}, {0, 0, 0, 0}, 1},
        {{{1, 4, 5, 7}, {1, 2, 5, 7}}, {6, 3, 3, 3}, {1, 1, 1, 1}, 2},
        {{{2, 3, 9, 4}, {2, 3, 9, 4}}, {6, 1, 3, 3}, {1, 1, 1, 1}, 6},
    };
    unsigned seed = 30;
    for (const Case &c : cases) {
        std::vector<Tensor> parts;
        std::vector<const Tensor *> ptrs;
        for (const Shape &s : c.parts) parts.push_back(random_tensor(s, ++seed));
        for (const Tensor &t : parts) ptrs.push_back(&t);
        const Tensor joined = ops::concat(ptrs, 1);
        const Tensor w = random_tensor(c.w, ++seed), b = random_tensor({c.w[0]}, ++seed);
        const std::string what = graph::shape_text(c.w);
        for (const ops::Activation act : {ops::Activation::None, ops::Activation::Relu}) {
            ops::ConvWeightCache cache;
            const Tensor want = ops::conv2d(joined, w, &b, c.pad, c.groups, act);
            EXPECT_EQ(ops::conv2d(ptrs, w, &b, c.pad, c.groups, act, nullptr).data, want.data)
                << what;
            EXPECT_EQ(ops::conv2d(ptrs, w, &b, c.pad, c.groups, act, &cache).data, want.data)
                << what << " cached weights";
            // Both Winograd kernels asked for directly, at any channel count.
            if (graph::detail::direct_conv_supported() && c.w[2] == 3 && c.w[3] == 3 &&
                c.groups == 1) {
                Tensor got = Tensor::uninitialized(want.shape), whole = got;
                graph::detail::conv2d_winograd(joined, w, &b, c.pad, act, whole);
                graph::detail::conv2d_winograd(graph::detail::InputPlanes(ptrs), w, &b, c.pad, act,
                                               got);
                EXPECT_EQ(got.data, whole.data) << what << " F4";
                graph::detail::conv2d_winograd6(joined, w, &b, c.pad, act, whole);
                graph::detail::conv2d_winograd6(graph::detail::InputPlanes(ptrs), w, &b, c.pad, act,
                                                got);
                EXPECT_EQ(got.data, whole.data) << what << " F6";
            }
            Tensor gemm = Tensor::uninitialized(want.shape), gemm_want = gemm;
            graph::detail::conv2d_gemm(joined, w, &b, c.pad, c.groups, act, gemm_want);
            graph::detail::conv2d_gemm(graph::detail::InputPlanes(ptrs), w, &b, c.pad, c.groups,
                                       act, gemm);
            EXPECT_EQ(gemm.data, gemm_want.data) << what << " im2col";
        }
    }
    // Parts that do not join are refused, as by concat.
    const Tensor a = random_tensor({1, 2, 5, 5}, 1), odd = random_tensor({1, 2, 5, 6}, 2);
    const Tensor w = random_tensor({3, 4, 3, 3}, 3);
    EXPECT_THROW(
        ops::conv2d({&a, &odd}, w, nullptr, {1, 1, 1, 1}, 1, ops::Activation::None, nullptr),
        graph::Error);
    EXPECT_THROW(
        ops::conv2d({&a, &a, &a}, w, nullptr, {1, 1, 1, 1}, 1, ops::Activation::None, nullptr),
        graph::Error);
}

// A part read as its bilinear resize gives, bit for bit, what the
// convolution gives on the stored resize, on every kernel (the row-copying
// ones make the resized rows themselves, the others store the resize first),
// at the networks' doubling and at odd ratios, first or second part, whole
// and in a window.
TEST(GraphOps, ConvOfAResizedPartEqualsConvOfTheStoredResize) {
    struct Case {
        const char *what;
        Shape small, other;
        std::int64_t H, W;
        Shape w;
        ops::Pad pad;
        int groups;
        bool resized_first;
    } cases[] = {
        {"winograd",
         {1, 16, 10, 10},
         {1, 8, 20, 20},
         20,
         20,
         {16, 24, 3, 3},
         {1, 1, 1, 1},
         1,
         true},
        {"winograd6",
         {1, 16, 25, 27},
         {1, 16, 50, 54},
         50,
         54,
         {64, 32, 3, 3},
         {1, 1, 1, 1},
         1,
         true},
        {"direct", {2, 3, 5, 7}, {2, 2, 13, 9}, 13, 9, {4, 5, 3, 3}, {1, 1, 1, 1}, 1, false},
        {"im2col", {1, 4, 9, 6}, {1, 2, 5, 11}, 5, 11, {3, 6, 1, 1}, {0, 0, 0, 0}, 1, true},
        {"depthwise", {1, 2, 4, 4}, {1, 2, 8, 8}, 8, 8, {4, 1, 3, 3}, {1, 1, 1, 1}, 4, false},
    };
    unsigned seed = 60;
    for (const Case &c : cases) {
        const Tensor small = random_tensor(c.small, ++seed), other = random_tensor(c.other, ++seed);
        const Tensor w = random_tensor(c.w, ++seed), b = random_tensor({c.w[0]}, ++seed);
        const Tensor up = ops::resize_bilinear(small, c.H, c.W);
        const std::vector<const Tensor *> stored = c.resized_first
                                                       ? std::vector<const Tensor *>{&up, &other}
                                                       : std::vector<const Tensor *>{&other, &up};
        const ops::ConvPart r{&small, c.H, c.W}, o{&other, 0, 0};
        const std::vector<ops::ConvPart> parts =
            c.resized_first ? std::vector<ops::ConvPart>{r, o} : std::vector<ops::ConvPart>{o, r};
        const auto act = ops::Activation::Relu;
        const Tensor want = ops::conv2d(ops::concat(stored, 1), w, &b, c.pad, c.groups, act);
        ops::ConvWeightCache cache;
        EXPECT_EQ(ops::conv2d(parts, w, &b, c.pad, c.groups, act, &cache, nullptr).data, want.data)
            << c.what;
        const std::int64_t Ho = want.shape[2], Wo = want.shape[3];
        // Past the first block of every kernel's grid: the window's rows
        // start inside the resized map.
        const graph::Window win{std::min<std::int64_t>(7, Ho / 2), Ho - 1,
                                std::min<std::int64_t>(7, Wo / 2), Wo - 1};
        const Tensor got = ops::conv2d(parts, w, &b, c.pad, c.groups, act, &cache, &win);
        EXPECT_TRUE(same_in(got, want, win)) << c.what << " window";
    }
}

// A convolution asked for a 16-bit output stores each value its 32-bit
// output has, rounded to the nearest 16-bit float, on each kernel that
// copies input rows, whole and in a window; the others give 32 bits. So
// does pooling.
TEST(GraphOps, SixteenBitOutputsAreTheNearestHalvesOfTheValues) {
    if (!graph::f16_supported()) GTEST_SKIP() << "no 16-bit storage on this CPU";
    struct Case {
        const char *what;
        Shape x, w;
        bool f16;
    } cases[] = {
        {"direct", {1, 5, 20, 18}, {8, 5, 3, 3}, true},
        {"winograd", {2, 16, 13, 11}, {9, 16, 3, 3}, true},
        {"winograd6", {1, 16, 50, 49}, {64, 16, 3, 3}, true},
        {"im2col", {1, 6, 9, 7}, {5, 6, 1, 1}, false},
    };
    unsigned seed = 80;
    for (const Case &c : cases) {
        const Tensor x = random_tensor(c.x, ++seed, 4.0f), w = random_tensor(c.w, ++seed);
        const Tensor b = random_tensor({c.w[0]}, ++seed);
        const ops::Pad pad = c.w[2] == 3 ? ops::Pad{1, 1, 1, 1} : ops::Pad{};
        const auto act = ops::Activation::Relu;
        const Tensor f32 = ops::conv2d(x, w, &b, pad, 1, act);
        const Tensor want = c.f16 ? nearest_halves(f32) : f32;
        const std::vector<ops::ConvPart> parts{{&x, 0, 0}};
        const Tensor got = ops::conv2d(parts, w, &b, pad, 1, act, nullptr, nullptr, true);
        EXPECT_EQ(got.f16, c.f16) << c.what;
        EXPECT_EQ(graph::to_f32(got).data, want.data) << c.what;
        const std::int64_t Ho = f32.shape[2], Wo = f32.shape[3];
        const graph::Window asked{3, Ho - 2, 5, Wo - 1};
        const graph::Window win = ops::conv2d_window(w.shape, 1, pad, Ho, Wo, asked);
        const Tensor part =
            graph::to_f32(ops::conv2d(parts, w, &b, pad, 1, act, nullptr, &asked, true));
        EXPECT_TRUE(same_in(part, want, win)) << c.what << " window";
    }
    // Pooling, whole and in a window, rows of a whole vector and a tail.
    const Tensor x = random_tensor({1, 2, 10, 38}, 89, 4.0f);
    const graph::Window win{1, 4, 3, 18}, all{0, 5, 0, 19};
    for (const graph::Window *wp : {static_cast<const graph::Window *>(nullptr), &win}) {
        const Tensor got = ops::avg_pool2(x, wp, true);
        EXPECT_TRUE(got.f16);
        const Tensor want = nearest_halves(ops::avg_pool2(x, wp));
        EXPECT_TRUE(same_in(graph::to_f32(got), want, wp ? win : all)) << "pool";
    }
}

// A 16-bit map read by a convolution (as a stored part beside a 32-bit one,
// or resized) or by pooling gives what its 32-bit values give, on every
// kernel.
TEST(GraphOps, SixteenBitMapsReadAsTheirValues) {
    if (!graph::f16_supported()) GTEST_SKIP() << "no 16-bit storage on this CPU";
    // An odd count of values: the last one has its storage float to itself.
    const Tensor src = random_tensor({1, 3, 17, 15}, 90);
    const std::vector<ops::ConvPart> src_part{{&src, 0, 0}};
    const Tensor half = ops::conv2d(src_part, random_tensor({5, 3, 3, 3}, 91), nullptr,
                                    {1, 1, 1, 1}, 1, ops::Activation::None, nullptr, nullptr, true);
    ASSERT_TRUE(half.f16);
    const Tensor full = graph::to_f32(half);
    EXPECT_EQ(full.data, nearest_halves(full).data);
    struct Case {
        const char *what;
        std::int64_t others;  // channels of the 32-bit part
        Shape w;
        ops::Pad pad;
        int groups;
        std::int64_t H, W;  // the 16-bit part read resized to H x W (0: as it is)
    } cases[] = {
        {"direct", 4, {4, 9, 3, 3}, {1, 1, 1, 1}, 1, 0, 0},
        {"winograd", 11, {8, 16, 3, 3}, {1, 1, 1, 1}, 1, 0, 0},
        {"im2col", 11, {3, 16, 1, 1}, {0, 0, 0, 0}, 1, 0, 0},
        {"depthwise", 11, {16, 1, 3, 3}, {1, 1, 1, 1}, 16, 0, 0},
        {"resized", 11, {8, 16, 3, 3}, {1, 1, 1, 1}, 1, 17, 15},
    };
    unsigned seed = 93;
    for (const Case &c : cases) {
        const Tensor other = random_tensor({1, c.others, 17, 15}, ++seed);
        const Tensor w = random_tensor(c.w, ++seed), b = random_tensor({c.w[0]}, ++seed);
        const std::vector<ops::ConvPart> h{{&half, c.H, c.W}, {&other, 0, 0}};
        const std::vector<ops::ConvPart> f{{&full, c.H, c.W}, {&other, 0, 0}};
        const auto act = ops::Activation::Relu;
        EXPECT_EQ(ops::conv2d(h, w, &b, c.pad, c.groups, act, nullptr, nullptr).data,
                  ops::conv2d(f, w, &b, c.pad, c.groups, act, nullptr, nullptr).data)
            << c.what;
    }
    const graph::Window win{1, 6, 2, 5}, all{0, 8, 0, 7};
    for (const graph::Window *wp : {static_cast<const graph::Window *>(nullptr), &win})
        EXPECT_TRUE(same_in(ops::avg_pool2(half, wp), ops::avg_pool2(full, wp), wp ? win : all))
            << "pool";
}

TEST(GraphOps, BinaryBroadcastsLikeNumpy) {
    struct Case {
        Shape a, b;
    } cases[] = {
        {{2, 3, 4, 5}, {2, 3, 4, 5}}, {{2, 3, 4, 5}, {1, 3, 1, 1}}, {{3, 5, 5}, {1, 3, 1, 1}},
        {{1, 1, 5}, {4, 3, 1}},       {{2, 3, 4, 5}, {1}},          {{300, 301}, {300, 1}},
    };
    for (const Case &c : cases) {
        const Tensor a = random_tensor(c.a, 4), b = random_tensor(c.b, 5);
        for (auto op : {ops::Binary::Add, ops::Binary::Sub, ops::Binary::Mul, ops::Binary::Max}) {
            const Tensor got = ops::binary(op, a, b);
            const RefTensor want = ref_binary(static_cast<int>(op), to_ref(a), to_ref(b));
            expect_near(got, want, 1e-6, graph::shape_text(c.a) + graph::shape_text(c.b));
        }
    }
    EXPECT_THROW(ops::add(random_tensor({2, 3}, 1), random_tensor({3, 2}, 1)), graph::Error);
}

TEST(GraphOps, UnaryFunctions) {
    const Tensor x({5}, {-2.0f, -0.5f, 0.0f, 0.75f, 3.0f});
    const Tensor relu = ops::unary(ops::Unary::Relu, x), gelu = ops::unary(ops::Unary::Gelu, x);
    for (int i = 0; i < 5; ++i) {
        const double v = x.data[i];
        EXPECT_EQ(relu.data[i], v > 0 ? v : 0.0);
        EXPECT_NEAR(gelu.data[i], 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))), 1e-6);
    }
    const Tensor r = ops::unary(ops::Unary::Rsqrt, Tensor({2}, {4.0f, 0.25f}));
    EXPECT_FLOAT_EQ(r.data[0], 0.5f);
    EXPECT_FLOAT_EQ(r.data[1], 2.0f);
}

TEST(GraphOps, ReductionsAndVarianceOverChosenAxes) {
    const Tensor x = random_tensor({2, 3, 5, 7}, 6);
    for (const std::vector<int> &axes : {std::vector<int>{2, 3}, std::vector<int>{1},
                                         std::vector<int>{0, 3}, std::vector<int>{-1}}) {
        const Tensor mean = ops::reduce_mean(x, axes);
        const RefTensor want_mean = ref_reduce(to_ref(x), axes, true);
        expect_near(mean, want_mean, 1e-6, "mean");
        expect_near(ops::reduce_sum(x, axes), ref_reduce(to_ref(x), axes, false), 1e-5, "sum");
        expect_near(ops::variance(x, mean, axes), ref_variance(to_ref(x), axes), 1e-6, "var");
    }
    // Normalising over the spatial axes leaves every channel of every image
    // with mean 0 and variance 1, whatever the other channels hold.
    const Tensor mean = ops::reduce_mean(x, {2, 3});
    const Tensor var = ops::variance(x, mean, {2, 3});
    const Tensor eps({1}, std::vector<float>{1e-5f});
    const Tensor normed =
        ops::mul(ops::sub(x, mean), ops::unary(ops::Unary::Rsqrt, ops::add(var, eps)));
    const Tensor m2 = ops::reduce_mean(normed, {2, 3});
    const Tensor v2 = ops::variance(normed, m2, {2, 3});
    for (std::size_t i = 0; i < m2.data.size(); ++i) {
        EXPECT_NEAR(m2.data[i], 0.0, 1e-5);
        EXPECT_NEAR(v2.data[i], 1.0, 1e-3);
    }
}

TEST(GraphOps, MatmulBroadcastsLeadingAxes) {
    struct Case {
        Shape a, b;
    } cases[] = {{{3, 4}, {4, 5}},
                 {{2, 3, 4}, {2, 4, 6}},
                 {{1, 3, 5, 5}, {3, 5, 7}},
                 {{2, 1, 3, 4}, {1, 3, 4, 2}}};
    for (const Case &c : cases) {
        const Tensor a = random_tensor(c.a, 7), b = random_tensor(c.b, 8);
        expect_near(ops::matmul(a, b), ref_matmul(to_ref(a), to_ref(b)), 1e-5,
                    graph::shape_text(c.a));
    }
    EXPECT_THROW(ops::matmul(random_tensor({2, 3}, 1), random_tensor({4, 2}, 1)), graph::Error);
}

TEST(GraphOps, SoftmaxAlongEachAxis) {
    const Tensor x = random_tensor({2, 3, 4, 5}, 9, 6.0f);
    for (int axis : {0, 1, 2, 3, -1}) {
        const Tensor got = ops::softmax(x, axis);
        expect_near(got, ref_softmax(to_ref(x), axis), 1e-6, std::to_string(axis));
    }
    // Large inputs do not overflow.
    const Tensor big({1, 3}, {1000.0f, 1001.0f, 999.0f});
    const Tensor s = ops::softmax(big, 1);
    EXPECT_NEAR(s.data[0] + s.data[1] + s.data[2], 1.0, 1e-6);
    EXPECT_TRUE(std::isfinite(s.data[1]));
}

TEST(GraphOps, PoolingShuffleResizeFollowTheirDefinitions) {
    for (const Shape &s : {Shape{1, 2, 6, 8}, Shape{2, 3, 7, 5}}) {
        const Tensor x = random_tensor(s, 10);
        expect_near(ops::avg_pool2(x), ref_avg_pool2(to_ref(x)), 1e-6, "pool");
    }
    const Tensor x = random_tensor({2, 12, 3, 5}, 11);
    const Tensor ps = ops::pixel_shuffle(x, 2);
    expect_near(ps, ref_pixel_shuffle(to_ref(x), 2), 0, "shuffle");
    // A hand-checked position: channel 4c + 2i + j lands at (2y + i, 2x + j).
    EXPECT_EQ(ps.data[((1 * 3 + 2) * 6 + 2 * 1 + 1) * 10 + 2 * 4 + 0],
              x.data[((1 * 12 + 4 * 2 + 2 * 1 + 0) * 3 + 1) * 5 + 4]);
    expect_near(ops::pixel_unshuffle(ps, 2), to_ref(x), 0, "unshuffle");
    const Tensor x3 = random_tensor({1, 18, 2, 3}, 12);
    expect_near(ops::pixel_shuffle(x3, 3), ref_pixel_shuffle(to_ref(x3), 3), 0, "shuffle3");

    struct Size {
        std::int64_t ih, iw, oh, ow;
    } sizes[] = {{5, 7, 7, 3}, {3, 4, 8, 9}, {4, 4, 8, 8},  {7, 5, 2, 11},
                 {1, 3, 4, 1}, {3, 2, 6, 4}, {2, 37, 4, 74}};
    for (const Size &sz : sizes) {
        const Tensor in = random_tensor({2, 2, sz.ih, sz.iw}, 13);
        expect_near(ops::resize_bilinear(in, sz.oh, sz.ow), ref_resize(to_ref(in), sz.oh, sz.ow),
                    1e-5, "resize " + std::to_string(sz.ih) + "->" + std::to_string(sz.oh));
    }
}

TEST(GraphOps, ConcatSliceReshapeTranspose) {
    const Tensor a = random_tensor({2, 3, 4, 5}, 14), b = random_tensor({2, 1, 4, 5}, 15);
    const Tensor c = ops::concat({&a, &b}, 1);
    ASSERT_EQ(c.shape, (Shape{2, 4, 4, 5}));
    expect_near(ops::slice(c, 1, 0, 3), to_ref(a), 0, "first");
    expect_near(ops::slice(c, 1, 3, 1), to_ref(b), 0, "second");
    const Tensor d = random_tensor({2, 3, 4, 2}, 16);
    EXPECT_EQ(ops::concat({&a, &d}, 3).shape, (Shape{2, 3, 4, 7}));
    expect_near(ops::slice(ops::concat({&a, &d}, -1), 3, 5, 2), to_ref(d), 0, "last axis");
    EXPECT_THROW(ops::concat({&a, &d}, 1), graph::Error);
    EXPECT_THROW(ops::slice(a, 1, 2, 2), graph::Error);

    EXPECT_EQ(ops::reshape(a, {6, -1}).shape, (Shape{6, 20}));
    EXPECT_THROW(ops::reshape(a, {7, -1}), graph::Error);
    const Tensor t = ops::transpose(a, 1, 3);
    ASSERT_EQ(t.shape, (Shape{2, 5, 4, 3}));
    for (int n = 0; n < 2; ++n)
        for (int i = 0; i < 3; ++i)
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 5; ++x)
                    ASSERT_EQ(t.data[((n * 5 + x) * 4 + y) * 3 + i],
                              a.data[((n * 3 + i) * 4 + y) * 5 + x]);
}

TEST(Graph, RunsNamedNodesWithRunTimeShapes) {
    graph::Graph g;
    const auto in = g.placeholder("input", {1, 2, -1, -1});
    const auto w = g.constant("w", random_tensor({3, 2, 3, 3}, 17));
    const auto cv = g.conv2d("conv", in, w, {1, 1, 1, 1});
    const auto r = g.unary("relu", ops::Unary::Relu, cv);
    const auto out = g.identity("output_f32", r);
    EXPECT_EQ(g.find("relu"), r);
    EXPECT_EQ(g.find("nothing"), -1);
    EXPECT_EQ(g.name(out), "output_f32");
    for (const Shape &s : {Shape{1, 2, 5, 7}, Shape{1, 2, 12, 3}}) {
        const Tensor x = random_tensor(s, 18);
        Tensor y;
        ASSERT_TRUE(g.run({{in, &x}}, out, &y));
        const Tensor want =
            ops::unary(ops::Unary::Relu,
                       ops::conv2d(x, random_tensor({3, 2, 3, 3}, 17), nullptr, {1, 1, 1, 1}));
        EXPECT_EQ(y.shape, want.shape);
        EXPECT_EQ(y.data, want.data);
    }
    // A feed of the wrong channel count and an op failing are reported, not thrown.
    std::string err;
    Tensor y;
    const Tensor bad = random_tensor({1, 3, 5, 5}, 1);
    EXPECT_FALSE(g.run({{in, &bad}}, out, &y, &err));
    EXPECT_NE(err.find("input"), std::string::npos);
    const Tensor tiny = random_tensor({1, 2, 0, 0}, 1);
    EXPECT_FALSE(g.run({{in, &tiny}}, out, &y, &err));
    EXPECT_FALSE(g.run({}, out, &y, &err));
}

// A convolution of a channel concat reads the concat's parts; the concat
// is still there for another reader and as a target.
TEST(Graph, ConvolutionOfAChannelConcatGivesTheSameValues) {
    graph::Graph g;
    const auto in = g.placeholder("input", {-1, 3, -1, -1});
    const auto w1 = g.constant("w1", random_tensor({13, 3, 3, 3}, 40));
    const auto c1 = g.conv2d("c1", in, w1, {1, 1, 1, 1});
    const auto cat = g.concat("cat", {c1, in}, 1);
    const auto w2 = g.constant("w2", random_tensor({8, 16, 3, 3}, 41));
    const auto b2 = g.constant("b2", random_tensor({1, 8, 1, 1}, 42));
    const auto out = g.conv2d_bias("c2", cat, w2, b2, {1, 1, 1, 1}, ops::Activation::Relu);
    const auto sq = g.unary("sq", ops::Unary::Square, cat);
    const Tensor x = random_tensor({2, 3, 14, 11}, 43);
    Tensor y, c;
    ASSERT_TRUE(g.run({{in, &x}}, out, &y));
    ASSERT_TRUE(g.run({{in, &x}}, cat, &c));
    const Tensor c1v = ops::conv2d(x, random_tensor({13, 3, 3, 3}, 40), nullptr, {1, 1, 1, 1});
    const Tensor want_cat = ops::concat({&c1v, &x}, 1);
    EXPECT_EQ(c.data, want_cat.data);
    // Read only by convolutions, c1 is stored at 16 bits; read by the concat
    // (above), at 32.
    const bool f16 = graph::f16_supported();
    const Tensor c1h = f16 ? nearest_halves(c1v) : c1v;
    const Tensor b = random_tensor({1, 8, 1, 1}, 42);
    EXPECT_EQ(y.data, ops::conv2d(ops::concat({&c1h, &x}, 1), random_tensor({8, 16, 3, 3}, 41), &b,
                                  {1, 1, 1, 1}, 1, ops::Activation::Relu)
                          .data);
    Tensor s;
    ASSERT_TRUE(g.run({{in, &x}}, sq, &s));
    EXPECT_EQ(s.data, ops::unary(ops::Unary::Square, want_cat).data);
    // A resized part of the concat is read through the resize, which still
    // gives its values as a target.
    const auto half = g.avg_pool2("half", c1);
    const auto up = g.resize_like("up", half, in);
    const auto up_cat = g.concat("up_cat", {in, up}, 1);
    const auto up_out = g.conv2d("c3", up_cat, w2, {1, 1, 1, 1});
    Tensor y3, upv;
    ASSERT_TRUE(g.run({{in, &x}}, up_out, &y3));
    ASSERT_TRUE(g.run({{in, &x}}, up, &upv));
    const Tensor want_up = ops::resize_bilinear(ops::avg_pool2(c1h), 14, 11);
    EXPECT_EQ(upv.data, want_up.data);
    // Read only through the resize, by c3, the pooled map is kept at 16 bits.
    const Tensor pooled = ops::avg_pool2(c1h);
    const Tensor up_h = ops::resize_bilinear(f16 ? nearest_halves(pooled) : pooled, 14, 11);
    EXPECT_EQ(y3.data, ops::conv2d(ops::concat({&x, &up_h}, 1), random_tensor({8, 16, 3, 3}, 41),
                                   nullptr, {1, 1, 1, 1})
                           .data);
    // Parts that do not join fail the run with a message.
    graph::Graph bad;
    const auto p = bad.placeholder("p", {1, 2, -1, -1}), q = bad.placeholder("q", {1, 2, -1, -1});
    const auto j = bad.concat("j", {p, q}, 1);
    const auto o =
        bad.conv2d("o", j, bad.constant("w", random_tensor({1, 4, 3, 3}, 44)), {1, 1, 1, 1});
    const Tensor pv = random_tensor({1, 2, 6, 6}, 45), qv = random_tensor({1, 2, 6, 5}, 46);
    std::string err;
    EXPECT_FALSE(bad.run({{p, &pv}, {q, &qv}}, o, &y, &err));
    EXPECT_NE(err.find("join"), std::string::npos) << err;
}

TEST(Graph, RepeatedRunsReuseStorageWithoutStaleValues) {
    // Intermediates' storage passes from run to run; a value an operation
    // failed to write would show as a difference between runs of other sizes.
    graph::Graph g;
    const auto in = g.placeholder("input", {1, 3, -1, -1});
    const auto w = g.constant("w", random_tensor({8, 3, 3, 3}, 21));
    const auto b = g.constant("b", random_tensor({1, 8, 1, 1}, 22));
    const auto c1 = g.conv2d_bias("c1", in, w, b, {1, 1, 1, 1}, ops::Activation::Relu);
    const auto p = g.avg_pool2("pool", c1);
    const auto up = g.resize_like("up", p, c1);
    const auto cat = g.concat("cat", {up, c1}, 1);
    const auto out = g.unary("out", ops::Unary::Square, cat);
    const Tensor big = random_tensor({1, 3, 90, 70}, 23), small = random_tensor({1, 3, 41, 33}, 24);
    Tensor first_big, first_small;
    ASSERT_TRUE(g.run({{in, &big}}, out, &first_big));
    ASSERT_TRUE(g.run({{in, &small}}, out, &first_small));
    for (int i = 0; i < 3; ++i) {
        Tensor y;
        ASSERT_TRUE(g.run({{in, i % 2 ? &small : &big}}, out, &y));
        EXPECT_EQ(y.data, (i % 2 ? first_small : first_big).data) << i;
    }
}

TEST(Graph, FilledTensorOnRecycledStorageHoldsItsFill) {
    // A spare block holds an earlier tensor's values; a tensor made with a
    // fill must not show them, whether it is smaller than the block or not.
    for (const Shape &s : {Shape{1, 2, 128, 128}, Shape{1, 2, 120, 128}}) {
        graph::recycle_storage(Tensor({1, 2, 128, 128}, 7.0f));
        const Tensor t(s, 0.5f);
        ASSERT_EQ(t.numel(), graph::element_count(s));
        for (float v : t.data) ASSERT_EQ(v, 0.5f) << graph::shape_text(s);
    }
}
