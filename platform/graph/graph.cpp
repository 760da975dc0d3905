/*
 * Builds a graph of tensor operations and computes the value of one node on request. The builder
 * methods append nodes through add, which accepts only ids already handed out, so ascending id
 * order is a valid order of computation. Operations on planes also register how their output shape
 * follows from their inputs' shapes and which input window an output window reads. conv looks
 * through concat and resize nodes by the flags their builders set. run walks back from the target
 * to find the needed nodes and windows, then forward to compute them, dropping each value after
 * its last reader. Its working state is local, so what carries over between runs is the nodes and
 * the convolutions' weight caches.
 */
#include "platform/graph/graph.h"

#include "platform/graph/conv_direct.h"

#include <new>

namespace graph {

NodeId Graph::add(Node n) {
    // The check comes before the push, so a node can name neither itself nor a later one. This
    // keeps the graph free of cycles, and is_constant and run rely on inputs having lower ids than
    // their readers.
    for (NodeId in : n.inputs)
        if (in < 0 || static_cast<std::size_t>(in) >= nodes_.size())
            throw Error("node \"" + n.name + "\" takes an unknown input");
    nodes_.push_back(std::move(n));
    return static_cast<NodeId>(nodes_.size() - 1);
}

NodeId Graph::placeholder(const std::string &name, const Shape &shape) {
    // A negative dimension in shape accepts any size when run checks the feed: {-1, 3} takes a fed
    // {8, 3} but not {8, 4}.
    Node n{name, Kind::Placeholder, {}, {}, shape, nullptr};
    return add(std::move(n));
}

NodeId Graph::constant(const std::string &name, Tensor value) {
    Node n{name, Kind::Constant, {}, {}, {}, std::make_shared<const Tensor>(std::move(value))};
    return add(std::move(n));
}

NodeId Graph::op(const std::string &name, std::vector<NodeId> inputs, OpFn fn) {
    // A plain operation ignores the window and sets neither out_shape nor source. In a windowed
    // run its shape is therefore unknown, it is computed whole, and its inputs are asked for
    // whole.
    Node n{name,
           Kind::Op,
           std::move(inputs),
           [fn = std::move(fn)](const std::vector<const Tensor *> &in, const Window *) {
               return fn(in);
           },
           {},
           nullptr};
    return add(std::move(n));
}

NodeId Graph::windowed(const std::string &name, std::vector<NodeId> inputs, WindowFn fn,
                       ShapeFn out_shape, SourceFn source) {
    // fn gets a null window when the whole output is wanted. out_shape may answer nullopt, in
    // which case run computes the node whole and does not consult source.
    Node n{name, Kind::Op, std::move(inputs), std::move(fn), {}, nullptr};
    n.out_shape = std::move(out_shape);
    n.source = std::move(source);
    return add(std::move(n));
}

namespace {

// A window holding any plane: a reader takes the whole input.
constexpr std::int64_t kAll = std::int64_t{1} << 60;
// Merging this into a wanted window asks for everything; run clips it to the real plane once the
// shape is known.
constexpr Window kWhole{0, kAll, 0, kAll};

// Looks at the first count entries only, so in must hold at least that many. conv uses this to
// leave the bias, which is not a map, out of the check.
bool all_rank4(const std::vector<const Shape *> &in, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        if (in[k]->size() != 4) return false;
    return true;
}

}  // namespace

NodeId Graph::identity(const std::string &name, NodeId x) {
    // run hands the input's tensor on through a shared pointer, so an identity copies no values.
    Node n{name, Kind::Identity, {x}, {}, {}, nullptr};
    return add(std::move(n));
}

bool Graph::is_constant(NodeId id) const {
    // Follows a chain of identities to its origin. The loop ends because each step goes to a lower
    // id.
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
    // The cache keeps what it made from the first call's weights and does not compare later ones,
    // so it may exist only where the weights cannot change between runs. Fed or computed weights
    // leave it null.
    if (is_constant(w)) cache = std::make_shared<ops::ConvWeightCache>();
    // A channel concat is read in place: the convolution takes its parts,
    // which saves copying them. The concat node stays for any other reader,
    // and a run computes it only when one needs it.
    const auto node = [&](NodeId id) -> const Node * {
        // An id out of range gives null, so an unknown x passes through below as an ordinary part
        // and add reports it under this node's name. The pointer holds only until the next node is
        // added, as nodes_ may then move.
        return id >= 0 && static_cast<std::size_t>(id) < nodes_.size()
                   ? &nodes_[static_cast<std::size_t>(id)]
                   : nullptr;
    };
    // Only one level is opened: a concat among the parts of a concat is read as a stored, already
    // joined tensor.
    std::vector<NodeId> parts{x};
    if (const Node *n = node(x); n && n->joins_channels) parts = n->inputs;
    // So is a resized part: the convolution reads the resize's input and
    // makes the resized rows as it copies them in, so the resized map (four
    // times its input at the networks' doubling) is never stored. Its
    // reference gives only the size.
    enum class Role { Part, Resized, Reference };  // of each input before the weights
    std::vector<NodeId> in;
    std::vector<Role> role;
    for (NodeId p : parts) {
        // A resized part takes two places in a row, its source and then its reference. For x =
        // concat(a, resize_like(b, r)) with a bias, in becomes {a, b, r, w, bias} and role {Part,
        // Resized, Reference}.
        if (const Node *n = node(p); n && n->resizes) {
            in.insert(in.end(), {n->inputs[0], n->inputs[1]});
            role.insert(role.end(), {Role::Resized, Role::Reference});
        } else {
            in.push_back(p);
            role.push_back(Role::Part);
        }
    }
    // Counts the entries before the weights (3 in the example above), which puts the weights at
    // index inputs and the bias, if there is one, at inputs + 1.
    const std::size_t inputs = in.size();
    in.push_back(w);
    if (bias >= 0) in.push_back(bias);
    const bool biased = bias >= 0;
    // Part k's shape as the convolution reads it, from the shapes of the
    // inputs; null when a resize's shapes are not [N, C, H, W] of some size.
    const auto part_shape = [role](const std::vector<const Shape *> &s,
                                   std::size_t k) -> std::optional<Shape> {
        // Must not be called for a Reference entry. A resized part takes images and channels from
        // its source and the size from the reference at k + 1: {1, 32, 36, 36} with reference {1,
        // 8, 72, 72} reads as {1, 32, 72, 72}.
        if (role[k] == Role::Part) return *s[k];
        const Shape &x = *s[k], &r = *s[k + 1];
        if (x.size() != 4 || r.size() != 4 || x[2] < 1 || x[3] < 1 || r[2] < 1 || r[3] < 1)
            return std::nullopt;
        return Shape{x[0], x[1], r[2], r[3]};
    };
    // Everything is captured by value because the node keeps this function long after conv
    // returns. The 32-bit and 16-bit forms both copy it and so share one weight cache.
    const auto compute = [pad, groups, act, cache, inputs, role, biased](
                             const std::vector<const Tensor *> &v, const Window *window, bool f16) {
        std::vector<ops::ConvPart> xs;
        for (std::size_t k = 0; k < inputs; ++k) {
            // A size of 0 x 0 marks a part read as stored; a resized part carries its reference's
            // height and width instead. Reference entries add no part of their own.
            if (role[k] == Role::Part) xs.push_back({v[k], 0, 0});
            if (role[k] != Role::Resized) continue;
            // The rank is checked before shape[2] and shape[3] are read, with the message the
            // resize node itself would give, since that node's own function does not run on this
            // path.
            const Tensor &ref = *v[k + 1];
            if (ref.rank() != 4) throw Error("resize_like: reference is not [N, C, H, W]");
            xs.push_back({v[k], ref.shape[2], ref.shape[3]});
        }
        return ops::conv2d(xs, *v[inputs], biased ? v[inputs + 1] : nullptr, pad, groups, act,
                           cache.get(), window, f16);
    };
    // Planes are read from 16 bits as their rows are copied in (a resize's
    // source too); a resize's reference gives only its size.
    std::vector<bool> reads_f16(in.size(), false);
    // The vector is sized before in is moved into windowed below. The weights and bias stay false,
    // so whatever computes them must deliver 32 bits.
    for (std::size_t k = 0; k < inputs; ++k) reads_f16[k] = true;
    const NodeId id = windowed(
        name, std::move(in),
        [compute](const std::vector<const Tensor *> &v, const Window *window) {
            return compute(v, window, false);
        },
        [pad, inputs, part_shape](const std::vector<const Shape *> &s) -> std::optional<Shape> {
            // The first part is enough for the shape, since parts joined along the channels agree
            // in the other dimensions and the output's channels come from the weights. With 72
            // rows, padding 1 and 1 and a 3-row kernel, Ho = 72 + 1 + 1 - 3 + 1 = 72.
            if (!all_rank4(s, inputs + 1)) return std::nullopt;
            const std::optional<Shape> x = part_shape(s, 0);
            if (!x) return std::nullopt;
            const Shape &w = *s[inputs];
            const std::int64_t Ho = (*x)[2] + pad.top + pad.bottom - w[2] + 1;
            const std::int64_t Wo = (*x)[3] + pad.left + pad.right - w[3] + 1;
            if (Ho < 1 || Wo < 1) return std::nullopt;
            return Shape{(*x)[0], w[0], Ho, Wo};
        },
        [pad, groups, inputs, role, part_shape](
            std::size_t k, const Window &out, const std::vector<const Shape *> &s, const Shape &o) {
            // Every output value depends on the whole kernel and its bias, so a window never
            // narrows them.
            if (k >= inputs) return kWhole;
            if (role[k] == Role::Reference) return Window{};  // it gives only its size
            const std::optional<Shape> x = part_shape(s, k);
            if (!x) return kWhole;
            // conv2d_window turns the window asked for into the one the convolution works on, and
            // the input rows and columns are derived from that one. Leaving the step out could ask
            // for less input than the computation reads.
            const Shape &w = *s[inputs];
            const Window read = ops::conv2d_source(
                w, pad, (*x)[2], (*x)[3], ops::conv2d_window(w, groups, pad, o[2], o[3], out));
            // For a resized part, read is in coordinates of the resized plane, which is not
            // stored; it is mapped back to the smaller source plane that the convolution really
            // reads.
            if (role[k] == Role::Part) return read;
            return ops::resize_bilinear_source((*s[k])[2], (*s[k])[3], (*x)[2], (*x)[3], read);
        });
    // Looked up after windowed has appended the node, because the push can reallocate nodes_ and
    // would invalidate an earlier reference.
    Node &nd = nodes_[static_cast<std::size_t>(id)];
    nd.fn_f16 = [compute](const std::vector<const Tensor *> &v, const Window *window) {
        return compute(v, window, true);
    };
    nd.reads_f16 = std::move(reads_f16);
    return id;
}

NodeId Graph::conv2d(const std::string &name, NodeId x, NodeId w, ops::Pad pad, int groups) {
    // A bias of -1 tells conv that there is none.
    return conv(name, x, w, -1, pad, ops::Activation::None, groups);
}

NodeId Graph::conv2d_bias(const std::string &name, NodeId x, NodeId w, NodeId bias, ops::Pad pad,
                          ops::Activation act, int groups) {
    // Without this check a negative id would be taken by conv as "no bias" and the mistake would
    // pass silently.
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
    // The mean is an input rather than computed here, so a mean node that other operations read
    // too is computed once per run.
    return op(name, {x, mean}, [axes](const std::vector<const Tensor *> &in) {
        return ops::variance(*in[0], *in[1], axes);
    });
}

NodeId Graph::matmul(const std::string &name, NodeId a, NodeId b) {
    return op(name, {a, b},
              [](const std::vector<const Tensor *> &in) { return ops::matmul(*in[0], *in[1]); });
}

NodeId Graph::softmax(const std::string &name, NodeId x, int axis) {
    return op(name, {x},
              [axis](const std::vector<const Tensor *> &in) { return ops::softmax(*in[0], axis); });
}

NodeId Graph::avg_pool2(const std::string &name, NodeId x) {
    const NodeId id = windowed(
        name, {x},
        [](const std::vector<const Tensor *> &in, const Window *window) {
            return ops::avg_pool2(*in[0], window);
        },
        [](const std::vector<const Shape *> &s) -> std::optional<Shape> {
            if (!all_rank4(s, 1)) return std::nullopt;
            // Integer division drops an odd last row or column: 73 rows give 36.
            return Shape{(*s[0])[0], (*s[0])[1], (*s[0])[2] / 2, (*s[0])[3] / 2};
        },
        [](std::size_t, const Window &out, const std::vector<const Shape *> &s, const Shape &) {
            return ops::avg_pool2_source((*s[0])[2], (*s[0])[3], out);
        });
    Node &nd = nodes_[static_cast<std::size_t>(id)];
    // The 16-bit form differs only in the last argument. run picks it when no reader needs the
    // result at 32 bits.
    nd.fn_f16 = [](const std::vector<const Tensor *> &in, const Window *window) {
        return ops::avg_pool2(*in[0], window, true);
    };
    nd.reads_f16 = {true};
    return id;
}

NodeId Graph::pixel_shuffle(const std::string &name, NodeId x, int r) {
    return op(name, {x},
              [r](const std::vector<const Tensor *> &in) { return ops::pixel_shuffle(*in[0], r); });
}

NodeId Graph::concat(const std::string &name, std::vector<NodeId> parts, int axis) {
    const NodeId id = windowed(
        name, std::move(parts),
        [axis](const std::vector<const Tensor *> &in, const Window *window) {
            return ops::concat(in, axis, window);
        },
        // Images or channels of [N, C, H, W] maps: a window of each part.
        [axis](const std::vector<const Shape *> &s) -> std::optional<Shape> {
            // Joining along rows or columns gives nullopt, so run computes such a concat whole and
            // never asks the source function below, which would be wrong for those axes.
            if (s.empty() || !all_rank4(s, s.size()) ||
                (axis != 0 && axis != 1 && axis != -4 && axis != -3))
                return std::nullopt;
            const std::size_t a =
                axis < 0 ? static_cast<std::size_t>(axis + 4) : static_cast<std::size_t>(axis);
            // The joined dimension is summed and the others must match: {1, 32, 72, 72} and {1,
            // 16, 72, 72} along axis 1 give {1, 48, 72, 72}.
            Shape joined = *s[0];
            joined[a] = 0;
            for (const Shape *p : s) {
                for (std::size_t d = 0; d < 4; ++d)
                    if (d != a && (*p)[d] != (*s[0])[d]) return std::nullopt;
                joined[a] += (*p)[a];
            }
            return joined;
        },
        [](std::size_t, const Window &out, const std::vector<const Shape *> &, const Shape &) {
            // Parts joined along images or channels share the same rows and columns, so each is
            // read at exactly the output's window.
            return out;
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
    // As a plain operation this asks for ref whole and at 32 bits, although only its shape is
    // used.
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
    const NodeId id = windowed(
        name, {x, ref},
        [](const std::vector<const Tensor *> &in, const Window *window) {
            // The size is taken from the reference tensor itself, so an operation told to compute
            // only a window must still return a tensor of the full shape.
            if (in[1]->rank() != 4) throw Error("resize_like: reference is not [N, C, H, W]");
            return ops::resize_bilinear(*in[0], in[1]->shape[2], in[1]->shape[3], window);
        },
        [](const std::vector<const Shape *> &s) -> std::optional<Shape> {
            if (!all_rank4(s, 2)) return std::nullopt;
            const Shape &x = *s[0], &r = *s[1];
            if (x[2] < 1 || x[3] < 1 || r[2] < 1 || r[3] < 1) return std::nullopt;
            return Shape{x[0], x[1], r[2], r[3]};
        },
        // The reference gives only its size.
        [](std::size_t k, const Window &out, const std::vector<const Shape *> &s, const Shape &o) {
            // An empty window: no values of the reference are asked for, but the node is still
            // run, because its tensor's shape is needed.
            if (k == 1) return Window{};
            return ops::resize_bilinear_source((*s[0])[2], (*s[0])[3], o[2], o[3], out);
        });
    // Lets a convolution that reads this node take its two inputs directly. The node itself is
    // then computed only if some other needed node reads it.
    nodes_.back().resizes = true;
    return id;
}

NodeId Graph::find(const std::string &name) const {
    // Names are not required to be unique; the lowest id with this name is returned, and -1 if
    // there is none.
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].name == name) return static_cast<NodeId>(i);
    return -1;
}

bool Graph::run(const std::vector<Feed> &feeds, NodeId target, Tensor *out, std::string *error,
                const Window *window) const {
    const auto fail = [&](const std::string &msg) {
        if (error) *error = msg;
        return false;
    };
    if (target < 0 || static_cast<std::size_t>(target) >= nodes_.size())
        return fail("unknown target");
    // Inputs have lower ids than their readers, so nothing after the target can matter and the
    // tables below stop at it.
    const std::size_t n = static_cast<std::size_t>(target) + 1;
    // What the target needs, and how often each value is read.
    std::vector<bool> need(n, false);
    std::vector<int> uses(n, 0);
    need[n - 1] = true;
    // Going down in id order, a node's readers have all been seen before the node itself. A node
    // that reads the same value twice, such as a + a, counts two uses, matching the two decrements
    // made when values are released.
    for (std::size_t i = n; i-- > 0;) {
        if (!need[i]) continue;
        for (NodeId in : nodes_[i].inputs) {
            need[static_cast<std::size_t>(in)] = true;
            ++uses[static_cast<std::size_t>(in)];
        }
    }
    // The window of each value its readers need, worked back from the
    // target's. It takes the shapes the run will make, worked out ahead
    // where the operations tell them; a value of unknown shape is computed
    // whole, and so are the inputs of any operation that cannot tell what
    // its output window reads.
    std::vector<std::optional<Shape>> shapes(n);
    // Goes forward, so the input shapes are settled before a node asks for them. Without a window
    // the shapes stay unknown and every operation computes its whole output.
    for (std::size_t i = 0; window && i < n; ++i) {
        if (!need[i]) continue;
        const Node &nd = nodes_[i];
        switch (nd.kind) {
            case Kind::Placeholder:
                for (const Feed &f : feeds)
                    if (f.node == static_cast<NodeId>(i) && f.value) shapes[i] = f.value->shape;
                break;
            case Kind::Constant:
                shapes[i] = nd.value->shape;
                break;
            case Kind::Identity:
                shapes[i] = shapes[static_cast<std::size_t>(nd.inputs[0])];
                break;
            case Kind::Op: {
                if (!nd.out_shape) break;
                std::vector<const Shape *> in;
                for (NodeId id : nd.inputs)
                    if (const auto &sh = shapes[static_cast<std::size_t>(id)]) in.push_back(&*sh);
                // Inputs of unknown shape are left out of the list, so a shorter list means at
                // least one is missing and positions no longer match the inputs; the shape then
                // stays unknown. The backward pass below makes the same test before it calls
                // source.
                if (in.size() == nd.inputs.size()) shapes[i] = nd.out_shape(in);
                break;
            }
        }
    }
    std::vector<Window> wants(n);
    wants[n - 1] = window ? *window : kWhole;
    // Goes backward, so the readers of a value have all added their needs before its own window is
    // passed on. A value with several readers gets the union of their windows.
    for (std::size_t i = n; window && i-- > 0;) {
        if (!need[i]) continue;
        const Node &nd = nodes_[i];
        if (nd.kind == Kind::Identity) {
            Window &w = wants[static_cast<std::size_t>(nd.inputs[0])];
            w = window_union(w, wants[i]);
            continue;
        }
        if (nd.kind != Kind::Op) continue;
        std::vector<const Shape *> in;
        for (NodeId id : nd.inputs)
            if (const auto &sh = shapes[static_cast<std::size_t>(id)]) in.push_back(&*sh);
        const bool windows =
            nd.source && shapes[i] && shapes[i]->size() == 4 && in.size() == nd.inputs.size();
        // Clipped first because wants can still hold kWhole, whose bounds lie far outside the
        // plane that source computes with.
        const Window mine =
            windows ? window_clip(wants[i], (*shapes[i])[2], (*shapes[i])[3]) : Window{};
        for (std::size_t k = 0; k < nd.inputs.size(); ++k) {
            Window &w = wants[static_cast<std::size_t>(nd.inputs[k])];
            w = window_union(w, windows ? nd.source(k, mine, in, *shapes[i]) : kWhole);
        }
    }
    // The window an operation is told: null for the whole output.
    const auto told = [&](std::size_t i, Window *w) -> const Window * {
        if (!window || !shapes[i] || shapes[i]->size() != 4) return nullptr;
        const std::int64_t H = (*shapes[i])[2], W = (*shapes[i])[3];
        *w = window_clip(wants[i], H, W);
        // A window that covers the full plane is reported as null, so the operation takes the same
        // path as in a run without a window.
        return *w == Window{0, H, 0, W} ? nullptr : w;
    };
    // Values stored as 16-bit floats: every reader takes them so, and the
    // target is given in 32.
    std::vector<bool> f32_read(n, false);
    // The caller gets the target as it is, so it counts as read at 32 bits.
    f32_read[n - 1] = true;
    for (std::size_t i = 0; i < n; ++i) {
        if (!need[i]) continue;
        const Node &nd = nodes_[i];
        // One 32-bit reader is enough to keep a value at 32 bits. An identity counts as one
        // because it passes the same tensor on to readers whose needs are not looked at here. An
        // input beyond the end of reads_f16 is read at 32 bits too.
        for (std::size_t k = 0; k < nd.inputs.size(); ++k)
            if (nd.kind != Kind::Op || k >= nd.reads_f16.size() || !nd.reads_f16[k])
                f32_read[static_cast<std::size_t>(nd.inputs[k])] = true;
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
                    // If several feeds name this node, the last one counts; if its value is null,
                    // the placeholder is reported as not fed.
                    const Tensor *fed = nullptr;
                    for (const Feed &f : feeds)
                        if (f.node == static_cast<NodeId>(i)) fed = f.value;
                    if (!fed) return fail("placeholder \"" + nd.name + "\" not fed");
                    // The rank has to match before dimensions are compared one by one, and the
                    // tensor must hold as many values as its shape says.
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
                case Kind::Constant:
                    vals[i] = nd.value;
                    break;
                case Kind::Identity:
                    vals[i] = vals[static_cast<std::size_t>(nd.inputs[0])];
                    // Ownership follows the tensor: behind an identity, a feed or constant is
                    // still not the run's to reuse, while a computed value can be recycled once
                    // the identity's pointer is the last one.
                    owned[i] = owned[static_cast<std::size_t>(nd.inputs[0])];
                    break;
                case Kind::Op: {
                    std::vector<const Tensor *> in;
                    in.reserve(nd.inputs.size());
                    for (NodeId id : nd.inputs)
                        in.push_back(vals[static_cast<std::size_t>(id)].get());
                    Window w;
                    const Window *part = told(i, &w);
                    try {
                        // Needs both a 16-bit form of the operation and readers that all accept 16
                        // bits; otherwise the value is computed at 32.
                        const bool f16 = nd.fn_f16 && !f32_read[i];
                        vals[i] =
                            std::make_shared<const Tensor>((f16 ? nd.fn_f16 : nd.fn)(in, part));
                        owned[i] = true;
                    } catch (const Error &e) {
                        return fail("\"" + nd.name + "\": " + e.what());
                    }
                    break;
                }
            }
            // Runs after the node is computed, when its inputs have been read. Releasing each
            // value at its last use keeps memory down to the values still waiting for a reader.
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
        // A result held by this run alone is moved out. A constant, a feed or a tensor still
        // shared must stay intact for its other holders, so it is copied. out is assigned only
        // here, after every needed node has been computed.
        if (owned[n - 1] && vals[n - 1].use_count() == 1)
            *out = std::move(const_cast<Tensor &>(*vals[n - 1]));
        else
            *out = *vals[n - 1];
    } catch (const std::bad_alloc &) {
        // An allocation failure inside an operation also ends here, since the inner handler takes
        // only Error. A length_error comes from a container asked for more elements than it can
        // ever hold, and is reported the same way.
        return fail("out of memory");
    } catch (const std::length_error &) {
        return fail("out of memory");
    } catch (const Error &e) {
        return fail(e.what());
    }
    return true;
}

}  // namespace graph
