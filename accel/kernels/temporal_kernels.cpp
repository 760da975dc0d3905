// The temporal-filter kernels. Each computes, for its rows, exactly what the
// CPU filters compute per pixel (core/denoise/temporal_pixel.h), so a device
// pass with no guide image, centre weight 1 and a noise level above 0 equals
// the CPU filter sample for sample.
//
// What the extra inputs of the NLM pass change:
// - The guide image (binding 11) takes the centre frame's place wherever the
//   neighbour is judged: the patch comparison, the brightness that sets the
//   patch limit and the range width, and the dark-centre test. The values
//   averaged are still the centre's (the host's starting sums) and the
//   neighbours'. A guide that is a first-pass result thus judges neighbours
//   against a cleaner picture of the centre; without one the host binds a
//   copy of the centre, which is the CPU filter.
// - The centre weight is the centre sample's starting weight in the sums
//   (the host sets it); the normalisation divides by whatever weight was
//   gathered and keeps the centre sample where none was (centre weight 0 and
//   no neighbour). The normalisation does not use h.
// - The weight tables (bindings 7 and 10) hold the Gaussian of the patch
//   distance for the plain range widths; the kernel computes the exponential
//   itself, because its range width also depends on the pixel's brightness
//   and an indexed table would round it away from the CPU filter.
#include "accel/kernels/temporal_kernels.h"

#include <vector>

#include "accel/kernels/kernel_params.h"
#include "core/denoise/temporal_pixel.h"
#include "core/denoise/vector_clones.h"

namespace {

using tfpix::u16;

CG_VECTOR_CLONES void temporal_filter_kernel(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    const auto &kp = *a.at<const TemporalKernelParams>(6);
    const tfpix::NlmParams p{static_cast<int>(kp.width),
                             static_cast<int>(kp.height),
                             kp.h,
                             kp.hChroma,
                             kp.distScale,
                             kp.motionScale,
                             a.at<const float>(8),
                             a.at<const float>(9)};
    const u16 *nb = a.at<const u16>(1);
    const float *fx = a.at<const float>(2), *fy = a.at<const float>(3);
    float *V = a.at<float>(4), *W = a.at<float>(5);
    const u16 *guide = a.at<const u16>(11);
    const std::size_t w = kp.width;
    // Per-cell scratch of one row; a band's rows reuse it, and the two rows
    // of a cell row its cells, which depend on the flow alone.
    thread_local tfpix::NlmRowScratch scratch;
    for (std::uint32_t y = y0; y < y1; ++y)
        tfpix::nlm_accumulate_row(p, guide, nb, fx, fy, static_cast<int>(y), V + y * w, W + y * w,
                                  scratch, y > y0 && (y & 1) != 0);
}

// The sums' start: the centre's samples times its weight, the weights at that
// weight.
void temporal_filter_start(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    const u16 *c = a.at<const u16>(0);
    float *V = a.at<float>(1), *W = a.at<float>(2);
    const std::uint32_t w = a.at<const std::uint32_t>(3)[0];
    const float cw = a.at<const float>(4)[0];
    for (std::size_t i = std::size_t{y0} * w, end = std::size_t{y1} * w; i < end; ++i) {
        V[i] = static_cast<float>(c[i]) * cw;
        W[i] = cw;
    }
}

void temporal_filter_normalize(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    const float *V = a.at<const float>(0), *W = a.at<const float>(1);
    u16 *out = a.at<u16>(2);
    const std::uint32_t w = a.at<const std::uint32_t>(3)[0];
    const u16 *c = a.at<const u16>(4);
    for (std::size_t i = std::size_t{y0} * w, end = std::size_t{y1} * w; i < end; ++i)
        out[i] = tfpix::nlm_normalize(V[i], W[i], c[i]);
}

tfpix::VstParams vst_params(const VSTBilateralParams &b) {
    return tfpix::VstParams{static_cast<int>(b.width),
                            static_cast<int>(b.height),
                            tfpix::vst_r(b.noiseSigma),
                            b.rangeH,
                            b.maxDiff,
                            b.flowFalloff,
                            b.minZ};
}

CG_VECTOR_CLONES void vst_bilateral_collect(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    const tfpix::VstParams p = vst_params(*a.at<const VSTBilateralParams>(7));
    const u16 *c = a.at<const u16>(0), *nb = a.at<const u16>(1);
    const float *fx = a.at<const float>(2), *fy = a.at<const float>(3);
    float *S = a.at<float>(4), *W = a.at<float>(5), *mf = a.at<float>(6);
    const std::size_t w = static_cast<std::size_t>(p.width);
    thread_local tfpix::VstRowScratch scratch;
    for (std::uint32_t y = y0; y < y1; ++y) {
        tfpix::vst_centre_row(p, c, static_cast<int>(y), scratch);
        tfpix::vst_collect_row(p, nb, fx, fy, static_cast<int>(y), S + y * w, W + y * w, mf + y * w,
                               scratch);
    }
}

// The first stabilised estimate (zc + S) / (W + 1), floored.
void vst_bilateral_preestimate(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    const tfpix::VstParams p = vst_params(*a.at<const VSTBilateralParams>(4));
    const u16 *c = a.at<const u16>(0);
    const float *S = a.at<const float>(1), *W = a.at<const float>(2);
    float *z = a.at<float>(3);
    const std::size_t w = static_cast<std::size_t>(p.width);
    for (std::size_t i = std::size_t{y0} * w, end = std::size_t{y1} * w; i < end; ++i)
        z[i] =
            std::max((tfpix::vst_z(static_cast<float>(c[i]), p.r) + S[i]) / (W[i] + 1.0f), p.min_z);
}

// Leaves the sums as collect made them. Accumulating each neighbour a second
// time, judged against the pre-estimate, would move the result away from the
// CPU filter that this pass must equal. The dispatches stay, so the pass keeps
// its four stages and a later refinement has its place.
void vst_bilateral_fuse(const compute::KernelArgs &, std::uint32_t, std::uint32_t) {}

void vst_bilateral_finalize(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    const tfpix::VstParams p = vst_params(*a.at<const VSTBilateralParams>(5));
    const u16 *c = a.at<const u16>(0);
    const float *S = a.at<const float>(1), *W = a.at<const float>(2), *mf = a.at<const float>(3);
    u16 *out = a.at<u16>(4);
    const std::size_t w = static_cast<std::size_t>(p.width);
    for (std::size_t i = std::size_t{y0} * w, end = std::size_t{y1} * w; i < end; ++i)
        out[i] = tfpix::vst_finish(p, c[i], S[i], W[i], mf[i]);
}

}  // namespace

void register_temporal_kernels(compute::Library &lib) {
    lib.add("temporal_filter_start", temporal_filter_start, true);
    lib.add("temporal_filter_kernel", temporal_filter_kernel, true);
    lib.add("temporal_filter_normalize", temporal_filter_normalize, true);
    lib.add("vst_bilateral_collect", vst_bilateral_collect, true);
    lib.add("vst_bilateral_preestimate", vst_bilateral_preestimate, true);
    lib.add("vst_bilateral_fuse", vst_bilateral_fuse, true);
    lib.add("vst_bilateral_finalize", vst_bilateral_finalize, true);
}
