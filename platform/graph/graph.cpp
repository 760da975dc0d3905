#include "platform/graph/graph.h"

#include "platform/graph/conv_direct.h"

#include <new>

namespace graph {

NodeId Graph::add(Node n) {
    for (NodeId in : n.inputs)
        if (in < 0 || static_cast<std::size_t>(in) >= nodes_.size())
            throw Error("node \"" + n.name + "\" takes an unknown input");
    nodes_.push_back(std::move(n));
    return static_cast<NodeId>(nodes_.size() - 1);
}

NodeId Graph::placeholder(const std::string &name, const Shape &shape) {
    Node n{name, Kind::Placeholder, {}, {}, shape, nullptr};
    return add(std::move(n));
}

NodeId Graph::constant(const std::string &name, Tensor value) {
    Node n{name, Kind::Constant, {}, {}, {}, std::make_shared<const Tensor>(std::move(value))};
    return add(std::move(n));
}

NodeId Graph::op(const std::string &name, std::vector<NodeId> inputs, OpFn fn) {
    Node n{name, Kind::Op, std::move(inputs), std::move(fn), {}, nullptr};
    return add(std::move(n));
}

NodeId Graph::identity(const std::string &name, NodeId x) {
    Node n{name, Kind::Identity, {x}, {}, {}, nullptr};
    return add(std::move(n));
}

bool Graph::is_constant(NodeId id) const {
    for (;;) {
        const Node &n = nodes_.at(static_cast<std::size_t>(id));
        if (n.kind == Kind::Constant) return true;
        if (n.kind != Kind::Identity) return false;
        id = n.inputs[0];
    }
}

NodeId Graph::conv(const std::string &name, NodeId x, NodeId w, NodeId bias, ops::Pad pad,
                   ops::Activation act, int groups) {
    // Constant weights are prepared once for every run.
    std::shared_ptr<ops::ConvWeightCache> cache;
    if (is_constant(w)) cache = std::make_shared<ops::ConvWeightCache>();
    // A channel concat is read in place: the convolution takes its parts,
    // which saves copying them. The concat node stays for any other reader,
    // and a run computes it only when one needs it.
    std::vector<NodeId> in{x};
    if (x >= 0 && static_cast<std::size_t>(x) < nodes_.size() &&
        nodes_[static_cast<std::size_t>(x)].joins_channels)
        in = nodes_[static_cast<std::size_t>(x)].inputs;
    const std::size_t parts = in.size();
    in.push_back(w);
    if (bias >= 0) in.push_back(bias);
    const bool biased = bias >= 0;
    return op(name, std::move(in),
              [pad, groups, act, cache, parts, biased](const std::vector<const Tensor *> &v) {
                  const std::vector<const Tensor *> xs(v.begin(), v.begin() + parts);
                  return ops::conv2d(xs, *v[parts], biased ? v[parts + 1] : nullptr, pad, groups,
                                     act, cache.get());
              });
}

NodeId Graph::conv2d(const std::string &name, NodeId x, NodeId w, ops::Pad pad, int groups) {
    return conv(name, x, w, -1, pad, ops::Activation::None, groups);
}

NodeId Graph::conv2d_bias(const std::string &name, NodeId x, NodeId w, NodeId bias,
                          ops::Pad pad, ops::Activation act, int groups) {
    if (bias < 0) throw Error("node \"" + name + "\" takes an unknown input");
    return conv(name, x, w, bias, pad, act, groups);
}

NodeId Graph::binary(const std::string &name, ops::Binary o, NodeId a, NodeId b) {
    return op(name, {a, b}, [o](const std::vector<const Tensor *> &in) {
        return ops::binary(o, *in[0], *in[1]);
    });
}

NodeId Graph::unary(const std::string &name, ops::Unary o, NodeId x) {
    return op(name, {x},
              [o](const std::vector<const Tensor *> &in) { return ops::unary(o, *in[0]); });
}

NodeId Graph::reduce_mean(const std::string &name, NodeId x, std::vector<int> axes) {
    return op(name, {x}, [axes](const std::vector<const Tensor *> &in) {
        return ops::reduce_mean(*in[0], axes);
    });
}

NodeId Graph::reduce_sum(const std::string &name, NodeId x, std::vector<int> axes) {
    return op(name, {x}, [axes](const std::vector<const Tensor *> &in) {
        return ops::reduce_sum(*in[0], axes);
    });
}

NodeId Graph::variance(const std::string &name, NodeId x, NodeId mean, std::vector<int> axes) {
    return op(name, {x, mean}, [axes](const std::vector<const Tensor *> &in) {
        return ops::variance(*in[0], *in[1], axes);
    });
}

NodeId Graph::matmul(const std::string &name, NodeId a, NodeId b) {
    return op(name, {a, b},
              [](const std::vector<const Tensor *> &in) { return ops::matmul(*in[0], *in[1]); });
}

NodeId Graph::softmax(const std::string &name, NodeId x, int axis) {
    return op(name, {x}, [axis](const std::vector<const Tensor *> &in) {
        return ops::softmax(*in[0], axis);
    });
}

NodeId Graph::avg_pool2(const std::string &name, NodeId x) {
    return op(name, {x},
              [](const std::vector<const Tensor *> &in) { return ops::avg_pool2(*in[0]); });
}

NodeId Graph::pixel_shuffle(const std::string &name, NodeId x, int r) {
    return op(name, {x}, [r](const std::vector<const Tensor *> &in) {
        return ops::pixel_shuffle(*in[0], r);
    });
}

NodeId Graph::concat(const std::string &name, std::vector<NodeId> parts, int axis) {
    const NodeId id = op(name, std::move(parts), [axis](const std::vector<const Tensor *> &in) {
        return ops::concat(in, axis);
    });
    // Axis 1 is the channels of the [N, C, H, W] maps a convolution reads.
    nodes_.back().joins_channels = axis == 1 && !nodes_.back().inputs.empty();
    return id;
}

NodeId Graph::slice(const std::string &name, NodeId x, int axis, std::int64_t start,
                    std::int64_t length) {
    return op(name, {x}, [axis, start, length](const std::vector<const Tensor *> &in) {
        return ops::slice(*in[0], axis, start, length);
    });
}

NodeId Graph::reshape(const std::string &name, NodeId x, Shape shape) {
    return op(name, {x}, [shape](const std::vector<const Tensor *> &in) {
        return ops::reshape(*in[0], shape);
    });
}

NodeId Graph::reshape_like(const std::string &name, NodeId x, NodeId ref) {
    return op(name, {x, ref}, [](const std::vector<const Tensor *> &in) {
        return ops::reshape(*in[0], in[1]->shape);
    });
}

NodeId Graph::transpose(const std::string &name, NodeId x, int a, int b) {
    return op(name, {x}, [a, b](const std::vector<const Tensor *> &in) {
        return ops::transpose(*in[0], a, b);
    });
}

NodeId Graph::resize_like(const std::string &name, NodeId x, NodeId ref) {
    return op(name, {x, ref}, [](const std::vector<const Tensor *> &in) {
        if (in[1]->rank() != 4) throw Error("resize_like: reference is not [N, C, H, W]");
        return ops::resize_bilinear(*in[0], in[1]->shape[2], in[1]->shape[3]);
    });
}

NodeId Graph::find(const std::string &name) const {
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].name == name) return static_cast<NodeId>(i);
    return -1;
}

bool Graph::run(const std::vector<Feed> &feeds, NodeId target, Tensor *out,
                std::string *error) const {
    const auto fail = [&](const std::string &msg) {
        if (error) *error = msg;
        return false;
    };
    if (target < 0 || static_cast<std::size_t>(target) >= nodes_.size())
        return fail("unknown target");
    const std::size_t n = static_cast<std::size_t>(target) + 1;
    // What the target needs, and how often each value is read.
    std::vector<bool> need(n, false);
    std::vector<int> uses(n, 0);
    need[n - 1] = true;
    for (std::size_t i = n; i-- > 0;) {
        if (!need[i]) continue;
        for (NodeId in : nodes_[i].inputs) {
            need[static_cast<std::size_t>(in)] = true;
            ++uses[static_cast<std::size_t>(in)];
        }
    }
    std::vector<std::shared_ptr<const Tensor>> vals(n);
    // Values made by this run's operations (not placeholders or constants).
    std::vector<bool> owned(n, false);
    try {
        for (std::size_t i = 0; i < n; ++i) {
            if (!need[i]) continue;
            const Node &nd = nodes_[i];
            switch (nd.kind) {
                case Kind::Placeholder: {
                    const Tensor *fed = nullptr;
                    for (const Feed &f : feeds)
                        if (f.node == static_cast<NodeId>(i)) fed = f.value;
                    if (!fed) return fail("placeholder \"" + nd.name + "\" not fed");
                    bool ok = fed->shape.size() == nd.shape.size() &&
                              element_count(fed->shape) == fed->numel();
                    for (std::size_t d = 0; ok && d < nd.shape.size(); ++d)
                        ok = nd.shape[d] < 0 || nd.shape[d] == fed->shape[d];
                    if (!ok)
                        return fail("\"" + nd.name + "\" fed " + shape_text(fed->shape) +
                                    ", expects " + shape_text(nd.shape));
                    // Not owned: the caller keeps the feed alive through the run.
                    vals[i] = std::shared_ptr<const Tensor>(fed, [](const Tensor *) {});
                    break;
                }
                case Kind::Constant: vals[i] = nd.value; break;
                case Kind::Identity:
                    vals[i] = vals[static_cast<std::size_t>(nd.inputs[0])];
                    owned[i] = owned[static_cast<std::size_t>(nd.inputs[0])];
                    break;
                case Kind::Op: {
                    std::vector<const Tensor *> in;
                    in.reserve(nd.inputs.size());
                    for (NodeId id : nd.inputs) in.push_back(vals[static_cast<std::size_t>(id)].get());
                    try {
                        vals[i] = std::make_shared<const Tensor>(nd.fn(in));
                        owned[i] = true;
                    } catch (const Error &e) {
                        return fail("\"" + nd.name + "\": " + e.what());
                    }
                    break;
                }
            }
            for (NodeId id : nd.inputs) {
                const std::size_t k = static_cast<std::size_t>(id);
                if (--uses[k] != 0 || k == n - 1) continue;
                // The run's own values, once nothing else holds them, give
                // their storage to the next ones.
                if (owned[k] && vals[k].use_count() == 1)
                    recycle_storage(std::move(const_cast<Tensor &>(*vals[k])));
                vals[k].reset();
            }
        }
        if (owned[n - 1] && vals[n - 1].use_count() == 1)
            *out = std::move(const_cast<Tensor &>(*vals[n - 1]));
        else
            *out = *vals[n - 1];
    } catch (const std::bad_alloc &) {
        return fail("out of memory");
    } catch (const std::length_error &) {
        return fail("out of memory");
    } catch (const Error &e) {
        return fail(e.what());
    }
    return true;
}

}  // namespace graph
