// The temporal-filter kernels. Each computes, for its rows, exactly what the
// CPU filters compute (core/denoise/temporal_merge.h for the non-local-means
// filter, core/denoise/temporal_vst.h for the VST one), so a device pass
// equals the CPU filter sample for sample.
#include "accel/kernels/temporal_kernels.h"

#include <vector>

#include "accel/kernels/kernel_params.h"
#include "core/denoise/temporal_merge.h"
#include "core/denoise/temporal_vst.h"
#include "core/denoise/vector_clones.h"

namespace {

using u16 = std::uint16_t;

// Each band thread keeps its working rows for its next band, the check's
// bands sharing them with the merge's (which have all finished by then).
tmerge::MergeScratch &merge_scratch() {
    thread_local tmerge::MergeScratch scratch;
    return scratch;
}

// The merge's parameters from its parameter block (binding 2).
tmerge::MergeParams merge_params(const compute::KernelArgs &a) {
    const auto &kp = *a.at<const TemporalKernelParams>(2);
    tmerge::MergeParams p;
    p.width = static_cast<std::int32_t>(kp.width);
    p.height = static_cast<std::int32_t>(kp.height);
    p.noise = NoiseModel{kp.noiseOffset, kp.noiseGain};
    p.strength = kp.strength;
    return p;
}

// The merge's planes (bindings 5 and 6), both null when not bound.
tmerge::MergePlanes merge_planes(const compute::KernelArgs &a) {
    return {a.at<float>(5), a.at<std::int64_t>(6)};
}

// The non-local-means merge of the frame's cell rows [y0, y1): bindings 0
// the centre, 1 the output, 2 TemporalKernelParams, 3 the neighbour table,
// 4 (optional) the neighbours' support per cell, 5 and 6 (optional, both or
// neither) the planes of the merged samples and residual energies: when bound, the
// rows go there unchecked, for temporal_check_kernel to finish.
void temporal_filter_kernel(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    const auto &kp = *a.at<const TemporalKernelParams>(2);
    const auto *table = a.at<const TemporalNeighbourEntry>(3);
    const tmerge::MergeParams p = merge_params(a);
    tmerge::Neighbour nbs[kTemporalNeighboursMax];
    const std::uint32_t n = std::min<std::uint32_t>(kp.count, kTemporalNeighboursMax);
    for (std::uint32_t k = 0; k < n; ++k) nbs[k] = {table[k].frame, table[k].flowX, table[k].flowY};
    tmerge::MergeScratch &scratch = merge_scratch();
    const tmerge::MergePlanes planes = merge_planes(a);
    if (planes.samples && planes.energy)
        tmerge::merge_rows_unchecked(p, a.at<const u16>(0), nbs, static_cast<std::int32_t>(n),
                                     planes, static_cast<std::int32_t>(y0),
                                     static_cast<std::int32_t>(y1), scratch, a.at<float>(4));
    else
        tmerge::merge_rows(p, a.at<const u16>(0), nbs, static_cast<std::int32_t>(n), a.at<u16>(1),
                           static_cast<std::int32_t>(y0), static_cast<std::int32_t>(y1), scratch,
                           a.at<float>(4));
}

// The residual check of the merged rows [y0, y1) into the output, once every
// row of the planes is merged: the bindings of temporal_filter_kernel.
void temporal_check_kernel(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    tmerge::check_rows(merge_params(a), a.at<const u16>(0), merge_planes(a), a.at<u16>(1),
                       static_cast<std::int32_t>(y0), static_cast<std::int32_t>(y1),
                       merge_scratch());
}

// The VST filter's four stages over the frame's cell rows [y0, y1): bindings
// 0 the centre, then per-sample planes: the weighted sums (1, 2), the
// pre-estimate and its precision (3, 4); 5 VSTBilateralParams, 6 the
// neighbour table, 7 the output.
void vst_bilateral(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    const auto &b = *a.at<const VSTBilateralParams>(5);
    tvst::VstParams p;
    p.width = static_cast<std::int32_t>(b.width);
    p.height = static_cast<std::int32_t>(b.height);
    p.noise = NoiseModel{b.noiseOffset, b.noiseGain};
    p.strength = b.strength;
    const tvst::VstPlanes planes{a.at<float>(1), a.at<float>(2), a.at<float>(3), a.at<float>(4)};
    const auto *t = a.at<const TemporalNeighbourEntry>(6);
    tmerge::Neighbour nbs[kTemporalNeighboursMax];
    const auto count =
        static_cast<std::int32_t>(std::min<std::uint32_t>(b.count, kTemporalNeighboursMax));
    for (std::int32_t k = 0; k < count; ++k) nbs[k] = {t[k].frame, t[k].flowX, t[k].flowY};
    // Each band thread keeps its working rows for its next band.
    thread_local tvst::VstScratch scratch;
    tvst::vst_rows(p, a.at<const u16>(0), nbs, count, planes, a.at<u16>(7),
                   static_cast<std::int32_t>(y0), static_cast<std::int32_t>(y1), scratch);
}

}  // namespace

void register_temporal_kernels(compute::Library &lib) {
    // A band of the merge aligns the neighbours five cell rows beyond its own
    // rows on either side (the 3x3 cells around, and the rows that tell the
    // local noise): bands of at least 32 rows keep that within a third of the
    // work, and more would leave too few bands for every core. The check
    // reads merged rows around its band's, so it waits for every band.
    lib.add("temporal_filter_kernel", temporal_filter_kernel, true, 32);
    lib.add("temporal_check_kernel", temporal_check_kernel, false, 32);
    lib.add("vst_bilateral", vst_bilateral, true);
}
