// The three networks on seeded random weights against double-precision
// references composed here from the naive operations, and the files each
// builder refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "accel/postfilter/postfilter_graphs.h"
#include "accel/weights/weight_loader.h"
#include "tests/fixtures/graph_reference.h"
#include "tests/fixtures/weight_files.h"

using namespace graphref;
using graph::Shape;
using graph::Tensor;

namespace {

// Widens the stored float weights to double without rounding, so the reference starts from exactly
// the values the graph is given.
RefTensor ref_of(const std::vector<float> &v, Shape s) {
    return RefTensor{std::move(s), std::vector<double>(v.begin(), v.end())};
}

// Pads k / 2 on every side, which keeps height and width for an odd kernel: k = 3 pads 1, k = 1
// pads 0. `in` counts the input channels of one group, so a depthwise call passes 1 here and the
// channel count as `groups`.
RefTensor conv(const RefTensor &x, const std::vector<float> &w, const std::vector<float> &b,
               std::int64_t out, std::int64_t in, std::int64_t k, int groups = 1) {
    const int p = static_cast<int>(k / 2);
    return ref_conv2d(x, ref_of(w, {out, in, k, k}), &b, p, p, p, p, groups);
}

// Copies channels c0 to c0 + n - 1 by appending, so the loops must stay in batch, channel, row,
// column order to match the layout at4 reads.
RefTensor slice_ch(const RefTensor &x, std::int64_t c0, std::int64_t n) {
    RefTensor o{{x.shape[0], n, x.shape[2], x.shape[3]}, {}};
    for (std::int64_t b = 0; b < x.shape[0]; ++b)
        for (std::int64_t c = 0; c < n; ++c)
            for (std::int64_t y = 0; y < x.shape[2]; ++y)
                for (std::int64_t i = 0; i < x.shape[3]; ++i)
                    o.data.push_back(x.data[x.at4(b, c0 + c, y, i)]);
    return o;
}

// With shape [1, 2, 3], the element at b = 1, c = 0 moves from index 3 to index 1 of the [1, 3, 2]
// result.
RefTensor transpose12(const RefTensor &x) {  // [a, b, c] -> [a, c, b]
    RefTensor o{{x.shape[0], x.shape[2], x.shape[1]}, std::vector<double>(x.data.size())};
    for (std::int64_t a = 0; a < x.shape[0]; ++a)
        for (std::int64_t b = 0; b < x.shape[1]; ++b)
            for (std::int64_t c = 0; c < x.shape[2]; ++c)
                o.data[(a * x.shape[2] + c) * x.shape[1] + b] =
                    x.data[(a * x.shape[1] + b) * x.shape[2] + c];
    return o;
}

// Layers are taken by fixed index, two per stage: 0 to 9 for the two-level network and 0 to 13 for
// three levels. An order in the weight record that differs from this one shows up as a numeric
// mismatch.
RefTensor unet_ref(const UNetWeights &w, RefTensor x) {
    const auto &L = w.layers;
    auto cbr = [&](const RefTensor &t, std::size_t i, bool relu = true) {
        RefTensor y = conv(t, L[i].weight, L[i].bias, L[i].outChannels, L[i].inChannels, 3);
        return relu ? ref_relu(y) : y;
    };
    // Version 1 resizes to the skip's own size and so copes with odd maps. The other versions
    // double height and width by pixel shuffle, which also divides the channels by four, so their
    // skips must have even sizes.
    auto up = [&](const RefTensor &t, const RefTensor &skip) {
        return w.version == 1 ? ref_resize(t, skip.shape[2], skip.shape[3])
                              : ref_pixel_shuffle(t, 2);
    };
    // Each decoder stage joins the upsampled map first and the skip second. Swapping the two would
    // pair the weights with the wrong channels.
    if (w.numLevels != 3) {
        const RefTensor s0 = cbr(cbr(x, 0), 1);
        const RefTensor s1 = cbr(cbr(ref_avg_pool2(s0), 2), 3);
        RefTensor b = cbr(cbr(ref_avg_pool2(s1), 4), 5);
        RefTensor d1 = cbr(cbr(ref_concat_channels(up(b, s1), s1), 6), 7);
        return cbr(cbr(ref_concat_channels(up(d1, s0), s0), 8), 9, false);
    }
    // The same scheme one level deeper, with pixel shuffle throughout. Three poolings mean that
    // height and width must be multiples of 8, as 16 x 24 is, for the shuffled maps to meet their
    // skips.
    const RefTensor s0 = cbr(cbr(x, 0), 1);
    const RefTensor s1 = cbr(cbr(ref_avg_pool2(s0), 2), 3);
    const RefTensor s2 = cbr(cbr(ref_avg_pool2(s1), 4), 5);
    RefTensor b = cbr(cbr(ref_avg_pool2(s2), 6), 7);
    RefTensor d2 = cbr(cbr(ref_concat_channels(ref_pixel_shuffle(b, 2), s2), 8), 9);
    RefTensor d1 = cbr(cbr(ref_concat_channels(ref_pixel_shuffle(d2, 2), s1), 10), 11);
    return cbr(cbr(ref_concat_channels(ref_pixel_shuffle(d1, 2), s0), 12), 13, false);
}

// Restormer-Lite from its definition, consuming tensors by position.
struct RestormerRef {
    // Held by reference, so the tensor list must outlive this object.
    const std::vector<RestormerTensor> &t;
    // Position of the next unread tensor. Every method that needs weights advances it, so the
    // order of the calls is the order of the record. No call here has two arguments that both move
    // it, because C++ would leave their order open.
    std::size_t i = 0;
    // Takes a weight and then its bias. The weight's shape is [out, in, k, k], and shape[2] gives
    // the kernel size.
    RefTensor conv2d(const RefTensor &x) {
        const auto &W = t[i++];
        const auto &B = t[i++];
        return conv(x, W.data, B.data, W.shape[0], W.shape[1], W.shape[2]);
    }
    // The depthwise weight is stored as [1, C, 3, 3] and read here as [C, 1, 3, 3]. The data needs
    // no reordering, since only a dimension of size 1 changes place.
    RefTensor dw(const RefTensor &x) {
        const auto &W = t[i++];
        const auto &B = t[i++];
        const std::int64_t C = W.shape[1];
        return conv(x, W.data, B.data, C, 1, 3, static_cast<int>(C));
    }
    // Normalises each channel by its own mean and variance over height and width, then applies
    // that channel's gain and bias. The statistics are indexed by channel alone, so this holds for
    // a batch of one. The 1e-5 under the root keeps a flat channel from dividing by zero.
    RefTensor ln(const RefTensor &x) {
        const auto &G = t[i++];
        const auto &Bt = t[i++];
        const std::int64_t C = x.shape[1];
        const RefTensor m = ref_reduce(x, {2, 3}, true), v = ref_variance(x, {2, 3});
        RefTensor o = x;
        for (std::int64_t c = 0; c < C; ++c)
            for (std::int64_t p = 0; p < x.shape[2] * x.shape[3]; ++p) {
                const std::int64_t k = c * x.shape[2] * x.shape[3] + p;
                o.data[k] =
                    (x.data[k] - m.data[c]) / std::sqrt(v.data[c] + 1e-5) * G.data[c] + Bt.data[c];
            }
        return o;
    }
    // Attention runs between channels, not pixels: with 48 channels and 2 heads each head has a 24
    // x 24 score matrix, whatever the image size. C must be divisible by `heads`.
    RefTensor attention(const RefTensor &x, std::int64_t heads) {
        const std::int64_t C = x.shape[1], d = C / heads, hw = x.shape[2] * x.shape[3];
        const RefTensor qkv = conv2d(x);
        // The three declarators are evaluated left to right, so the depthwise tensors are consumed
        // for q, then k, then v.
        RefTensor q = dw(slice_ch(qkv, 0, C)), k = dw(slice_ch(qkv, C, C)),
                  v = dw(slice_ch(qkv, 2 * C, C));
        const auto &T = t[i++];
        // Only the shape changes. The C = heads * d channel planes already lie one after another,
        // each as a row of hw values.
        for (RefTensor *r : {&q, &k, &v}) r->shape = {heads, d, hw};
        // Scales each row of q and k to unit length, which makes the products below cosines. The
        // 1e-12 keeps an all-zero row from dividing by zero; v keeps its scale.
        for (RefTensor *r : {&q, &k})
            for (std::int64_t row = 0; row < heads * d; ++row) {
                double s = 0;
                for (std::int64_t p = 0; p < hw; ++p)
                    s += r->data[row * hw + p] * r->data[row * hw + p];
                for (std::int64_t p = 0; p < hw; ++p) r->data[row * hw + p] /= std::sqrt(s + 1e-12);
            }
        RefTensor S = ref_matmul(q, transpose12(k));
        S.shape = {1, heads, d, d};
        // One learned temperature per head scales all d * d scores of that head before the
        // softmax.
        for (std::int64_t h = 0; h < heads; ++h)
            for (std::int64_t e = 0; e < d * d; ++e) S.data[h * d * d + e] *= T.data[h];
        const RefTensor A = ref_softmax(S, 2);
        RefTensor O = ref_matmul(A, v);
        // heads * d * hw equals C * height * width, so the result can take the input's shape back
        // without moving data.
        O.shape = x.shape;
        return conv2d(O);
    }
    // Consumes 21 tensors: 13 for the first norm and the attention, 8 for the second norm and the
    // gated part. Both halves add their result to their input, so a block keeps its shape.
    RefTensor block(const RefTensor &x, std::int64_t heads) {
        const RefTensor r1 = ref_add(x, attention(ln(x), heads));
        const std::int64_t C = x.shape[1];
        const RefTensor f = dw(conv2d(ln(r1)));
        // The convolution before must widen to at least 2 * C channels, because the second slice
        // reads channels C to 2 * C - 1.
        const RefTensor g = ref_binary(2, slice_ch(f, 0, C), slice_ch(f, C, C));
        return ref_add(r1, conv2d(g));
    }
    // Three poolings take the 16 x 8 test image down to 2 x 1, and three pixel shuffles bring it
    // back, so both sides must be multiples of 8. The lowest stage has no convolution after its
    // pooling and keeps the channel count of s2.
    RefTensor net(const RefTensor &in) {
        RefTensor s0 = block(conv2d(in), 2);
        RefTensor s1 = block(conv2d(ref_avg_pool2(s0)), 4);
        RefTensor s2 = block(conv2d(ref_avg_pool2(s1)), 6);
        RefTensor x = block(ref_avg_pool2(s2), 6);
        x = block(conv2d(ref_concat_channels(ref_pixel_shuffle(conv2d(x), 2), s2)), 6);
        x = block(conv2d(ref_concat_channels(ref_pixel_shuffle(conv2d(x), 2), s1)), 4);
        x = block(conv2d(ref_concat_channels(ref_pixel_shuffle(conv2d(x), 2), s0)), 2);
        return conv2d(x);
    }
};

// Builds the graph with height and width left open (-1) and feeds x, so the sizes are only known
// when it runs. Pass `keep` to look up nodes afterwards; otherwise the graph ends with the call. A
// failed run is reported by EXPECT, as ASSERT cannot be used in a function that returns a value.
Tensor run(const std::function<graph::NodeId(graph::Graph &, graph::NodeId)> &build,
           const Tensor &x, graph::Graph *keep = nullptr) {
    graph::Graph local;
    graph::Graph &g = keep ? *keep : local;
    Shape open = x.shape;
    open[2] = open[3] = -1;
    const graph::NodeId in = g.placeholder("input", open);
    const graph::NodeId out = build(g, in);
    Tensor y;
    std::string err;
    EXPECT_TRUE(g.run({{in, &x}}, out, &y, &err)) << err;
    return y;
}

}  // namespace

TEST(PostfilterGraphs, UNetMatchesReferenceForEachTopology) {
    struct Case {
        std::uint32_t version, levels;
        Shape in;
        const char *up_node;
    } cases[] = {
        {1, 2, {1, 5, 18, 14}, "up1_up"},  // bilinear: odd sizes below the skips
        {2, 2, {1, 5, 16, 12}, "up1_ps"},
        {3, 3, {1, 5, 16, 24}, "up2_ps"},
    };
    for (const Case &c : cases) {
        // Files with 5 input and 4 output channels, matching the cases' input shapes and the shape
        // expected below.
        const auto w =
            MPSWeightLoader::parseUNet(testkit::unet_file(c.version, 5, 4, c.levels, 11));
        ASSERT_TRUE(w);
        const Tensor x = random_tensor(c.in, 12);
        graph::Graph g;
        const Tensor y = run(
            [&](graph::Graph &gg, graph::NodeId in) {
                return postfilter_graphs::buildUNetGraph(gg, in, w->version, w->numLevels,
                                                         w->layers);
            },
            x, &g);
        Shape want_shape = c.in;
        want_shape[1] = 4;
        EXPECT_EQ(y.shape, want_shape);
        // The maps between convolutions are stored at 16 bits (11 significant bits).
        expect_near(y, unet_ref(*w, to_ref(x)), 1e-3, "UNet v" + std::to_string(c.version));
        EXPECT_GE(g.find(c.up_node), 0) << c.up_node;
        // Finding the bias shows that the dec0b prefix is right, so the missing ReLU below cannot
        // be due to a misspelt name.
        EXPECT_GE(g.find("dec0b_bias"), 0);
        EXPECT_EQ(g.find("dec0b_relu"), -1);  // the last convolution has no ReLU
    }
}

TEST(PostfilterGraphs, DnCNNRunsPlanesAsABatch) {
    const auto w = MPSWeightLoader::parseDnCNN(testkit::dncnn_file(1, 6, {6, 6, 6, 1}, 21));
    ASSERT_TRUE(w);
    // Four single-channel planes share the batch axis. There is no pooling, so the odd 9 x 7 size
    // passes through unchanged.
    const Tensor x = random_tensor({4, 1, 9, 7}, 22);
    const Tensor y =
        run([&](graph::Graph &g,
                graph::NodeId in) { return postfilter_graphs::buildDnCNNGraph(g, in, w->layers); },
            x);
    RefTensor r = to_ref(x);
    for (std::size_t i = 0; i < w->layers.size(); ++i) {
        const auto &L = w->layers[i];
        r = conv(r, L.weight, L.bias, L.outChannels, L.inChannels, 3);
        if (i + 1 < w->layers.size()) r = ref_relu(r);
    }
    expect_near(y, r, 1e-3, "DnCNN");  // 16-bit maps between the layers
}

TEST(PostfilterGraphs, RestormerMatchesReference) {
    const auto w = MPSWeightLoader::parseRestormer(testkit::restormer_file(5, 4, 31));
    ASSERT_TRUE(w);
    const Tensor x = random_tensor({1, 5, 16, 8}, 32);
    const auto build = [&](const std::vector<RestormerTensor> &t) {
        // The inner lambda keeps a reference to the vector, so callers must pass one that lives
        // until the graph is built.
        return [&t](graph::Graph &g, graph::NodeId in) {
            return postfilter_graphs::buildRestormerGraph(g, in, 5, t);
        };
    };
    graph::Graph g;
    const Tensor y = run(build(w->tensors), x, &g);
    EXPECT_EQ(y.shape, (Shape{1, 4, 16, 8}));
    RestormerRef ref{w->tensors};
    // Its convolutions keep their transformed inputs at 16 bits.
    expect_near(y, ref.net(to_ref(x)), 5e-3, "Restormer-Lite");
    // Seven blocks of 21 tensors and ten outer convolutions of 2 make 147 + 20 = 167. The check
    // must follow net(), which moves the counter.
    EXPECT_EQ(ref.i, 167u);
    EXPECT_GE(g.find("enc0_block_ln1_mean"), 0);
    EXPECT_GE(g.find("enc0_block_mdta_qkv_conv"), 0);
    EXPECT_GE(g.find("enc0_block_mdta_temp_f16"), 0);

    // Tensors past the 167th are never read.
    std::vector<RestormerTensor> longer = w->tensors;
    longer.insert(longer.end(), w->tensors.begin(), w->tensors.begin() + 3);
    // Compared bit for bit: the extra tensors must not change a single value.
    EXPECT_EQ(run(build(longer), x).data, y.data);
}

TEST(PostfilterGraphs, BuildersRefuseRecordsThatDoNotFit) {
    // Each case below spoils a copy of one of these records, or passes it with arguments that do
    // not match, so the cases stay independent.
    auto unet1 = *MPSWeightLoader::parseUNet(testkit::unet_file(1, 5, 4, 2, 1));
    auto unet3 = *MPSWeightLoader::parseUNet(testkit::unet_file(3, 5, 4, 3, 1));
    auto dn = *MPSWeightLoader::parseDnCNN(testkit::dncnn_file(1, 4, {4, 4, 1}, 1));
    auto rs = *MPSWeightLoader::parseRestormer(testkit::restormer_file(5, 4, 1));
    struct Case {
        const char *what;
        std::function<void(graph::Graph &, graph::NodeId)> build;
    } cases[] = {
        {"UNet version 3 with two levels",
         [&](graph::Graph &g, graph::NodeId in) {
             postfilter_graphs::buildUNetGraph(g, in, 3, 2, unet3.layers);
         }},
        {"UNet version 1 with three levels",
         [&](graph::Graph &g, graph::NodeId in) {
             postfilter_graphs::buildUNetGraph(g, in, 1, 3, unet1.layers);
         }},
        {"UNet weight count",
         [&](graph::Graph &g, graph::NodeId in) {
             auto l = unet1.layers;
             l[4].weight.pop_back();
             postfilter_graphs::buildUNetGraph(g, in, 1, 2, l);
         }},
        {"DnCNN without layers",
         [&](graph::Graph &g, graph::NodeId in) { postfilter_graphs::buildDnCNNGraph(g, in, {}); }},
        {"DnCNN weight count",
         [&](graph::Graph &g, graph::NodeId in) {
             auto l = dn.layers;
             l[1].weight.resize(5);
             postfilter_graphs::buildDnCNNGraph(g, in, l);
         }},
        {"DnCNN channels do not chain",
         [&](graph::Graph &g, graph::NodeId in) {
             auto l = dn.layers;
             l[1].inChannels = 2;
             // Resized to 4 outputs x 2 inputs x 9 weights, so the count agrees with the layer's
             // claim and only the link to the layer before is wrong.
             l[1].weight.resize(4 * 2 * 9);
             postfilter_graphs::buildDnCNNGraph(g, in, l);
         }},
        {"Restormer with 166 tensors",
         [&](graph::Graph &g, graph::NodeId in) {
             std::vector<RestormerTensor> t(rs.tensors.begin(), rs.tensors.end() - 1);
             postfilter_graphs::buildRestormerGraph(g, in, 5, t);
         }},
        {"Restormer wrong input channels",
         [&](graph::Graph &g, graph::NodeId in) {
             postfilter_graphs::buildRestormerGraph(g, in, 4, rs.tensors);
         }},
        {"Restormer temperature count",
         [&](graph::Graph &g, graph::NodeId in) {
             auto t = rs.tensors;
             // Positions 0-1 are the first convolution, 2-3 the norm, 4-5 qkv and 6-11 the three
             // depthwise pairs, which puts the temperature at 12.
             t[12].data.push_back(1.0f);  // enc0_block's temperature: 2 heads
             postfilter_graphs::buildRestormerGraph(g, in, 5, t);
         }},
        {"Restormer 5x5 depthwise",
         [&](graph::Graph &g, graph::NodeId in) {
             auto t = rs.tensors;
             // The depthwise weight of q. Shape and data are enlarged together, so the kernel size
             // is the only thing to object to.
             t[6].shape = {1, 48, 5, 5};
             t[6].data.resize(48 * 25);
             postfilter_graphs::buildRestormerGraph(g, in, 5, t);
         }},
    };
    for (const Case &c : cases) {
        // A fresh graph per case, so nodes left by a build that threw cannot disturb the next one.
        // The refusal must come while building, as nothing is run.
        graph::Graph g;
        const graph::NodeId in = g.placeholder("input", {1, 5, -1, -1});
        EXPECT_THROW(c.build(g, in), graph::Error) << c.what;
    }
}
