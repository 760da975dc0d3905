// The convolutions of the tensor library: which kernel a layer takes, the
// windows it computes, and the depthwise and im2col + sgemm kernels that
// live beside the direct and Winograd ones.
#include "platform/graph/conv_direct.h"
#include "platform/graph/graph_tensor.h"

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <string>
#include <vector>

namespace graph {

namespace {

// Adds the bias (null: none) and applies the activation to n values of one
// output channel.
void finish_run(float *y, std::int64_t n, const float *bias, ops::Activation act) {
    // A null bias counts as 0, so Relu still runs without one. With neither bias nor Relu the
    // values stay as they are.
    const float b = bias ? *bias : 0.0f;
    if (act == ops::Activation::Relu) {
        for (std::int64_t i = 0; i < n; ++i) {
            const float v = y[i] + b;
            y[i] = v > 0.0f ? v : 0.0f;
        }
    } else if (bias) {
        for (std::int64_t i = 0; i < n; ++i) y[i] += b;
    }
}

// Depthwise: one input channel, one kernel per output channel.
void conv_depthwise(const detail::InputPlanes &x, const Tensor &w, Tensor &y, ops::Pad pad,
                    const Tensor *bias, ops::Activation act) {
    // The kernel adds its products onto y, so y must arrive zeroed. Each task owns one output
    // plane and the tasks share no writes. Output channel c reads input channel c only, which fits
    // because this kernel is chosen when C, O and groups are equal.
    const std::int64_t N = x.N, C = x.C, H = x.H, W = x.W;
    const std::int64_t kH = w.shape[2], kW = w.shape[3];
    const std::int64_t Ho = y.shape[2], Wo = y.shape[3];
    tbb::parallel_for(std::int64_t{0}, N * C, [&](std::int64_t nc) {
        // nc is n * C + c. With C = 3, nc = 5 is image 1, channel 2.
        const std::int64_t c = nc % C;
        const float *xp = x.plane(nc / C, c);
        float *yp = y.data.data() + nc * Ho * Wo;
        const float *wp = w.data.data() + c * kH * kW;
        for (std::int64_t oy = 0; oy < Ho; ++oy) {
            float *yr = yp + oy * Wo;
            for (std::int64_t ky = 0; ky < kH; ++ky) {
                const std::int64_t iy = oy + ky - pad.top;
                // A kernel row that falls in the padding would multiply zeros, so it adds nothing
                // to the sum.
                if (iy < 0 || iy >= H) continue;
                const float *xr = xp + iy * W;
                for (std::int64_t kx = 0; kx < kW; ++kx) {
                    const float k = wp[ky * kW + kx];
                    // ix = ox + kx - left must lie in [0, W).
                    const std::int64_t lo = std::max<std::int64_t>(0, pad.left - kx);
                    // With W = 5, kW = 3 and one column of padding on each side (Wo = 5), kx = 0
                    // covers ox 1 to 4 and kx = 2 covers ox 0 to 3. Clipping the range up front
                    // keeps the inner loop free of a bounds test.
                    const std::int64_t hi = std::min<std::int64_t>(Wo, W + pad.left - kx);
                    const float *xs = xr + kx - pad.left;
                    for (std::int64_t ox = lo; ox < hi; ++ox) yr[ox] += k * xs[ox];
                }
            }
        }
        // This has to wait until every kernel row is summed: Relu on a partial sum would drop
        // negative terms that later rows might offset.
        finish_run(yp, Ho * Wo, bias ? bias->data.data() + c : nullptr, act);
    });
}

// The im2col matrix of output rows [r0, r1) of image n's group of input
// channels [c0, c0 + Cg): K = Cg x kH x kW rows of (r1 - r0) x Wo columns,
// zeros where the kernel reaches the padding.
void im2col_rows(const detail::InputPlanes &x, std::int64_t n, std::int64_t c0, std::int64_t Cg,
                 std::int64_t kH, std::int64_t kW, std::int64_t Wo, ops::Pad pad, std::int64_t r0,
                 std::int64_t r1, float *col) {
    const std::int64_t H = x.H, W = x.W;
    const std::int64_t cols = (r1 - r0) * Wo;
    for (std::int64_t c = 0; c < Cg; ++c)
        for (std::int64_t ky = 0; ky < kH; ++ky)
            for (std::int64_t kx = 0; kx < kW; ++kx) {
                // The row order is that of one output channel's weights (c, then ky, then kx), so
                // the product with the weight matrix pairs each weight with its own input. With a
                // 3x3 kernel, c = 1, ky = 0, kx = 2 is row 11.
                float *dst = col + ((c * kH + ky) * kW + kx) * cols;
                const std::int64_t lo = std::max<std::int64_t>(0, pad.left - kx);
                const std::int64_t hi = std::min<std::int64_t>(Wo, W + pad.left - kx);
                for (std::int64_t oy = r0; oy < r1; ++oy) {
                    float *d = dst + (oy - r0) * Wo;
                    const std::int64_t iy = oy + ky - pad.top;
                    // lo >= hi means this kernel column meets only padding. With W = 1, kW = 3 and
                    // padding 1 on both sides (Wo = 1), kx = 0 gives lo = 1 and hi = 1. The zeros
                    // must be written out, since the buffer is reused and still holds an earlier
                    // block.
                    if (iy < 0 || iy >= H || lo >= hi) {
                        std::fill(d, d + Wo, 0.0f);
                        continue;
                    }
                    const float *s = x.plane(n, c0 + c) + iy * W + kx - pad.left;
                    std::fill(d, d + lo, 0.0f);
                    std::copy(s + lo, s + hi, d + lo);
                    std::fill(d + hi, d + Wo, 0.0f);
                }
            }
}

}  // namespace

// The kernels that store and read 16-bit maps need what the direct kernel
// needs.
bool f16_supported() {
    return detail::direct_conv_supported();
}

namespace detail {

// Computes the whole of y as matrix products: for each image, group and band of rows, the group's
// Og x K weights times a K x columns matrix of inputs. It knows no windows, so x and pad must be
// those of the full layer.
void conv2d_gemm(const InputPlanes &x, const Tensor &w, const Tensor *bias, ops::Pad pad,
                 int groups, ops::Activation act, Tensor &y) {
    const std::int64_t N = x.N, H = x.H, W = x.W;
    const std::int64_t O = w.shape[0], Cg = w.shape[1], kH = w.shape[2], kW = w.shape[3];
    const std::int64_t Ho = y.shape[2], Wo = y.shape[3];
    const std::int64_t Og = O / groups;
    single_threaded_blas();
    const std::int64_t K = Cg * kH * kW;
    // A pointwise convolution of one tensor reads the input as the matrix;
    // planes from several tensors go through im2col, which then just copies.
    const bool direct = x.whole() && kH == 1 && kW == 1 && pad.top == 0 && pad.bottom == 0 &&
                        pad.left == 0 && pad.right == 0;
    // Bands of whole output rows whose im2col block (K x columns) stays
    // within the core's cache; each band is one sgemm, and its output rows
    // get their bias and activation before they leave the cache.
    constexpr std::int64_t kColumnBudget = std::int64_t{1} << 17;  // floats
    // With Cg = 64 and a 3x3 kernel K is 576, and at Wo = 100 the budget gives 131072 / 576 / 100
    // = 2 rows; Ho = 5 then makes 3 bands, the last of one row. The lower bound of 1 keeps a band
    // from being empty when a single row exceeds the budget.
    const std::int64_t band = std::clamp<std::int64_t>(kColumnBudget / K / Wo, 1, Ho);
    const std::int64_t bands = (Ho + band - 1) / band;
    tbb::parallel_for(
        tbb::blocked_range<std::int64_t>(0, N * groups * bands, 1),
        [&](const tbb::blocked_range<std::int64_t> &range) {
            thread_local std::vector<float> col;
            for (std::int64_t t = range.begin(); t < range.end(); ++t) {
                // t counts bands fastest, then groups, then images. With 3 bands and 2 groups, t =
                // 10 is band 1 of group 1 of image 1.
                const std::int64_t b = t % bands, g = (t / bands) % groups, n = t / bands / groups;
                const std::int64_t r0 = b * band, r1 = std::min(Ho, r0 + band);
                const std::int64_t cols = (r1 - r0) * Wo;
                // Without kernel reach or padding the output has the input's height and width, so
                // output row r0 starts at input row r0. Successive channels lie H * W apart, which
                // is the row stride handed to sgemm.
                const float *B = direct ? x.plane(n, g * Cg) + r0 * W : nullptr;
                std::int64_t ldb = H * W;
                if (!direct) {
                    // The buffer belongs to the thread and only grows, so later tasks seldom
                    // allocate. Stale contents do no harm because im2col_rows writes all K * cols
                    // values.
                    if (col.size() < static_cast<std::size_t>(K * cols))
                        col.resize(static_cast<std::size_t>(K * cols));
                    im2col_rows(x, n, g * Cg, Cg, kH, kW, Wo, pad, r0, r1, col.data());
                    B = col.data();
                    ldb = cols;
                }
                // Y is the band's first row in the group's first output channel. The output stride
                // of Ho * Wo steps to the same rows of the next channel, so bands, groups and
                // images write separate parts of y.
                float *Y = y.data.data() + ((n * O + g * Og) * Ho + r0) * Wo;
                blas_buffer_room();
                // The final factor of 0 makes sgemm overwrite Y without using its old values,
                // which lets the caller pass an uninitialized tensor.
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(Og),
                            static_cast<int>(cols), static_cast<int>(K), 1.0f,
                            w.data.data() + g * Og * K, static_cast<int>(K), B,
                            static_cast<int>(ldb), 0.0f, Y, static_cast<int>(Ho * Wo));
                if (bias || act != ops::Activation::None)
                    for (std::int64_t o = 0; o < Og; ++o)
                        finish_run(Y + o * Ho * Wo, cols,
                                   bias ? bias->data.data() + g * Og + o : nullptr, act);
            }
        });
}

// The order of the tests decides. A plain convolution from one channel to one channel (groups = 1)
// also counts as depthwise. Ho and Wo must be the layer's full output size, not a window's:
// conv2d_window and conv2d each call this and have to reach the same answer.
ConvKernel conv_kernel(std::int64_t C, std::int64_t O, std::int64_t kH, std::int64_t kW, int groups,
                       ops::Pad pad, std::int64_t Ho, std::int64_t Wo) {
    if (C / groups == 1 && O / groups == 1) return ConvKernel::Depthwise;
    const bool pointwise =
        kH == 1 && kW == 1 && pad.top == 0 && pad.bottom == 0 && pad.left == 0 && pad.right == 0;
    if (groups == 1 && kH == 3 && kW == 3 && winograd_conv_suits(C, Ho, Wo))
        return winograd6_conv_suits(O, Ho, Wo) ? ConvKernel::Winograd6 : ConvKernel::Winograd;
    // What is left for Gemm is pointwise layers, grouped ones that are not depthwise, and whatever
    // the direct kernel cannot run on this CPU.
    if (groups == 1 && !pointwise && direct_conv_supported()) return ConvKernel::Direct;
    return ConvKernel::Gemm;
}

// The block size to which a kernel's output windows are aligned. 1 allows any window; 0 marks a
// kernel that computes only the whole output.
std::int64_t conv_grid(ConvKernel k) {
    switch (k) {
        case ConvKernel::Winograd:
            return 4;
        case ConvKernel::Winograd6:
            return 6;
        case ConvKernel::Direct:
            return 1;
        default:
            return 0;
    }
}

}  // namespace detail

namespace ops {

Tensor conv2d(const Tensor &x, const Tensor &w, const Tensor *bias, Pad pad, int groups,
              Activation act) {
    return conv2d(x, w, bias, pad, groups, act, nullptr);
}

Tensor conv2d(const Tensor &x, const Tensor &w, const Tensor *bias, Pad pad, int groups,
              Activation act, ConvWeightCache *cache) {
    // A single tensor is treated as a list of one part, so both forms share the same checks and
    // kernels.
    return conv2d(std::vector<const Tensor *>{&x}, w, bias, pad, groups, act, cache);
}

Tensor conv2d(const std::vector<const Tensor *> &parts, const Tensor &w, const Tensor *bias,
              Pad pad, int groups, Activation act, ConvWeightCache *cache) {
    return conv2d(parts, w, bias, pad, groups, act, cache, nullptr);
}

// Gives the window that will really be computed when `asked` is wanted. Applying it to its own
// result changes nothing, so a caller may pass conv2d a window that was already grown. The input
// channel count is recovered as the weight's second dimension times groups.
Window conv2d_window(const Shape &w_shape, int groups, Pad pad, std::int64_t Ho, std::int64_t Wo,
                     const Window &asked) {
    const Window a = window_clip(asked, Ho, Wo);
    if (a.empty()) return {};
    const std::int64_t grid = detail::conv_grid(detail::conv_kernel(
        w_shape[1] * groups, w_shape[0], w_shape[2], w_shape[3], groups, pad, Ho, Wo));
    if (grid == 0) return {0, Ho, 0, Wo};
    const auto down = [grid](std::int64_t v) { return v / grid * grid; };
    const auto up = [grid](std::int64_t v, std::int64_t end) {
        return std::min(end, (v + grid - 1) / grid * grid);
    };
    // With a grid of 4 and Ho = 10, rows 5 to 9 (end excluded) become 4 to 10: the start drops to
    // a multiple of 4, and the end rises to 12 but is cut at the output's edge.
    return {down(a.y0), up(a.y1, Ho), down(a.x0), up(a.x1, Wo)};
}

// Output row y reads input rows y - top to y - top + kH - 1. For a 3-row kernel with padding 1 and
// H = 10, output rows [4, 8) read [3, 9), and rows [0, 4) read [-1, 5), clipped to [0, 5).
Window conv2d_source(const Shape &w_shape, Pad pad, std::int64_t H, std::int64_t W,
                     const Window &out) {
    if (out.empty()) return {};
    return window_clip({out.y0 - pad.top, out.y1 - pad.top + w_shape[2] - 1, out.x0 - pad.left,
                        out.x1 - pad.left + w_shape[3] - 1},
                       H, W);
}

Tensor conv2d(const std::vector<const Tensor *> &parts, const Tensor &w, const Tensor *bias,
              Pad pad, int groups, Activation act, ConvWeightCache *cache, const Window *window) {
    return conv2d(detail::stored_parts(parts), w, bias, pad, groups, act, cache, window);
}

namespace {

// The parts with each 16-bit one made 32-bit, kept in `made`.
std::vector<ConvPart> f32_parts(const std::vector<ConvPart> &parts, std::vector<Tensor> &made) {
    // The returned parts point into `made`, so it must not reallocate while it fills, and the
    // caller must keep it alive as long as the parts are used.
    made.reserve(parts.size());
    std::vector<ConvPart> v = parts;
    for (ConvPart &p : v)
        if (p.x->f16) {
            made.push_back(to_f32(*p.x));
            p.x = &made.back();
        }
    return v;
}

}  // namespace

// The other overloads end up here. It checks the shapes, picks the kernel, and returns a tensor of
// the full output shape even when only a window of it is computed. f16_out is a request: the
// result is 16-bit only with a Winograd or direct kernel on a CPU that supports it, so callers
// must look at the tensor they get.
Tensor conv2d(const std::vector<ConvPart> &parts, const Tensor &w, const Tensor *bias, Pad pad,
              int groups, Activation act, ConvWeightCache *cache, const Window *window,
              bool f16_out) {
    const detail::InputPlanes x(parts);
    if (w.rank() != 4) throw Error("conv2d weight: rank 4 expected, got " + shape_text(w.shape));
    const std::int64_t N = x.N, C = x.C, H = x.H, W = x.W;
    const std::int64_t O = w.shape[0], Cg = w.shape[1], kH = w.shape[2], kW = w.shape[3];
    // groups < 1 is tested first so that the remainders and the division never see a zero.
    if (groups < 1 || C % groups || O % groups || C / groups != Cg)
        throw Error("conv2d: input " + shape_text({N, C, H, W}) + " does not fit weight " +
                    shape_text(w.shape) + " in " + std::to_string(groups) + " groups");
    if (pad.top < 0 || pad.bottom < 0 || pad.left < 0 || pad.right < 0)
        throw Error("conv2d: negative padding");
    const std::int64_t Ho = H + pad.top + pad.bottom - kH + 1;
    const std::int64_t Wo = W + pad.left + pad.right - kW + 1;
    // The kernel's own size needs its test as well: a zero-sized kernel would make Ho and Wo
    // larger and slip past the first two.
    if (Ho < 1 || Wo < 1 || kH < 1 || kW < 1)
        throw Error("conv2d: kernel " + shape_text(w.shape) + " larger than padded input " +
                    shape_text({N, C, H, W}));
    if (bias && bias->numel() != O)
        throw Error("conv2d: bias of " + std::to_string(bias->numel()) + " values for " +
                    std::to_string(O) + " channels");
    // The choice rests on the full output size even when a window is given, so a windowed run uses
    // the same kernel as a whole run.
    const detail::ConvKernel kernel = detail::conv_kernel(C, O, kH, kW, groups, pad, Ho, Wo);
    const Window all{0, Ho, 0, Wo};
    const Window out = window ? conv2d_window(w.shape, groups, pad, Ho, Wo, *window) : all;
    const bool rows_kernel = kernel == detail::ConvKernel::Winograd ||
                             kernel == detail::ConvKernel::Winograd6 ||
                             kernel == detail::ConvKernel::Direct;
    // The depthwise and sgemm kernels read 32-bit values. The nested call finds no 16-bit part
    // left, so it does not come back here, and `made` outlives it.
    if (!rows_kernel &&
        std::any_of(parts.begin(), parts.end(), [](const ConvPart &p) { return p.x->f16; })) {
        std::vector<Tensor> made;
        return conv2d(f32_parts(parts, made), w, bias, pad, groups, act, cache, window, f16_out);
    }
    if (!x.stored() &&
        (kernel == detail::ConvKernel::Depthwise || kernel == detail::ConvKernel::Gemm)) {
        // These kernels read stored planes: the resized parts are made first,
        // whole, as these kernels compute the whole output.
        std::vector<Tensor> made;
        // `stored` takes pointers into `made`, so the reserve keeps them valid as more tensors are
        // added. Parts that need no resizing are passed through in their place, which preserves
        // the channel order.
        made.reserve(parts.size());
        std::vector<const Tensor *> stored;
        for (const ConvPart &p : parts) {
            if (p.H > 0) made.push_back(resize_bilinear(*p.x, p.H, p.W));
            stored.push_back(p.H > 0 ? &made.back() : p.x);
        }
        return conv2d(stored, w, bias, pad, groups, act, cache, window);
    }
    // This kernel fills the whole output whatever window was asked for, so it takes the layer's
    // own input and padding.
    if (kernel == detail::ConvKernel::Depthwise) {
        Tensor y({N, O, Ho, Wo});  // accumulated into
        conv_depthwise(x, w, y, pad, bias, act);
        return y;
    }
    // Every value of the window is written by the kernel.
    Tensor y = f16_out && rows_kernel && f16_supported() ? Tensor::uninitialized_f16({N, O, Ho, Wo})
                                                         : Tensor::uninitialized({N, O, Ho, Wo});
    // Nothing is computed for an empty window, and the values of y are then left uninitialized.
    if (out.empty()) return y;
    // A window is the convolution of the input's window it reads, with what
    // is left of the layer's padding around it: the padding a window does
    // not touch gives way to the input's own rows and columns.
    const Window in = conv2d_source(w.shape, pad, H, W, out);
    // For a 3-row kernel with padding 1 and H = 10, output rows [0, 4) read input rows [0, 5) and
    // keep 1 row of padding on top and 0 below: 5 + 1 - 3 + 1 = 4 rows. Rows [4, 8) read [3, 9)
    // and keep none.
    const Pad sub{static_cast<int>(in.y0 - (out.y0 - pad.top)),
                  static_cast<int>(out.y1 - pad.top + kH - 1 - in.y1),
                  static_cast<int>(in.x0 - (out.x0 - pad.left)),
                  static_cast<int>(out.x1 - pad.left + kW - 1 - in.x1)};
    const bool whole = out == all;
    const detail::InputPlanes xs = whole ? x : x.window(in);
    // The kernels below get the full tensor together with the window, so their results land at the
    // window's place in the full output.
    const detail::OutputPlanes ys(y, out);
    switch (kernel) {
        case detail::ConvKernel::Winograd:
            if (cache)
                detail::conv2d_winograd(xs, cache->winograd(w), bias, sub, act, ys);
            else
                detail::conv2d_winograd(xs, w, bias, sub, act, ys);
            break;
        case detail::ConvKernel::Winograd6:
            if (cache)
                detail::conv2d_winograd6(xs, cache->winograd6(w), bias, sub, act, ys);
            else
                detail::conv2d_winograd6(xs, w, bias, sub, act, ys);
            break;
        case detail::ConvKernel::Direct:
            detail::conv2d_direct(xs, w, bias, sub, act, ys);
            break;
        default:
            // Only Gemm gets here, as depthwise has already returned. Its grid of 0 turned any
            // window that is not empty into the whole output, so the unwindowed x, pad and y are
            // the right arguments.
            detail::conv2d_gemm(x, w, bias, pad, groups, act, y);
            break;
    }
    return y;
}
}  // namespace ops
}  // namespace graph
