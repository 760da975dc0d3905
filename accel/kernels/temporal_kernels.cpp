// The temporal-filter kernels. Each computes, for its rows, exactly what the
// CPU filters compute (core/denoise/temporal_merge.h for the non-local-means
// filter, core/denoise/temporal_pixel.h for the VST one), so a device pass
// equals the CPU filter sample for sample.
#include "accel/kernels/temporal_kernels.h"

#include <vector>

#include "accel/kernels/kernel_params.h"
#include "core/denoise/temporal_merge.h"
#include "core/denoise/temporal_pixel.h"
#include "core/denoise/vector_clones.h"

namespace {

using tfpix::u16;

// The non-local-means merge of the frame's cell rows [y0, y1): bindings 0
// the centre, 1 the output, 2 TemporalKernelParams, 3 the neighbour table.
void temporal_filter_kernel(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    const auto &kp = *a.at<const TemporalKernelParams>(2);
    const auto *table = a.at<const TemporalNeighbourEntry>(3);
    tmerge::MergeParams p;
    p.width = static_cast<std::int32_t>(kp.width);
    p.height = static_cast<std::int32_t>(kp.height);
    p.noise = NoiseModel{kp.noiseOffset, kp.noiseGain};
    p.strength = kp.strength;
    tmerge::Neighbour nbs[kTemporalNeighboursMax];
    const std::uint32_t n = std::min<std::uint32_t>(kp.count, kTemporalNeighboursMax);
    for (std::uint32_t k = 0; k < n; ++k) nbs[k] = {table[k].frame, table[k].flowX, table[k].flowY};
    // Each band thread keeps its working rows for its next band.
    thread_local tmerge::MergeScratch scratch;
    tmerge::merge_rows(p, a.at<const u16>(0), nbs, static_cast<std::int32_t>(n), a.at<u16>(1),
                       static_cast<std::int32_t>(y0), static_cast<std::int32_t>(y1), scratch);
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
    lib.add("temporal_filter_kernel", temporal_filter_kernel, true);
    lib.add("vst_bilateral_collect", vst_bilateral_collect, true);
    lib.add("vst_bilateral_preestimate", vst_bilateral_preestimate, true);
    lib.add("vst_bilateral_fuse", vst_bilateral_fuse, true);
    lib.add("vst_bilateral_finalize", vst_bilateral_finalize, true);
}
