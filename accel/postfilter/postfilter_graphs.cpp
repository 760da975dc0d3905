/*
 * Turns weight records into nodes of a tensor graph and returns the node that holds the predicted
 * noise; the network is only described here, and running it is left to the caller. The builder
 * with attention blocks draws its tensors from one flat list through a cursor, so the order of its
 * calls is the file's layout, while the other two index their layers directly. The two U-shaped
 * networks keep each encoder level's result and join it to the decoder tensor of the same size. A
 * failed check throws from the middle of a build, which can leave nodes already added, so a graph
 * whose build threw must be dropped.
 */
#include "accel/postfilter/postfilter_graphs.h"

#include <string>

namespace postfilter_graphs {
namespace {

using graph::Error;
using graph::Graph;
using graph::NodeId;
using graph::Shape;
using graph::Tensor;
namespace ops = graph::ops;

void require(bool ok, const std::string &what) {
    if (!ok) throw Error(what);
}

// A 32-bit constant of the data in the given shape; the node the network
// reads is its "_f16" cast (an identity here).
NodeId weightConstant(Graph &g, const std::vector<float> &data, const Shape &shape,
                      const std::string &name) {
    // The element count is all that is compared, so a caller may give the data a new shape with
    // the same number of values. It also catches what the callers leave unchecked: a bias stored
    // as [48, 2] passes a test of its first dimension, but its 96 values do not fill {1, 48, 1,
    // 1}.
    require(graph::element_count(shape) == static_cast<std::int64_t>(data.size()),
            name + ": " + std::to_string(data.size()) + " values for shape " +
                graph::shape_text(shape));
    const NodeId c = g.constant(name, Tensor(shape, data));
    return g.identity(name + "_f16", c);
}

// Restormer-Lite's building blocks share one tensor cursor per build.
struct RestormerBuild {
    Graph &g;
    const std::vector<RestormerTensor> &t;
    // Index of the next unread tensor. Tensors are matched by position alone, and the names serve
    // only node labels and messages. Swapping two building calls would hand each the other's
    // weights, and where the shapes agree no check would notice.
    std::size_t cursor = 0;

    // The reference points into the caller's vector, so that vector must stay alive and unchanged
    // during the build.
    const RestormerTensor &next(const std::string &name) {
        require(cursor < t.size(),
                name + ": the file holds only " + std::to_string(t.size()) + " tensors");
        return t[cursor++];
    }

    // Checks an ordinary convolution's weight: [out, in, k, k], k odd.
    NodeId conv2d(NodeId x, std::int64_t in, std::int64_t out, const std::string &name,
                  std::int64_t *out_channels = nullptr) {
        // Weight and bias are taken in two separate statements because the file stores them in
        // that order; as two arguments of one call their order would be unspecified.
        const RestormerTensor &W = next(name + "_w");
        const RestormerTensor &B = next(name + "_b");
        require(W.shape.size() == 4, name + ": weight is not [out, in, kH, kW]");
        const std::int64_t o = W.shape[0], k = W.shape[2];
        // A negative `out` accepts the output count the weight has, and the caller can read it
        // back through `out_channels`. The input count must match in either case.
        require(W.shape[1] == in && (out < 0 || o == out),
                name + ": weight " + graph::shape_text(W.shape) + " where " + std::to_string(out) +
                    " x " + std::to_string(in) + " is needed");
        require(k % 2 == 1 && W.shape[3] == k, name + ": kernel not odd and square");
        require(!B.shape.empty() && B.shape[0] == o, name + ": bias does not match");
        // Padding by k / 2 on all four sides keeps H and W: a 3 x 3 kernel pads 1 and a 1 x 1
        // kernel pads 0. The residual sums and the joins rely on unchanged sizes.
        const int p = static_cast<int>(k / 2);
        const NodeId w = weightConstant(g, W.data, W.shape, name + "_w");
        const NodeId b = weightConstant(g, B.data, {1, o, 1, 1}, name + "_b");
        if (out_channels) *out_channels = o;
        return g.conv2d_bias(name + "_conv", x, w, b, {p, p, p, p}, ops::Activation::None);
    }

    NodeId groupedConv(NodeId x, std::int64_t C, const std::string &name) {
        const RestormerTensor &W = next(name + "_w");
        const RestormerTensor &B = next(name + "_b");
        // The padding is fixed at 1, so only 3x3 kernels keep the size.
        require(W.shape.size() == 4 && W.shape[0] == 1 && W.shape[1] == C && W.shape[2] == 3 &&
                    W.shape[3] == 3,
                name + ": depthwise weight " + graph::shape_text(W.shape) + " is not [1, " +
                    std::to_string(C) + ", 3, 3]");
        // [1, C, 3, 3] and [C, 1, 3, 3] hold the same values in the same order.
        const NodeId w = weightConstant(g, W.data, {C, 1, 3, 3}, name + "_w");
        // The bias shape is not tested separately; weightConstant refuses it unless it holds
        // exactly C values.
        const NodeId b = weightConstant(g, B.data, {1, C, 1, 1}, name + "_b");
        // With C groups each channel is filtered by its own 3 x 3 kernel and no channels mix;
        // mixing is left to the ordinary convolutions around it.
        return g.conv2d_bias(name + "_dw", x, w, b, {1, 1, 1, 1}, ops::Activation::None,
                             static_cast<int>(C));
    }

    // Normalizes each channel over its height and width, then applies a learned scale and offset
    // per channel. The mean and variance cover the whole input, so a pixel's result depends on the
    // extent the network is given, not just on its neighbours.
    NodeId layerNorm(NodeId x, std::int64_t C, const std::string &name) {
        const RestormerTensor &G = next(name + "_gamma");
        const RestormerTensor &Bt = next(name + "_beta");
        require(G.shape.size() >= 2 && G.shape[1] == C,
                name + ": gamma is not for " + std::to_string(C) + " channels");
        const NodeId gamma = weightConstant(g, G.data, {1, C, 1, 1}, name + "_gamma");
        const NodeId beta = weightConstant(g, Bt.data, {1, C, 1, 1}, name + "_beta");
        const NodeId mean = g.reduce_mean(name + "_mean", x, {2, 3});
        const NodeId var = g.variance(name + "_var", x, mean, {2, 3});
        // Added to the variance before the inverse square root, so a flat channel does not divide
        // by zero. With variance 0 the factor is about 316, the centred values are 0, and the
        // output is simply beta.
        const NodeId eps = g.constant(name + "_eps", Tensor({1}, std::vector<float>{1e-5f}));
        const NodeId ve = g.binary(name + "_var_eps", ops::Binary::Add, var, eps);
        const NodeId inv = g.unary(name + "_invstd", ops::Unary::Rsqrt, ve);
        const NodeId cen = g.binary(name + "_centered", ops::Binary::Sub, x, mean);
        const NodeId nrm = g.binary(name + "_normed", ops::Binary::Mul, cen, inv);
        const NodeId sc = g.binary(name + "_scaled", ops::Binary::Mul, nrm, gamma);
        return g.binary(name + "_out", ops::Binary::Add, sc, beta);
    }

    // Each channel's spatial vector scaled to length 1.
    NodeId l2normalize(NodeId r, const std::string &name, const char *sum, const char *norm,
                       const char *out) {
        // r is [heads, d, pixels] and the sum runs over the pixels. A vector (3, 4) sums to 25, is
        // multiplied by 1/5 and becomes (0.6, 0.8). The added 1e-12 keeps an all-zero vector at
        // zero instead of producing 0 times infinity.
        const NodeId sq = g.unary("", ops::Unary::Square, r);
        const NodeId s = g.reduce_sum(name + sum, sq, {2});
        const NodeId tiny = g.constant("", Tensor({1}, std::vector<float>{1e-12f}));
        const NodeId st = g.binary("", ops::Binary::Add, s, tiny);
        const NodeId inv = g.unary(name + norm, ops::Unary::Rsqrt, st);
        return g.binary(name + out, ops::Binary::Mul, r, inv);
    }

    // Attention between channels rather than between pixels: the matrix is d x d per head whatever
    // the image size. It reads 11 tensors: the joint projection's pair, three depthwise pairs, the
    // temperature and the output pair.
    NodeId mdtaAttention(NodeId x, std::int64_t C, std::int64_t heads, const std::string &name) {
        const NodeId qkv = conv2d(x, C, 3 * C, name + "_qkv");
        // The slices take a start and a length on the channel axis. For C = 48 they are channels 0
        // to 47, 48 to 95 and 96 to 143.
        const NodeId q = g.slice(name + "_q", qkv, 1, 0, C);
        const NodeId k = g.slice(name + "_k", qkv, 1, C, C);
        const NodeId v = g.slice(name + "_v", qkv, 1, 2 * C, C);
        const NodeId qd = groupedConv(q, C, name + "_dwq");
        const NodeId kd = groupedConv(k, C, name + "_dwk");
        const NodeId vd = groupedConv(v, C, name + "_dwv");
        const RestormerTensor &T = next(name + "_temp");
        // The heads must divide C exactly, as they do in this network: 48 / 2 = 24, 96 / 4 = 24
        // and 192 / 6 = 32.
        const std::int64_t d = C / heads;
        const NodeId temp = weightConstant(g, T.data, {1, heads, 1, 1}, name + "_temp");
        // The -1 becomes H x W. The shape has no place for a batch axis, so the batch must be 1.
        const NodeId qr = g.reshape(name + "_qr", qd, {heads, d, -1});
        const NodeId kr = g.reshape(name + "_kr", kd, {heads, d, -1});
        const NodeId vr = g.reshape(name + "_vr", vd, {heads, d, -1});
        const NodeId qn = l2normalize(qr, name, "_qns", "_qnorm", "_qnormalized");
        const NodeId kn = l2normalize(kr, name, "_kns", "_knorm", "_knormalized");
        // Swapping the last two axes makes the product [heads, d, pixels] x [heads, pixels, d],
        // which is [heads, d, d]. Both sides have unit length, so the entries are cosines in -1..1
        // until the temperature scales them.
        const NodeId kt = g.transpose(name + "_kt", kn, 1, 2);
        const NodeId S = g.matmul(name + "_qkt", qn, kt);
        // The temperature has four dimensions, so broadcasting lifts the product to [1, heads, d,
        // d]. That is why the softmax axis below is 2 and not 1.
        const NodeId S2 = g.binary(name + "_attn_scaled", ops::Binary::Mul, S, temp);
        // Over the query-channel index i of [1, heads, i, j]: each column sums to 1.
        const NodeId A = g.softmax(name + "_softmax", S2, 2);
        const NodeId O = g.matmul(name + "_attnv", A, vr);
        const NodeId R = g.reshape_like(name + "_reshape", O, x);
        return conv2d(R, C, C, name + "_out");
    }

    // Two residual steps, attention and then a gated convolution, each normalizing its own input
    // and adding its result to the unnormalized tensor. Size and channel count stay the same. A
    // block reads 21 tensors: 2 + 11 for the first step and 2 + 6 for the second.
    NodeId block(NodeId x, std::int64_t C, std::int64_t heads, const std::string &p) {
        const NodeId a = layerNorm(x, C, p + "_ln1");
        const NodeId b = mdtaAttention(a, C, heads, p + "_mdta");
        const NodeId r1 = g.binary(p + "_res1", ops::Binary::Add, x, b);
        const NodeId c = layerNorm(r1, C, p + "_ln2");
        const std::string n = p + "_gdfn";
        const NodeId e = conv2d(c, C, 2 * C, n + "_expand");
        const NodeId f = groupedConv(e, 2 * C, n + "_dw");
        // The two halves are multiplied together, which brings 2 C channels back to C. This
        // product is the step's nonlinearity, since the convolutions here have no activation.
        const NodeId g1 = g.slice(n + "_g1", f, 1, 0, C);
        const NodeId g2 = g.slice(n + "_g2", f, 1, C, C);
        const NodeId gate = g.binary(n + "_gate", ops::Binary::Mul, g1, g2);
        const NodeId pr = conv2d(gate, C, C, n + "_proj");
        return g.binary(p + "_res2", ops::Binary::Add, r1, pr);
    }

    // An up-convolution whose output channels, set by its weights, must
    // divide by 4 for the pixel shuffle.
    NodeId up(NodeId x, std::int64_t in, const std::string &name, std::int64_t *quarter) {
        // The caller applies the shuffle, which trades four channels for twice the height and
        // width: 384 channels become 96. `quarter` reports that count for the convolution after
        // the join.
        std::int64_t o = 0;
        const NodeId y = conv2d(x, in, -1, name, &o);
        // Zero also divides by 4, hence the second test.
        require(o % 4 == 0 && o > 0,
                name + ": " + std::to_string(o) + " channels do not divide by 4");
        *quarter = o / 4;
        return y;
    }
};

void check_layer(const std::vector<float> &weight, const std::vector<float> &bias, std::int64_t in,
                 std::int64_t out, const std::string &name) {
    require(in > 0 && out > 0, name + ": no channels");
    require(static_cast<std::int64_t>(bias.size()) == out, name + ": bias count");
    // The 9 is the fixed 3 x 3 kernel: 5 inputs and 16 outputs need 720 weights.
    require(static_cast<std::int64_t>(weight.size()) == out * in * 9,
            name + ": " + std::to_string(weight.size()) + " weights for " + std::to_string(out) +
                " x " + std::to_string(in) + " x 3 x 3");
}

NodeId convBiasRelu(Graph &g, NodeId x, const UNetLayer &l, const std::string &name, bool relu) {
    check_layer(l.weight, l.bias, l.inChannels, l.outChannels, name);
    const NodeId w = g.identity(
        name + "_w", g.constant("", Tensor({l.outChannels, l.inChannels, 3, 3}, l.weight)));
    const NodeId b =
        g.identity(name + "_b", g.constant("", Tensor({1, l.outChannels, 1, 1}, l.bias)));
    // Convolution, bias and ReLU are one pass over the output.
    return g.conv2d_bias(name + (relu ? "_relu" : "_bias"), x, w, b, {1, 1, 1, 1},
                         relu ? ops::Activation::Relu : ops::Activation::None);
}

}  // namespace

NodeId buildRestormerGraph(Graph &g, NodeId input, std::int64_t inChannels,
                           const std::vector<RestormerTensor> &tensors) {
    // Seven blocks of 21 tensors and ten convolutions of 2 make 147 + 20 = 167. Further tensors
    // are ignored.
    require(tensors.size() >= 167,
            "Restormer-Lite needs 167 tensors, the file holds " + std::to_string(tensors.size()));
    RestormerBuild b{g, tensors};
    NodeId x = g.identity("input_f16", input);
    x = b.conv2d(x, inChannels, 48, "enc0_proj");
    // The block's result is kept before pooling, because the decoder needs it at this level's full
    // size.
    const NodeId s0 = b.block(x, 48, 2, "enc0_block");
    x = g.avg_pool2("pool0", s0);
    x = b.conv2d(x, 48, 96, "enc1_proj");
    const NodeId s1 = b.block(x, 96, 4, "enc1_block");
    x = g.avg_pool2("pool1", s1);
    x = b.conv2d(x, 96, 192, "enc2_proj");
    const NodeId s2 = b.block(x, 192, 6, "enc2_block");
    x = g.avg_pool2("pool2", s2);
    x = b.block(x, 192, 6, "bot_block");
    std::int64_t q = 0;
    x = b.up(x, 192, "bot_up", &q);
    x = g.pixel_shuffle("bot_ps", x, 2);
    // The upsampled tensor comes first and the skip second. The fusing weights depend on that
    // order, and a swap would pass the channel check because the sum is the same. With 96
    // upsampled channels the fuse takes 96 + 192 = 288.
    x = g.concat("cat2", {x, s2}, 1);
    x = b.conv2d(x, q + 192, 192, "dec2_fuse");
    x = b.block(x, 192, 6, "dec2_block");
    // `q` is overwritten by each up-convolution, so it must be used by the next fuse before the
    // following call.
    x = b.up(x, 192, "dec2_up", &q);
    x = g.pixel_shuffle("dec2_ps", x, 2);
    x = g.concat("cat1", {x, s1}, 1);
    x = b.conv2d(x, q + 96, 96, "dec1_fuse");
    x = b.block(x, 96, 4, "dec1_block");
    x = b.up(x, 96, "dec1_up", &q);
    x = g.pixel_shuffle("dec1_ps", x, 2);
    x = g.concat("cat0", {x, s0}, 1);
    x = b.conv2d(x, q + 48, 48, "dec0_fuse");
    x = b.block(x, 48, 2, "dec0_block");
    // The -1 leaves the number of output channels to the last weight; no shuffle follows, so it
    // need not divide by 4.
    x = b.conv2d(x, 48, -1, "dec0_out");
    return g.identity("output_f32", x);
}

// Each pooling halves the size and a pixel shuffle exactly doubles it, so the sizes meet at the
// joins only if every halving was exact: three levels need 8, two need 4. Version 1 resizes to the
// skip's own size instead, so odd sizes fit too.
int unetSizeMultiple(std::int64_t version, std::int64_t numLevels) {
    if (numLevels == 3) return 8;
    return version >= 2 ? 4 : 1;
}

NodeId buildUNetGraph(Graph &g, NodeId input, std::int64_t version, std::int64_t numLevels,
                      const std::vector<UNetLayer> &layers) {
    const bool three = numLevels == 3;
    // The version picks the layer table, numLevels the topology: they must agree.
    require(three ? version == 3 : (version == 1 || version == 2),
            "UNet version " + std::to_string(version) + " does not fit " +
                std::to_string(numLevels) + " levels");
    // Two convolutions per encoder level, two at the bottom and two per decoder level: 6 + 2 + 6 =
    // 14, or 4 + 2 + 4 = 10. This must precede the chain checks, since L does not test its index.
    require(layers.size() == (three ? 14u : 10u), "UNet layer count");
    // Channels chain through the joins: the layer after a join takes the
    // upsampled tensor and the skip together.
    const auto L = [&](std::size_t i) -> const UNetLayer & { return layers[i]; };
    const auto chain = [&](std::size_t i, std::int64_t in) {
        require(L(i).inChannels == in, "UNet layer " + std::to_string(i) + " takes " +
                                           std::to_string(L(i).inChannels) + " channels, gets " +
                                           std::to_string(in));
    };
    NodeId x = g.identity("input_f16", input);
    // One encoder level: two convolutions (the second's result is the skip)
    // and pooling. One decoder level: upsample, join the skip, two convolutions.
    const auto down = [&](NodeId in, std::size_t i, const std::string &lv, NodeId *skip) {
        *skip = convBiasRelu(g, convBiasRelu(g, in, L(i), "enc" + lv + "a", true), L(i + 1),
                             "enc" + lv + "b", true);
        return g.avg_pool2("pool" + lv, *skip);
    };
    const auto up = [&](NodeId in, NodeId skip, std::size_t i, const std::string &lv,
                        bool shuffle) {
        in = shuffle ? g.pixel_shuffle("up" + lv + "_ps", in, 2)
                     : g.resize_like("up" + lv + "_up", in, skip);
        in = g.concat("cat" + lv, {in, skip}, 1);
        in = convBiasRelu(g, in, L(i), "dec" + lv + "a", true);
        // The network's last convolution, at level "0", has no ReLU, so the predicted noise can be
        // negative.
        return convBiasRelu(g, in, L(i + 1), "dec" + lv + "b", lv != "0");
    };
    NodeId s0, s1, s2;
    if (!three) {
        const bool ps = version >= 2;
        chain(1, L(0).outChannels);
        chain(2, L(1).outChannels);
        chain(3, L(2).outChannels);
        chain(4, L(3).outChannels);
        chain(5, L(4).outChannels);
        // Layer 6 follows the first join. If layer 5 gives 128 channels and layer 3 gives 64, the
        // pixel shuffle leaves 32 and layer 6 must take 96; with bilinear upsampling it must take
        // 192.
        chain(6, (ps ? L(5).outChannels / 4 : L(5).outChannels) + L(3).outChannels);
        chain(7, L(6).outChannels);
        chain(8, (ps ? L(7).outChannels / 4 : L(7).outChannels) + L(1).outChannels);
        chain(9, L(8).outChannels);
        // The divisions above round down, so 130 channels would count as 32 and could pass the
        // chain check; this test refuses them.
        if (ps) require(L(5).outChannels % 4 == 0 && L(7).outChannels % 4 == 0, "UNet shuffle");
        x = down(down(x, 0, "0", &s0), 2, "1", &s1);
        x = convBiasRelu(g, convBiasRelu(g, x, L(4), "bot_a", true), L(5), "bot_b", true);
        // The skips are used in reverse, the deepest first, and the inner call finishes before the
        // outer one. The numbers 6 and 8 are the first layers of each decoder level.
        x = up(up(x, s1, 6, "1", ps), s0, 8, "0", ps);
        return g.identity("output_f32", x);
    }
    // Layers 1 to 7 run in a straight line down to the bottom, so each takes exactly what the one
    // before gives. Joins come only before layers 8, 10 and 12.
    for (std::size_t i : {1u, 2u, 3u, 4u, 5u, 6u, 7u}) chain(i, L(i - 1).outChannels);
    require(L(7).outChannels % 4 == 0 && L(9).outChannels % 4 == 0 && L(11).outChannels % 4 == 0,
            "UNet shuffle");
    chain(8, L(7).outChannels / 4 + L(5).outChannels);
    chain(9, L(8).outChannels);
    chain(10, L(9).outChannels / 4 + L(3).outChannels);
    chain(11, L(10).outChannels);
    chain(12, L(11).outChannels / 4 + L(1).outChannels);
    chain(13, L(12).outChannels);
    x = down(down(down(x, 0, "0", &s0), 2, "1", &s1), 4, "2", &s2);
    x = convBiasRelu(g, convBiasRelu(g, x, L(6), "bot_a", true), L(7), "bot_b", true);
    x = up(up(up(x, s2, 8, "2", true), s1, 10, "1", true), s0, 12, "0", true);
    return g.identity("output_f32", x);
}

// With no pooling and a padding of 1, every layer keeps H and W, so any size fits. Each layer
// extends the input an output pixel depends on by one pixel per side, so ten layers reach ten
// pixels.
NodeId buildDnCNNGraph(Graph &g, NodeId input, const std::vector<DnCNNLayer> &layers) {
    require(!layers.empty(), "DnCNN without layers");
    NodeId x = g.identity("input_f16", input);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const DnCNNLayer &L = layers[i];
        const std::string n = std::to_string(i);
        check_layer(L.weight, L.bias, L.inChannels, L.outChannels, "layer " + n);
        // The weight count was checked for nine values per kernel, which a 1 x 9 kernel would also
        // satisfy, so the sides are tested too.
        require(L.kernelH == 3 && L.kernelW == 3, "layer " + n + ": kernel not 3x3");
        if (i > 0)
            require(L.inChannels == layers[i - 1].outChannels,
                    "layer " + n + " does not take the previous layer's channels");
        const NodeId w =
            g.identity("w" + n + "_f16",
                       g.constant("", Tensor({L.outChannels, L.inChannels, 3, 3}, L.weight)));
        const NodeId b =
            g.identity("b" + n + "_f16", g.constant("", Tensor({1, L.outChannels, 1, 1}, L.bias)));
        // A single layer is both first and last, which leaves one plain convolution without ReLU.
        const bool last = i + 1 == layers.size();
        x = g.conv2d_bias(last ? "bias" + n : "relu" + n, x, w, b, {1, 1, 1, 1},
                          last ? ops::Activation::None : ops::Activation::Relu);
    }
    return g.identity("output_f32", x);
}

}  // namespace postfilter_graphs
