// bayer_extract_downsample: grid cnnW x cnnH; 0 frame (u16), 1 planes (f32,
//   plane-major), 2 frame size, 3 plane size. Writes the four CFA planes only.
// noise_subtract_blend_interleave: grid width x height; 0 noise planes, 1 frame
//   in, 2 frame out, 3 frame size, 4 plane size, 5 blend (f32).
// noise_subtract_blend_masked: as above, 6 mask (cnnW x cnnH f32, 0..1),
//   7 protection (f32, 0..1): the subtraction at a quad is weighted by
//   1 - protection x mask, so a mask of 1 with full protection keeps the frame.
//
// Non-finite values never reach a u16: a noise value, blend or weight that is
// not finite leaves the sample as it came in; a mask value that is not a
// number counts as 0 (unprotected), like one below 0.
#include "accel/kernels/postfilter_kernels.h"

#include <cmath>
#include <cstdint>

#include "accel/kernels/kernel_params.h"

namespace {

using u16 = std::uint16_t;
constexpr float kScale = 65535.0f;

void bayer_extract_downsample(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    const u16 *in = a.at<const u16>(0);
    float *out = a.at<float>(1);
    const std::size_t w = a.at<const PostfilterSizePair>(2)->width;
    const PostfilterSizePair ps = *a.at<const PostfilterSizePair>(3);
    const std::size_t plane = std::size_t{ps.width} * ps.height;
    for (std::uint32_t y = y0; y < y1; ++y) {
        const u16 *r0 = in + 2 * std::size_t{y} * w, *r1 = r0 + w;
        float *p0 = out + std::size_t{y} * ps.width;
        for (std::size_t x = 0; x < ps.width; ++x) {
            p0[x] = r0[2 * x] / kScale;
            p0[plane + x] = r0[2 * x + 1] / kScale;
            p0[2 * plane + x] = r1[2 * x] / kScale;
            p0[3 * plane + x] = r1[2 * x + 1] / kScale;
        }
    }
}

// Without branches, so that the row loops below vectorise: a sample less the
// amount in 16-bit steps, rounded and kept in 0..65535.
inline u16 subtract(u16 sample, float amount) {
    const float v = static_cast<float>(sample) - amount * kScale;
    const float c = v > 0.0f ? (v < 65535.0f ? v + 0.5f : 65535.0f) : 0.0f;
    const u16 r = static_cast<u16>(static_cast<std::int32_t>(c));
    return std::isfinite(amount) ? r : sample;
}

inline float unit(float v) {
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}  // NaN -> 0

// One frame row's quads: samples 2x and 2x + 1 take noise n0[x] and n1[x].
// In place or apart: each sample is read only by the step that writes it.
template <bool Masked>
[[gnu::always_inline]] inline void blend_quads(const u16 *in, u16 *out, const float *n0,
                                               const float *n1, const float *mask,
                                               std::size_t quads, float blend, float prot) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC ivdep
#endif
    for (std::size_t x = 0; x < quads; ++x) {
        const float b = Masked ? blend * (1.0f - prot * unit(mask[x])) : blend;
        out[2 * x] = subtract(in[2 * x], b * n0[x]);
        out[2 * x + 1] = subtract(in[2 * x + 1], b * n1[x]);
    }
}

template <bool Masked>
[[gnu::target("avx512f,avx512bw")]] void blend_quads_avx512(const u16 *in, u16 *out,
                                                            const float *n0, const float *n1,
                                                            const float *mask, std::size_t quads,
                                                            float blend, float prot) {
    blend_quads<Masked>(in, out, n0, n1, mask, quads, blend, prot);
}

template <bool Masked>
void blend_quads_any(const u16 *in, u16 *out, const float *n0, const float *n1, const float *mask,
                     std::size_t quads, float blend, float prot) {
    static const bool avx512 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    }();
    if (avx512)
        blend_quads_avx512<Masked>(in, out, n0, n1, mask, quads, blend, prot);
    else
        blend_quads<Masked>(in, out, n0, n1, mask, quads, blend, prot);
}

void blend_rows(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1, bool masked) {
    const float *noise = a.at<const float>(0);
    const u16 *in = a.at<const u16>(1);
    u16 *out = a.at<u16>(2);
    const PostfilterSizePair fs = *a.at<const PostfilterSizePair>(3);
    const PostfilterSizePair ps = *a.at<const PostfilterSizePair>(4);
    const float blend = *a.at<const float>(5);
    const float *mask = masked ? a.at<const float>(6) : nullptr;
    const float prot = masked ? unit(*a.at<const float>(7)) : 0.0f;
    const std::size_t plane = std::size_t{ps.width} * ps.height;
    const std::uint32_t qw = 2 * ps.width;
    for (std::uint32_t y = y0; y < y1; ++y) {
        const std::size_t row = std::size_t{y} * fs.width;
        if (y >= 2 * ps.height) {
            for (std::uint32_t x = 0; x < fs.width; ++x) out[row + x] = in[row + x];
            continue;
        }
        const std::size_t q = std::size_t{y / 2} * ps.width;
        const float *n0 = noise + (2 * (y & 1)) * plane + q;
        const float *n1 = n0 + plane;
        if (mask)
            blend_quads_any<true>(in + row, out + row, n0, n1, mask + q, ps.width, blend, prot);
        else
            blend_quads_any<false>(in + row, out + row, n0, n1, nullptr, ps.width, blend, prot);
        for (std::uint32_t x = qw; x < fs.width; ++x) out[row + x] = in[row + x];
    }
}

void noise_subtract_blend_interleave(const compute::KernelArgs &a, std::uint32_t y0,
                                     std::uint32_t y1) {
    blend_rows(a, y0, y1, false);
}

void noise_subtract_blend_masked(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    blend_rows(a, y0, y1, true);
}

}  // namespace

void register_postfilter_kernels(compute::Library &lib) {
    lib.add("bayer_extract_downsample", bayer_extract_downsample, true);
    lib.add("noise_subtract_blend_interleave", noise_subtract_blend_interleave, true);
    lib.add("noise_subtract_blend_masked", noise_subtract_blend_masked, true);
}
