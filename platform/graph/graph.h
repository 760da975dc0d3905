// A graph of named tensor operations with run-time shapes: placeholders whose
// dimensions of -1 are fixed by the tensor fed when the graph runs, constants,
// and operation nodes added in order (each node's inputs come before it). A
// run evaluates what the target needs, frees each intermediate after its last
// use, and is re-entrant: several threads may run one graph at once (tiles).
//
// Everything computes in 32-bit floats; the 16-bit casts of a network written
// for a GPU are identity nodes here. A convolution's or a pooling's output
// that only convolutions and pooling read is stored as 16-bit floats, as
// such a network stores it: half the memory traffic between layers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graph/graph_tensor.h"

namespace graph {

using NodeId = int;

class Graph {
  public:
    using OpFn = std::function<Tensor(const std::vector<const Tensor *> &inputs)>;

    NodeId placeholder(const std::string &name, const Shape &shape);
    NodeId constant(const std::string &name, Tensor value);
    NodeId op(const std::string &name, std::vector<NodeId> inputs, OpFn fn);
    // A node passing its input on unchanged (the casts of the 16-bit design).
    NodeId identity(const std::string &name, NodeId x);

    // Common operations, named.
    NodeId conv2d(const std::string &name, NodeId x, NodeId w, ops::Pad pad, int groups = 1);
    // A convolution with its bias (one value per output channel, any shape)
    // and activation in the same pass over the output. A convolution of a
    // concat along the channels reads the concat's parts where they are.
    NodeId conv2d_bias(const std::string &name, NodeId x, NodeId w, NodeId bias, ops::Pad pad,
                       ops::Activation act, int groups = 1);
    NodeId binary(const std::string &name, ops::Binary op, NodeId a, NodeId b);
    NodeId unary(const std::string &name, ops::Unary op, NodeId x);
    NodeId reduce_mean(const std::string &name, NodeId x, std::vector<int> axes);
    NodeId reduce_sum(const std::string &name, NodeId x, std::vector<int> axes);
    NodeId variance(const std::string &name, NodeId x, NodeId mean, std::vector<int> axes);
    NodeId matmul(const std::string &name, NodeId a, NodeId b);
    NodeId softmax(const std::string &name, NodeId x, int axis);
    NodeId avg_pool2(const std::string &name, NodeId x);
    NodeId pixel_shuffle(const std::string &name, NodeId x, int r);
    NodeId concat(const std::string &name, std::vector<NodeId> parts, int axis);
    NodeId slice(const std::string &name, NodeId x, int axis, std::int64_t start,
                 std::int64_t length);
    NodeId reshape(const std::string &name, NodeId x, Shape shape);
    // x reshaped to the run-time shape of ref.
    NodeId reshape_like(const std::string &name, NodeId x, NodeId ref);
    NodeId transpose(const std::string &name, NodeId x, int a, int b);
    // x resized bilinearly (half-pixel centres) to ref's height and width.
    NodeId resize_like(const std::string &name, NodeId x, NodeId ref);

    // Runs the graph with the placeholders fed (each tensor must match its
    // placeholder's rank and fixed dimensions) and gives the target's value.
    // False with a message on a shape mismatch or when memory runs out.
    //
    // With a window, the target's value is only needed there: each node
    // computes only the window of its output that its readers need, worked
    // back from the target through the convolutions (their kernel's reach,
    // grown to the kernel's block grid), pooling, bilinear resizing, channel
    // concats and identities; any other operation takes its inputs whole.
    // The target's value keeps its full shape, and only the window (or a
    // little more) is written; what is written equals the whole run's.
    struct Feed {
        NodeId node;
        const Tensor *value;
    };
    bool run(const std::vector<Feed> &feeds, NodeId target, Tensor *out,
             std::string *error = nullptr, const Window *window = nullptr) const;

    std::size_t size() const { return nodes_.size(); }
    const std::string &name(NodeId id) const {
        return nodes_.at(static_cast<std::size_t>(id)).name;
    }
    // The first node of that name, or -1.
    NodeId find(const std::string &name) const;

  private:
    // An operation that computes a window of its output (null: the whole).
    using WindowFn =
        std::function<Tensor(const std::vector<const Tensor *> &inputs, const Window *window)>;
    // Its output's shape from its inputs' shapes, without computing; none
    // when they do not fit (the operation then reports it).
    using ShapeFn = std::function<std::optional<Shape>(const std::vector<const Shape *> &inputs)>;
    // The window of input k that output window `out` (within the output)
    // reads; empty when none of its values are read.
    using SourceFn =
        std::function<Window(std::size_t k, const Window &out,
                             const std::vector<const Shape *> &inputs, const Shape &output)>;
    enum class Kind { Placeholder, Constant, Op, Identity };
    struct Node {
        std::string name;
        Kind kind;
        std::vector<NodeId> inputs;
        WindowFn fn;
        Shape shape;                          // placeholders
        std::shared_ptr<const Tensor> value;  // constants
        bool joins_channels = false;          // a concat along axis 1
        bool resizes = false;                 // a resize_like: {map, reference}
        // Operations that compute windows have both.
        ShapeFn out_shape = {};
        SourceFn source = {};
        // fn storing its output as 16-bit floats, for a run whose readers
        // of it all take that (a convolution's or a pooling's, where the
        // CPU can).
        WindowFn fn_f16 = {};
        std::vector<bool> reads_f16;  // per input: takes a 16-bit value there
    };
    NodeId add(Node n);
    NodeId windowed(const std::string &name, std::vector<NodeId> inputs, WindowFn fn,
                    ShapeFn out_shape, SourceFn source);
    // A convolution; bias -1 for none.
    NodeId conv(const std::string &name, NodeId x, NodeId w, NodeId bias, ops::Pad pad,
                ops::Activation act, int groups);
    // A constant, or an identity chain ending in one.
    bool is_constant(NodeId id) const;
    std::vector<Node> nodes_;
};

}  // namespace graph
