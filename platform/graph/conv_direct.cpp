#include "platform/graph/conv_direct.h"

#include "platform/graph/half.h"

#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <vector>

namespace graph::detail {
namespace {

constexpr int kOut = 8;     // output channels per register block
constexpr int kLanes = 16;  // floats per vector
// Floats of padded input rows a band works on: they stay in the core's L2
// cache while every output channel of the band is computed from them.
constexpr std::int64_t kBandFloats = std::int64_t{1} << 16;

// The input rows [iy0, iy0 + rows) of image n, zero padded: C planes
// `plane` floats apart of rows x stride and zeros after, column j holding
// input column j - left (zero outside).
void fill_band(const InputPlanes &x, std::int64_t n, int left, std::int64_t iy0, std::int64_t rows,
               std::int64_t stride, std::int64_t plane, float *band) {
    for (std::int64_t c = 0; c < x.C; ++c) {
        x.pad_rows(n, c, left, iy0, rows, stride, band + c * plane);
        std::fill(band + c * plane + rows * stride, band + (c + 1) * plane, 0.0f);
    }
}

// Where a band's output goes: channel planes `plane` floats apart, rows of
// `width` values `pitch` floats apart, `rows` rows from the band's first;
// `outs` real channels.
struct BandOutput {
    OutputPtr y;
    std::int64_t plane, width, pitch, rows;
    int outs;
    const float *bias;  // kOut values
    bool relu;
};

// kOut output channels x (kLanes x V) consecutive positions of a band,
// counted along its rows as one line (position p = row x stride + column).
// Columns at and past the output width are computed too and never stored:
// that costs (kW - 1) / stride of the work, where blocks of whole rows would
// round every row up to a vector. wp holds the block's weights as
// [C][kH][kW][kOut].
template <int V>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void conv_block(
    const float *band, std::int64_t C, std::int64_t plane, std::int64_t stride, int kH, int kW,
    const float *wp, std::int64_t p, const BandOutput &out) {
    __m512 acc[kOut][V];
    for (int o = 0; o < kOut; ++o)
        for (int v = 0; v < V; ++v) acc[o][v] = _mm512_setzero_ps();
    const float *wq = wp;
    for (std::int64_t c = 0; c < C; ++c) {
        const float *q = band + c * plane + p;
        for (int ky = 0; ky < kH; ++ky, q += stride)
            for (int kx = 0; kx < kW; ++kx, wq += kOut) {
                __m512 xv[V];
                for (int v = 0; v < V; ++v) xv[v] = _mm512_loadu_ps(q + kx + kLanes * v);
                for (int o = 0; o < kOut; ++o) {
                    const __m512 wv = _mm512_set1_ps(wq[o]);
                    for (int v = 0; v < V; ++v) acc[o][v] = _mm512_fmadd_ps(wv, xv[v], acc[o][v]);
                }
            }
    }
    const __m512 zero = _mm512_setzero_ps();
    for (int v = 0; v < V; ++v) {
        const std::int64_t pv = p + kLanes * v, row = pv / stride, col = pv % stride;
        for (int o = 0; o < out.outs; ++o) {
            __m512 t = _mm512_add_ps(acc[o][v], _mm512_set1_ps(out.bias[o]));
            // Kept where above zero: a NaN gives 0, as on the other path.
            if (out.relu) t = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(t, zero, _CMP_GT_OQ), t);
            const OutputPtr yo = out.y + o * out.plane;
            if (col + kLanes <= out.width && row < out.rows) {
                if (yo.f16)
                    store_halves(yo.f16 + row * out.pitch + col, t);
                else
                    _mm512_storeu_ps(yo.f32 + row * out.pitch + col, t);
                continue;
            }
            // Lanes [lo, hi) fall in the output columns of band row row + j.
            for (std::int64_t j = 0; j * stride < col + kLanes && row + j < out.rows; ++j) {
                const std::int64_t lo = std::max<std::int64_t>(0, j * stride - col);
                const std::int64_t hi =
                    std::min<std::int64_t>(kLanes, j * stride - col + out.width);
                if (lo >= hi) continue;
                const auto mask = static_cast<__mmask16>(((1u << (hi - lo)) - 1u) << lo);
                // Lane l goes to column col + l - j x stride; the lanes below lo
                // are masked off and touch nothing.
                const std::int64_t d = (row + j) * out.pitch + (col + lo - j * stride) - lo;
                if (yo.f16)
                    store_halves(yo.f16 + d, mask, t);
                else
                    _mm512_mask_storeu_ps(yo.f32 + d, mask, t);
            }
        }
    }
}

}  // namespace

namespace {

// pad_rows with row(iy, n, d) writing the n values of input row iy at d.
template <class Row>
void pad_rows_by(std::int64_t H, std::int64_t W, std::int64_t left, std::int64_t iy0,
                 std::int64_t rows, std::int64_t stride, float *dst, Row row) {
    const std::int64_t n = std::min(W, stride - left);
    for (std::int64_t r = 0; r < rows; ++r) {
        float *d = dst + r * stride;
        const std::int64_t iy = iy0 + r;
        if (iy < 0 || iy >= H) {
            std::fill(d, d + stride, 0.0f);
            continue;
        }
        std::fill(d, d + left, 0.0f);
        row(iy, n, d + left);
        std::fill(d + left + n, d + stride, 0.0f);
    }
}

}  // namespace

void pad_rows(const float *plane, std::int64_t H, std::int64_t W, std::int64_t pitch,
              std::int64_t left, std::int64_t iy0, std::int64_t rows, std::int64_t stride,
              float *dst) {
    pad_rows_by(H, W, left, iy0, rows, stride, dst, [&](std::int64_t iy, std::int64_t n, float *d) {
        const float *s = plane + iy * pitch;
        std::copy(s, s + n, d);
    });
}

InputPlanes::InputPlanes(const Tensor &x) : InputPlanes(std::vector<const Tensor *>{&x}) {}

std::vector<ops::ConvPart> stored_parts(const std::vector<const Tensor *> &parts) {
    std::vector<ops::ConvPart> v;
    v.reserve(parts.size());
    for (const Tensor *p : parts) v.push_back({p, 0, 0});
    return v;
}

InputPlanes::InputPlanes(const std::vector<const Tensor *> &parts)
    : InputPlanes(stored_parts(parts)) {}

InputPlanes::InputPlanes(const std::vector<ops::ConvPart> &parts) {
    if (parts.empty()) throw Error("concat: nothing to join");
    // A part's shape as the convolution reads it.
    const auto shape = [](const ops::ConvPart &p) {
        if (p.x->rank() != 4) throw Error("conv2d: rank 4 expected, got " + shape_text(p.x->shape));
        Shape s = p.x->shape;
        if (p.H > 0 || p.W > 0) {
            if (p.H < 1 || p.W < 1 || s[2] < 1 || s[3] < 1)
                throw Error("resize_bilinear: empty size");
            s[2] = p.H;
            s[3] = p.W;
        }
        return s;
    };
    const Shape s0 = shape(parts[0]);
    N = s0[0];
    H = s0[2];
    W = s0[3];
    for (const ops::ConvPart &p : parts) {
        const Shape s = shape(p);
        if (s[0] != N || s[2] != H || s[3] != W)
            throw Error("concat: " + shape_text(s) + " does not join " + shape_text(s0));
        const std::int64_t Cp = s[1], h = p.x->shape[2], w = p.x->shape[3];
        const bool resized = p.H > 0;
        if (resized) resizes_.push_back(std::make_shared<const BilinearResize>(h, w, H, W));
        for (std::int64_t c = 0; c < Cp; ++c) {
            first_.push_back(p.x->f16 ? nullptr : p.x->data.data() + c * h * w);
            halves_.push_back(p.x->f16 ? p.x->halves() + c * h * w : nullptr);
            image_.push_back(Cp * h * w);
            resize_.push_back(resized ? static_cast<int>(resizes_.size()) - 1 : -1);
        }
        C += Cp;
    }
    pitch = W;
    if (parts.size() == 1 && stored() && !parts[0].x->f16) whole_ = parts[0].x;
}

void InputPlanes::pad_rows(std::int64_t n, std::int64_t c, std::int64_t left, std::int64_t iy0,
                           std::int64_t rows, std::int64_t stride, float *dst) const {
    const std::size_t i = static_cast<std::size_t>(c);
    if (resize_[i] >= 0) {
        const BilinearResize &r = *resizes_[static_cast<std::size_t>(resize_[i])];
        const std::int64_t x1 = ox_ + std::min(W, stride - left);
        BilinearRows resized = halves_[i] ? BilinearRows(r, halves_[i] + n * image_[i], ox_, x1)
                                          : BilinearRows(r, plane(n, c), ox_, x1);
        pad_rows_by(H, W, left, iy0, rows, stride, dst,
                    [&](std::int64_t iy, std::int64_t, float *d) { resized.row(oy_ + iy, d); });
        return;
    }
    if (const std::uint16_t *h = halves_[i]) {
        const std::uint16_t *p = h + n * image_[i];
        pad_rows_by(H, W, left, iy0, rows, stride, dst,
                    [&](std::int64_t iy, std::int64_t k, float *d) {
                        halves_to_floats(p + iy * pitch, static_cast<std::size_t>(k), d);
                    });
        return;
    }
    detail::pad_rows(plane(n, c), H, W, pitch, left, iy0, rows, stride, dst);
}

InputPlanes InputPlanes::window(const Window &w) const {
    InputPlanes v = *this;
    const std::int64_t at = w.y0 * pitch + w.x0;
    for (std::size_t i = 0; i < v.first_.size(); ++i) {
        if (resize_[i] >= 0) continue;  // its window starts at (oy_, ox_)
        if (v.halves_[i])
            v.halves_[i] += at;
        else
            v.first_[i] += at;
    }
    v.oy_ += w.y0;
    v.ox_ += w.x0;
    v.H = w.y1 - w.y0;
    v.W = w.x1 - w.x0;
    if (v.H != H || v.W != W) v.whole_ = nullptr;
    return v;
}

OutputPlanes::OutputPlanes(Tensor &t)
    : OutputPlanes(t, {0, t.rank() == 4 ? t.shape[2] : 0, 0, t.rank() == 4 ? t.shape[3] : 0}) {}

OutputPlanes::OutputPlanes(Tensor &t, const Window &w) {
    if (t.rank() != 4)
        throw Error("conv2d: output " + shape_text(t.shape) + " is not [N, C, H, W]");
    N = t.shape[0];
    C = t.shape[1];
    pitch = t.shape[3];
    plane = t.shape[2] * pitch;
    image = C * plane;
    H = w.y1 - w.y0;
    W = w.x1 - w.x0;
    if (t.f16)
        y.f16 = t.halves() + w.y0 * pitch + w.x0;
    else
        y.f32 = t.data.data() + w.y0 * pitch + w.x0;
}

// BW and VL for the 16-bit stores of the output rows.
bool direct_conv_supported() {
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl");
    }();
    return supported;
}

void conv2d_direct(const InputPlanes &x, const Tensor &w, const Tensor *bias, ops::Pad pad,
                   ops::Activation act, const OutputPlanes &y) {
    const std::int64_t N = x.N, C = x.C, W = x.W;
    const std::int64_t O = w.shape[0], kH = w.shape[2], kW = w.shape[3];
    const std::int64_t Ho = y.H, Wo = y.W;
    const std::int64_t blocks = (O + kOut - 1) / kOut;
    const std::int64_t taps = C * kH * kW;
    // Weights as [block][C][kH][kW][kOut], zero past the last channel, so one
    // kernel step reads its kOut weights side by side.
    std::vector<float> wp(static_cast<std::size_t>(blocks * taps * kOut), 0.0f);
    for (std::int64_t o = 0; o < O; ++o)
        for (std::int64_t t = 0; t < taps; ++t)
            wp[static_cast<std::size_t>(((o / kOut) * taps + t) * kOut + o % kOut)] =
                w.data[static_cast<std::size_t>(o * taps + t)];
    std::vector<float> bp(static_cast<std::size_t>(blocks * kOut), 0.0f);
    if (bias) std::copy(bias->data.begin(), bias->data.end(), bp.begin());
    const bool relu = act == ops::Activation::Relu;

    // Bands of output rows; the padded input rows of a band are one line per
    // channel, with slack past the end for the last vectors' loads.
    const std::int64_t stride = W + pad.left + pad.right;  // = Wo + kW - 1
    const std::int64_t band =
        std::clamp<std::int64_t>(kBandFloats / (C * stride) - (kH - 1), 1, Ho);
    const std::int64_t bands = (Ho + band - 1) / band;
    const std::int64_t slack = kLanes + kW;  // the last vector reads kW - 1 past its end
    tbb::parallel_for(
        tbb::blocked_range<std::int64_t>(0, N * bands, 1),
        [&](const tbb::blocked_range<std::int64_t> &range) {
            thread_local std::vector<float> in;
            for (std::int64_t t = range.begin(); t < range.end(); ++t) {
                const std::int64_t n = t / bands, r0 = (t % bands) * band;
                const std::int64_t r1 = std::min(Ho, r0 + band);
                const std::int64_t rows = r1 - r0 + kH - 1;
                const std::int64_t plane = rows * stride + slack;
                const std::int64_t positions = (r1 - r0) * stride;
                if (in.size() < static_cast<std::size_t>(C * plane))
                    in.resize(static_cast<std::size_t>(C * plane));
                fill_band(x, n, pad.left, r0 - pad.top, rows, stride, plane, in.data());
                for (std::int64_t b = 0; b < blocks; ++b) {
                    const float *wb = wp.data() + b * taps * kOut;
                    const BandOutput out{
                        y.at(n, b * kOut) + r0 * y.pitch,
                        y.plane,
                        Wo,
                        y.pitch,
                        r1 - r0,
                        static_cast<int>(std::min<std::int64_t>(kOut, O - b * kOut)),
                        bp.data() + b * kOut,
                        relu};
                    std::int64_t p = 0;
                    for (; p + 2 * kLanes <= positions; p += 2 * kLanes)
                        conv_block<2>(in.data(), C, plane, stride, static_cast<int>(kH),
                                      static_cast<int>(kW), wb, p, out);
                    for (; p < positions; p += kLanes)
                        conv_block<1>(in.data(), C, plane, stride, static_cast<int>(kH),
                                      static_cast<int>(kW), wb, p, out);
                }
            }
        });
}

}  // namespace graph::detail
