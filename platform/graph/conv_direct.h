// The ways an ordinary convolution is computed. One group goes straight
// from the input rows, without an im2col matrix: on AVX-512 machines a
// register-blocked kernel, or for 3x3 kernels Winograd's minimal filtering,
// does the whole layer, which costs about half of im2col + sgemm (the matrix
// copies the input once per kernel tap, and sgemm packs both operands
// again). Internal to the graph library.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/graph/bilinear.h"
#include "platform/graph/graph_tensor.h"

namespace graph::detail {

// Parts of a convolution's input read as they are stored.
std::vector<ops::ConvPart> stored_parts(const std::vector<const Tensor *> &parts);

// A convolution's input as one plane per image and channel. The channels may
// come from several tensors (the parts a channel concat would join): a
// convolution reads each plane where it lives instead of a joined copy.
class InputPlanes {
  public:
    // Implicit: a single tensor is the common case.
    InputPlanes(const Tensor &x);  // NOLINT(google-explicit-constructor)
    // [N, C_i, H, W] parts joined along the channels; throws as concat does
    // on parts that do not join.
    explicit InputPlanes(const std::vector<const Tensor *> &parts);
    // The same, some of them read as their bilinear resize (ops::ConvPart).
    explicit InputPlanes(const std::vector<ops::ConvPart> &parts);

    // H x W values per plane, rows `pitch` floats apart.
    std::int64_t N = 0, C = 0, H = 0, W = 0, pitch = 0;
    // True when every channel's plane is stored, so that plane() holds it
    // (not for a 16-bit part: pad_rows reads those).
    bool stored() const { return resizes_.empty(); }
    const float *plane(std::int64_t n, std::int64_t c) const {
        const std::size_t i = static_cast<std::size_t>(c);
        return first_[i] + n * image_[i];
    }
    // Rows of channel c of image n as pad_rows gives them from its plane,
    // resized channels included.
    void pad_rows(std::int64_t n, std::int64_t c, std::int64_t left, std::int64_t iy0,
                  std::int64_t rows, std::int64_t stride, float *dst) const;
    // The single tensor the planes come from, or null when there are several
    // or the planes are a window of it.
    const Tensor *whole() const { return whole_; }
    // The planes cut to a window (within them).
    InputPlanes window(const Window &w) const;

  private:
    std::vector<const float *> first_;           // each channel's plane in image 0
    std::vector<const std::uint16_t *> halves_;  // in place of first_ for a 16-bit part
    std::vector<std::int64_t> image_;            // floats from one image to the next
    // A resized channel's first_ (or halves_) and image_ are its source's;
    // resize_ is its index in resizes_, -1 for a stored channel. Windows of
    // resized channels start at (oy_, ox_) of the resized plane.
    std::vector<int> resize_;
    std::vector<std::shared_ptr<const BilinearResize>> resizes_;
    std::int64_t oy_ = 0, ox_ = 0;
    const Tensor *whole_ = nullptr;
};

// The portable path: im2col + single-threaded sgemm per band of output rows,
// any groups (depthwise convolutions have their own loop in conv2d).
void conv2d_gemm(const InputPlanes &x, const Tensor &w, const Tensor *bias, ops::Pad pad,
                 int groups, ops::Activation act, Tensor &y);

// Where output values go: floats at f32, or 16-bit floats at f16 (the other
// null).
struct OutputPtr {
    float *f32 = nullptr;
    std::uint16_t *f16 = nullptr;
    // The values k further on.
    OutputPtr operator+(std::int64_t k) const {
        return {f32 ? f32 + k : nullptr, f16 ? f16 + k : nullptr};
    }
};

// Where a convolution writes: H x W values per plane from `y` (image 0,
// channel 0), rows `pitch` values apart, planes `plane` apart, images
// `image` apart. Nothing outside is written.
struct OutputPlanes {
    // The whole tensor [N, C, H, W]. Implicit: the common case.
    OutputPlanes(Tensor &t);  // NOLINT(google-explicit-constructor)
    // The window of t's planes (within them).
    OutputPlanes(Tensor &t, const Window &w);
    OutputPtr y;
    std::int64_t N = 0, C = 0, H = 0, W = 0, pitch = 0, plane = 0, image = 0;
    OutputPtr at(std::int64_t n, std::int64_t c) const { return y + (n * image + c * plane); }
};

// Rows [iy0, iy0 + rows) of one H x W plane (rows `pitch` floats apart) into
// rows of `stride` floats, zero padded: column j holds the plane's column
// j - left, zero outside it. Nothing outside the plane is read.
void pad_rows(const float *plane, std::int64_t H, std::int64_t W, std::int64_t pitch,
              std::int64_t left, std::int64_t iy0, std::int64_t rows, std::int64_t stride,
              float *dst);

// True when this CPU runs the direct kernel.
bool direct_conv_supported();

// The kernel a convolution takes: C input and O output channels, a kH x kW
// kernel, an Ho x Wo output. conv_grid gives the side of the output blocks
// it computes together, which a window must start and end on to get the
// values the whole output has (0: only the whole output).
enum class ConvKernel { Depthwise, Winograd, Winograd6, Direct, Gemm };
ConvKernel conv_kernel(std::int64_t C, std::int64_t O, std::int64_t kH, std::int64_t kW, int groups,
                       ops::Pad pad, std::int64_t Ho, std::int64_t Wo);
std::int64_t conv_grid(ConvKernel k);

// y [N, O, Ho, Wo] = conv(x [N, C, H, W], w [O, C, kH, kW]) with zero
// padding, then bias (may be null) and activation; every value of y is
// written. Shapes are checked by the caller. Requires direct_conv_supported().
// A window of a layer is the convolution of the input's window that it
// reads, with the padding that is left of the layer's (ops::conv2d).
void conv2d_direct(const InputPlanes &x, const Tensor &w, const Tensor *bias, ops::Pad pad,
                   ops::Activation act, const OutputPlanes &y);

// True when a 3x3 convolution of C input channels with an Ho x Wo output is
// cheaper by Winograd's F(4x4, 3x3) on this CPU than by the direct kernel.
bool winograd_conv_suits(std::int64_t C, std::int64_t Ho, std::int64_t Wo);

// True when F(6x6, 3x3) beats F(4x4, 3x3) on a layer winograd_conv_suits
// accepts, with O output channels.
bool winograd6_conv_suits(std::int64_t O, std::int64_t Ho, std::int64_t Wo);

// 3x3 weights [O, C, 3, 3] in Winograd's domain, laid out for the kernel.
struct WinogradWeights {
    std::int64_t O = 0, C = 0;
    std::vector<float> u;
};
WinogradWeights winograd_weights(const Tensor &w);

// As conv2d_direct for 3x3 weights, by Winograd's F(4x4, 3x3): a quarter of
// the products, rounding errors a few times the direct kernel's. Requires
// direct_conv_supported().
void conv2d_winograd(const InputPlanes &x, const WinogradWeights &w, const Tensor *bias,
                     ops::Pad pad, ops::Activation act, const OutputPlanes &y);
void conv2d_winograd(const InputPlanes &x, const Tensor &w, const Tensor *bias, ops::Pad pad,
                     ops::Activation act, const OutputPlanes &y);

// The same by F(6x6, 3x3): a fifth fewer products than F(4x4, 3x3), rounding
// errors a few times larger. Its weights are laid out alike but not the same.
WinogradWeights winograd6_weights(const Tensor &w);
void conv2d_winograd6(const InputPlanes &x, const WinogradWeights &w, const Tensor *bias,
                      ops::Pad pad, ops::Activation act, const OutputPlanes &y);
void conv2d_winograd6(const InputPlanes &x, const Tensor &w, const Tensor *bias, ops::Pad pad,
                      ops::Activation act, const OutputPlanes &y);

}  // namespace graph::detail

namespace graph::ops {

class ConvWeightCache {
  public:
    // Made on the first call, from that call's weights.
    const detail::WinogradWeights &winograd(const Tensor &w);
    const detail::WinogradWeights &winograd6(const Tensor &w);

  private:
    std::once_flag once_, once6_;
    detail::WinogradWeights winograd_, winograd6_;
};

}  // namespace graph::ops
