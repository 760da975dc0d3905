// A small FP32 tensor library for the post-filter networks: dense row-major
// tensors (channel-first feature maps [N, C, H, W]) and the operations the
// networks are made of; the maps between convolutions may be stored at 16
// bits (Tensor::f16). Shape errors throw graph::Error; Graph::run turns
// them, and allocation failures, into a failed run.
//
// Conventions that go wrong silently elsewhere, fixed here:
// - pixel_shuffle(r): out[n, c, r*y + i, r*x + j] = in[n, c*r*r + i*r + j, y, x];
// - resize_bilinear: half-pixel centres, sample positions clamped to the edges;
// - conv2d weights are [out, in / groups, kH, kW]; a depthwise convolution is
//   groups = in channels with weights [C, 1, kH, kW];
// - avg_pool2: 2 x 2 windows, stride 2, an odd trailing row or column dropped.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/big_buffer.h"

namespace graph {

using Shape = std::vector<std::int64_t>;

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Elements of a shape; throws on a negative dimension or an overflow.
std::int64_t element_count(const Shape &shape);
std::string shape_text(const Shape &shape);

// Growing it leaves the new values unwritten (see Tensor::uninitialized);
// large blocks are offered huge pages.
using Storage = big_buffer::Vector<float>;

struct Tensor {
    Shape shape;
    Storage data;
    // Stored as 16-bit floats, two to each float of `data`: a map passed
    // from one convolution to the next, at half the memory traffic. Only the
    // convolutions and pooling read such a tensor (the graph makes one only
    // for them); to_f32 gives it back as 32-bit floats.
    bool f16 = false;

    Tensor() = default;
    explicit Tensor(Shape s, float fill = 0.0f);
    Tensor(Shape s, std::vector<float> values);  // values.size() must match
    // For an operation that writes every value: the contents are unspecified.
    static Tensor uninitialized(Shape s);
    static Tensor uninitialized_f16(Shape s);
    std::int64_t numel() const {
        return f16 ? element_count(shape) : static_cast<std::int64_t>(data.size());
    }
    const std::uint16_t *halves() const {
        return reinterpret_cast<const std::uint16_t *>(data.data());
    }
    std::uint16_t *halves() { return reinterpret_cast<std::uint16_t *>(data.data()); }
    int rank() const { return static_cast<int>(shape.size()); }
    std::int64_t dim(int axis) const;  // negative axes count from the end
};

// Rows [y0, y1) and columns [x0, x1) of the last two dimensions of an
// [N, C, H, W] map, for every image and channel: the part of an operation's
// output that a run needs. An operation told a window writes only the
// window and reads only the part of its input the window needs (see
// ops::*_source); the rest of its output stays unwritten.
struct Window {
    std::int64_t y0 = 0, y1 = 0, x0 = 0, x1 = 0;
    bool empty() const { return y0 >= y1 || x0 >= x1; }
    bool operator==(const Window &) const = default;
};
// The smallest window holding both.
Window window_union(const Window &a, const Window &b);
// a cut to the H x W plane.
Window window_clip(const Window &a, std::int64_t H, std::int64_t W);

// Hands a finished tensor's storage back for reuse by the next tensors this
// thread makes (Graph::run does it with intermediates past their last use).
void recycle_storage(Tensor &&t);

// True when this CPU stores and reads 16-bit tensors.
bool f16_supported();
// t with 32-bit floats (a copy of t when it has them).
Tensor to_f32(const Tensor &t);

namespace ops {

struct Pad {
    int top = 0, bottom = 0, left = 0, right = 0;
};

enum class Activation { None, Relu };

// Stride 1, dilation 1, explicit zero padding; bias (may be null) holds one
// value per output channel. The bias and activation are applied to each band
// of output rows while it is still in cache.
Tensor conv2d(const Tensor &x, const Tensor &w, const Tensor *bias, Pad pad, int groups = 1,
              Activation act = Activation::None);

// Work a convolution does on its weights alone, kept for the next calls with
// the same (constant) weights: a graph node whose weights are a constant
// holds one. Threads may share it.
class ConvWeightCache;
Tensor conv2d(const Tensor &x, const Tensor &w, const Tensor *bias, Pad pad, int groups,
              Activation act, ConvWeightCache *cache);
// The convolution of [N, C_i, H, W] parts joined along the channels, each
// input channel read from its own part instead of a joined copy: the same
// values, bit for bit, as conv2d of their concat.
Tensor conv2d(const std::vector<const Tensor *> &parts, const Tensor &w, const Tensor *bias,
              Pad pad, int groups, Activation act, ConvWeightCache *cache);
// Only the window of the output that `window` asks for, grown to what the
// kernel computes in one piece (conv2d_window); null: the whole output.
Tensor conv2d(const std::vector<const Tensor *> &parts, const Tensor &w, const Tensor *bias,
              Pad pad, int groups, Activation act, ConvWeightCache *cache, const Window *window);
// One part of a convolution's input channels: a map as it is, or (H and W
// above 0) read as its bilinear resize to H x W, bit for bit what
// resize_bilinear gives, which then is never stored whole: the kernels that
// copy input rows make each row as they need it.
struct ConvPart {
    const Tensor *x = nullptr;
    std::int64_t H = 0, W = 0;
};
// With f16_out, the output is stored as 16-bit floats (Tensor::f16) where
// the kernel and the CPU can; parts may be 16-bit.
Tensor conv2d(const std::vector<ConvPart> &parts, const Tensor &w, const Tensor *bias, Pad pad,
              int groups, Activation act, ConvWeightCache *cache, const Window *window,
              bool f16_out = false);
// The window of an Ho x Wo output a convolution of weights w_shape computes
// when asked for `asked`: the kernel that would compute the layer gives each
// value by the same sums as on the whole output only when the window starts
// and ends on its block grid, so the window grows out to it (clipped to the
// output). Empty for an empty request.
Window conv2d_window(const Shape &w_shape, int groups, Pad pad, std::int64_t Ho, std::int64_t Wo,
                     const Window &asked);
// The window of the H x W input that output window `out` reads (clipped).
Window conv2d_source(const Shape &w_shape, Pad pad, std::int64_t H, std::int64_t W,
                     const Window &out);

enum class Binary { Add, Sub, Mul, Div, Max };
// Numpy broadcasting: shapes are aligned at the right; a dimension of 1
// stretches.
Tensor binary(Binary op, const Tensor &a, const Tensor &b);
inline Tensor add(const Tensor &a, const Tensor &b) {
    return binary(Binary::Add, a, b);
}
inline Tensor sub(const Tensor &a, const Tensor &b) {
    return binary(Binary::Sub, a, b);
}
inline Tensor mul(const Tensor &a, const Tensor &b) {
    return binary(Binary::Mul, a, b);
}

enum class Unary { Relu, Gelu, Rsqrt, Square, Identity };
Tensor unary(Unary op, const Tensor &x);

// Sum or mean over the axes, which stay as dimensions of 1.
Tensor reduce_sum(const Tensor &x, const std::vector<int> &axes);
Tensor reduce_mean(const Tensor &x, const std::vector<int> &axes);
// Population variance over the axes about the given mean (shaped as
// reduce_mean's result).
Tensor variance(const Tensor &x, const Tensor &mean, const std::vector<int> &axes);

// [..., M, K] x [..., K, N] -> [..., M, N]; leading dimensions broadcast.
Tensor matmul(const Tensor &a, const Tensor &b);
Tensor softmax(const Tensor &x, int axis);
// With f16_out, the output is stored as 16-bit floats where the CPU can.
Tensor avg_pool2(const Tensor &x, const Window *window = nullptr, bool f16_out = false);
Window avg_pool2_source(std::int64_t H, std::int64_t W, const Window &out);
Tensor pixel_shuffle(const Tensor &x, int r);
Tensor pixel_unshuffle(const Tensor &x, int r);
Tensor resize_bilinear(const Tensor &x, std::int64_t out_h, std::int64_t out_w,
                       const Window *window = nullptr);
// The input rows and columns the taps of output window `out` reach.
Window resize_bilinear_source(std::int64_t H, std::int64_t W, std::int64_t out_h,
                              std::int64_t out_w, const Window &out);
// A window of [N, C, H, W] parts joined along axis 0 or 1 copies only that
// window of each part.
Tensor concat(const std::vector<const Tensor *> &parts, int axis, const Window *window = nullptr);
Tensor slice(const Tensor &x, int axis, std::int64_t start, std::int64_t length);
// One dimension may be -1 (inferred).
Tensor reshape(const Tensor &x, const Shape &shape);
Tensor transpose(const Tensor &x, int axis_a, int axis_b);

}  // namespace ops

// Matrix products on the calling thread only, and the BLAS library's own
// threads ended: a program calls it first thing (the products run inside
// oneTBB tasks; see graph_tensor.cpp).
void single_threaded_blas();

namespace detail {
// Called before a matrix product on this thread: std::bad_alloc when the
// BLAS library could not have the work buffer it takes on a thread's first
// product (see graph_tensor.cpp).
void blas_buffer_room();
}  // namespace detail

}  // namespace graph
