// The two ways an ordinary convolution is computed. One group goes straight from the input rows,
// without an im2col matrix: on AVX-512 machines a register-blocked kernel
// does the whole layer, which costs about half of im2col + sgemm (the
// matrix copies the input once per kernel tap, and sgemm packs both
// operands again). Internal to the graph library.
#pragma once

#include <cstdint>

#include "platform/graph/graph_tensor.h"

namespace graph::detail {

// The portable path: im2col + single-threaded sgemm per band of output rows,
// any groups (depthwise convolutions have their own loop in conv2d).
void conv2d_gemm(const Tensor &x, const Tensor &w, const Tensor *bias, ops::Pad pad, int groups,
                 ops::Activation act, Tensor &y);

// True when this CPU runs the direct kernel.
bool direct_conv_supported();

// y [N, O, Ho, Wo] = conv(x [N, C, H, W], w [O, C, kH, kW]) with zero
// padding, then bias (may be null) and activation; every value of y is
// written. Shapes are checked by the caller. Requires direct_conv_supported().
void conv2d_direct(const Tensor &x, const Tensor &w, const Tensor *bias, ops::Pad pad,
                   ops::Activation act, Tensor &y);

}  // namespace graph::detail
