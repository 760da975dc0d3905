// Windows of operations and of graph runs: what is computed equals, bit for
// bit, that window of the whole computation, and nothing outside the window
// an operation says it reads is read (it is NaN in these tests, and no
// operation here masks a NaN: no ReLU).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "platform/graph/conv_direct.h"
#include "platform/graph/graph.h"
#include "tests/fixtures/graph_reference.h"

using graph::Shape;
using graph::Tensor;
using graph::Window;
namespace ops = graph::ops;
using graphref::random_tensor;
using graphref::same_in;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string text(const Window &w) {
    return "[" + std::to_string(w.y0) + ", " + std::to_string(w.y1) + ") x [" +
           std::to_string(w.x0) + ", " + std::to_string(w.x1) + ")";
}

// x with every value of its planes outside w set to NaN.
Tensor poisoned_outside(const Tensor &x, const Window &w) {
    Tensor p = x;
    const std::int64_t H = x.shape[2], W = x.shape[3];
    for (std::int64_t i = 0; i < x.numel(); ++i) {
        const std::int64_t yy = i / W % H, xx = i % W;
        if (yy < w.y0 || yy >= w.y1 || xx < w.x0 || xx >= w.x1)
            p.data[static_cast<std::size_t>(i)] = kNaN;
    }
    return p;
}

bool any_nan_in(const Tensor &a, const Window &w) {
    const std::int64_t H = a.shape[2], W = a.shape[3], planes = a.numel() / (H * W);
    for (std::int64_t p = 0; p < planes; ++p)
        for (std::int64_t y = w.y0; y < w.y1; ++y)
            for (std::int64_t x = w.x0; x < w.x1; ++x)
                if (std::isnan(a.data[static_cast<std::size_t>((p * H + y) * W + x)])) return true;
    return false;
}

}  // namespace

// Each operation that computes windows, on windows inside, at the edges, of
// one value and of the whole: the window it computes (a convolution's grows
// to its kernel's block grid) equals the whole result there with every
// input value outside its source window NaN; one NaN at the source window's
// corner does reach the result, so the source window is not larger than
// what is read.
TEST(GraphWindow, AnOperationsWindowEqualsThatWindowOfTheWholeResult) {
    struct Case {
        std::string what;
        Shape x;
        // The operation on x, whole (null) or a window; the window it then
        // computes; the window of x that reads.
        std::function<Tensor(const Tensor &, const Window *)> run;
        std::function<Window(const Window &)> computes, source;
        std::vector<Window> windows;
    };
    std::vector<Case> cases;
    const auto conv_case = [&](const std::string &what, Shape x, Shape ws, ops::Pad pad,
                               std::vector<Window> windows) {
        const std::int64_t Ho = x[2] + pad.top + pad.bottom - ws[2] + 1;
        const std::int64_t Wo = x[3] + pad.left + pad.right - ws[3] + 1;
        const auto w = std::make_shared<Tensor>(random_tensor(ws, 2));
        const auto b = std::make_shared<Tensor>(random_tensor({ws[0]}, 3));
        const auto cache = std::make_shared<ops::ConvWeightCache>();
        cases.push_back({what, x,
                         [=](const Tensor &in, const Window *win) {
                             return ops::conv2d({&in}, *w, b.get(), pad, 1, ops::Activation::None,
                                                cache.get(), win);
                         },
                         [=](const Window &a) { return ops::conv2d_window(ws, 1, pad, Ho, Wo, a); },
                         [=](const Window &a) {
                             return ops::conv2d_source(ws, pad, x[2], x[3],
                                                       ops::conv2d_window(ws, 1, pad, Ho, Wo, a));
                         },
                         std::move(windows)});
    };
    // Winograd (16 channels and more): a window off its 4 x 4 grid, one
    // cut by the bottom right edge, one value, the whole, uneven padding.
    conv_case("winograd", {1, 16, 30, 29}, {9, 16, 3, 3}, {1, 1, 1, 1},
              {{5, 19, 3, 22}, {26, 30, 21, 29}, {13, 14, 0, 1}, {0, 30, 0, 29}});
    conv_case("winograd, uneven padding", {2, 24, 21, 40}, {8, 24, 3, 3}, {0, 2, 1, 0},
              {{1, 18, 33, 39}, {0, 3, 5, 9}});
    // Winograd F(6x6) (64 output channels and more on planes of 48 and
    // more): windows off its 6 x 6 grid, at the bottom right edge, the whole.
    conv_case("winograd 6x6", {1, 16, 50, 53}, {64, 16, 3, 3}, {1, 1, 1, 1},
              {{7, 20, 13, 41}, {45, 50, 50, 53}, {31, 32, 2, 3}, {0, 50, 0, 53}});
    // The direct kernel: no grid, a 5 x 5 kernel.
    conv_case("direct", {2, 5, 20, 23}, {9, 5, 3, 3}, {1, 1, 1, 1},
              {{3, 11, 7, 8}, {0, 20, 22, 23}, {19, 20, 0, 23}});
    conv_case("direct 5x5", {1, 3, 13, 17}, {4, 3, 5, 5}, {2, 2, 2, 2}, {{1, 6, 10, 17}});
    // A pointwise layer's kernel computes only whole outputs.
    conv_case("pointwise", {1, 4, 9, 9}, {5, 4, 1, 1}, {}, {{2, 4, 2, 4}});

    const auto pool_case = [&](Shape x, std::vector<Window> windows) {
        cases.push_back(
            {"pool", x, [](const Tensor &in, const Window *win) { return ops::avg_pool2(in, win); },
             [x](const Window &a) { return graph::window_clip(a, x[2] / 2, x[3] / 2); },
             [x](const Window &a) { return ops::avg_pool2_source(x[2], x[3], a); },
             std::move(windows)});
    };
    pool_case({1, 3, 17, 22}, {{2, 7, 1, 11}, {7, 8, 10, 11}});

    const auto resize_case = [&](Shape x, std::int64_t oh, std::int64_t ow,
                                 std::vector<Window> windows) {
        cases.push_back(
            {"resize to " + std::to_string(oh) + "x" + std::to_string(ow), x,
             [=](const Tensor &in, const Window *win) {
                 return ops::resize_bilinear(in, oh, ow, win);
             },
             [=](const Window &a) { return graph::window_clip(a, oh, ow); },
             [=](const Window &a) { return ops::resize_bilinear_source(x[2], x[3], oh, ow, a); },
             std::move(windows)});
    };
    // Doubling (its own loop across the rows), other sizes, shrinking.
    resize_case({1, 2, 9, 13}, 18, 26,
                {{3, 15, 1, 20}, {0, 18, 2, 3}, {17, 18, 23, 26}, {5, 6, 0, 26}, {0, 2, 0, 1}});
    resize_case({1, 2, 7, 5}, 11, 13, {{4, 9, 0, 6}});
    resize_case({2, 3, 9, 12}, 4, 5, {{1, 3, 2, 5}});

    for (int axis : {0, 1}) {
        const auto other = std::make_shared<Tensor>(random_tensor({2, 3, 11, 14}, 9));
        cases.push_back({"concat along " + std::to_string(axis),
                         {2, 3, 11, 14},
                         [=](const Tensor &in, const Window *win) {
                             return ops::concat({&in, other.get()}, axis, win);
                         },
                         [](const Window &a) { return graph::window_clip(a, 11, 14); },
                         [](const Window &a) { return graph::window_clip(a, 11, 14); },
                         {{2, 9, 4, 13}}});
    }

    unsigned seed = 50;
    for (const Case &c : cases) {
        const Tensor x = random_tensor(c.x, ++seed);
        const Tensor whole = c.run(x, nullptr);
        for (const Window &asked : c.windows) {
            const std::string what = c.what + " " + text(asked);
            const Window out = c.computes(asked), src = c.source(asked);
            ASSERT_FALSE(out.empty()) << what;
            EXPECT_LE(out.y0, asked.y0) << what;
            EXPECT_GE(out.y1, asked.y1) << what;
            EXPECT_LE(out.x0, asked.x0) << what;
            EXPECT_GE(out.x1, asked.x1) << what;
            const Tensor got = c.run(poisoned_outside(x, src), &asked);
            EXPECT_TRUE(same_in(got, whole, out)) << what;
            Tensor corner = poisoned_outside(x, src);
            corner.data[static_cast<std::size_t>(src.y0 * c.x[3] + src.x0)] = kNaN;
            EXPECT_TRUE(any_nan_in(c.run(corner, &asked), out)) << what << " corner";
        }
    }
}

// Graph runs asked for a window: a small UNet (the direct kernel, Winograd,
// pooling, a bilinear resize to a skip, a channel concat read in place)
// and a stack of convolutions on a batch. Storage the run takes holds NaN
// beforehand, so any value read outside the windows worked back through the
// graph would show in the result.
TEST(GraphWindow, AWindowedRunGivesTheWholeRunsValuesThere) {
    struct Net {
        std::string what;
        graph::Graph g;
        graph::NodeId in = -1, out = -1;
        Shape x;
    };
    std::vector<Net> nets(3);
    const auto conv = [](graph::Graph &g, graph::NodeId x, std::int64_t in, std::int64_t out,
                         std::uint64_t seed) {
        const auto w = g.identity("", g.constant("", random_tensor({out, in, 3, 3}, seed, 0.3f)));
        const auto b = g.constant("", random_tensor({1, out, 1, 1}, seed + 1));
        return g.conv2d_bias("", x, w, b, {1, 1, 1, 1}, ops::Activation::None);
    };
    {
        Net &n = nets[0];
        n.what = "unet";
        n.x = {1, 5, 70, 66};
        graph::Graph &g = n.g;
        n.in = g.placeholder("input", {1, 5, -1, -1});
        const auto s0 = conv(g, conv(g, g.identity("", n.in), 5, 16, 60), 16, 16, 62);
        const auto p = g.avg_pool2("pool", s0);
        const auto bot = conv(g, p, 16, 32, 64);
        const auto up = g.resize_like("up", bot, s0);
        const auto cat = g.concat("cat", {up, s0}, 1);
        n.out = g.identity("output", conv(g, conv(g, cat, 48, 16, 66), 16, 4, 68));
    }
    {
        Net &n = nets[1];
        n.what = "stack";
        n.x = {2, 1, 61, 75};
        graph::Graph &g = n.g;
        n.in = g.placeholder("input", {-1, 1, -1, -1});
        auto x = conv(g, n.in, 1, 16, 70);
        for (int i = 0; i < 4; ++i) x = conv(g, x, 16, 16, 72 + 2 * static_cast<unsigned>(i));
        n.out = conv(g, x, 16, 1, 80);
    }
    {
        // A concat as the target, computed; an operation that takes its
        // input whole, before the windows.
        Net &n = nets[2];
        n.what = "concat target";
        n.x = {1, 16, 40, 52};
        graph::Graph &g = n.g;
        n.in = g.placeholder("input", {1, 16, -1, -1});
        const auto sq = g.unary("sq", ops::Unary::Square, n.in);
        const auto a = conv(g, sq, 16, 16, 90);
        n.out = g.concat("cat", {conv(g, a, 16, 8, 92), a}, 1);
    }
    const auto poison_spare_storage = [] {
        for (std::size_t n = 1 << 14; n < (1 << 19); n += n / 5)
            for (int k = 0; k < 3; ++k)
                graph::recycle_storage(Tensor({static_cast<std::int64_t>(n)}, kNaN));
    };
    unsigned seed = 100;
    for (Net &n : nets) {
        const Tensor x = random_tensor(n.x, ++seed);
        Tensor whole;
        ASSERT_TRUE(n.g.run({{n.in, &x}}, n.out, &whole)) << n.what;
        const std::int64_t H = n.x[2], W = n.x[3];
        for (const Window &w :
             {Window{8, H - 8, 8, W - 8}, Window{0, 9, 13, 14}, Window{H - 5, H, W - 30, W},
              Window{0, H, 0, W}, Window{H / 2, H / 2 + 1, 0, W}}) {
            poison_spare_storage();
            Tensor got;
            std::string err;
            ASSERT_TRUE(n.g.run({{n.in, &x}}, n.out, &got, &err, &w)) << n.what << err;
            EXPECT_TRUE(same_in(got, whole, w)) << n.what << " " << text(w);
        }
    }
}
