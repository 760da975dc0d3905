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

// The VST filter's four stages, each over the frame's cell rows [y0, y1).
// Per-sample planes: the weighted sums (bindings 1, 2), the pre-estimate and
// its precision (3, 4).
tvst::VstParams vst_params(const VSTBilateralParams &b) {
    tvst::VstParams p;
    p.width = static_cast<std::int32_t>(b.width);
    p.height = static_cast<std::int32_t>(b.height);
    p.noise = NoiseModel{b.noiseOffset, b.noiseGain};
    p.strength = b.strength;
    return p;
}

struct VstBindings {
    tvst::VstParams p;
    tvst::VstPlanes planes;
    tmerge::Neighbour nbs[kTemporalNeighboursMax];
    std::int32_t count = 0;
};

VstBindings vst_bindings(const compute::KernelArgs &a, int params, int table) {
    VstBindings v;
    v.p = vst_params(*a.at<const VSTBilateralParams>(params));
    v.planes = {a.at<float>(1), a.at<float>(2), a.at<float>(3), a.at<float>(4)};
    if (table >= 0) {
        const auto &b = *a.at<const VSTBilateralParams>(params);
        const auto *t = a.at<const TemporalNeighbourEntry>(table);
        v.count =
            static_cast<std::int32_t>(std::min<std::uint32_t>(b.count, kTemporalNeighboursMax));
        for (std::int32_t k = 0; k < v.count; ++k) v.nbs[k] = {t[k].frame, t[k].flowX, t[k].flowY};
    }
    return v;
}

void vst_bilateral_collect(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    const VstBindings v = vst_bindings(a, 5, 6);
    thread_local tvst::VstScratch scratch;
    tvst::collect_rows(v.p, a.at<const u16>(0), v.nbs, v.count, v.planes,
                       static_cast<std::int32_t>(y0), static_cast<std::int32_t>(y1), scratch);
}

void vst_bilateral_preestimate(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    const VstBindings v = vst_bindings(a, 5, -1);
    tvst::preestimate_rows(v.p, a.at<const u16>(0), v.planes, static_cast<std::int32_t>(y0),
                           static_cast<std::int32_t>(y1));
}

void vst_bilateral_fuse(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    const VstBindings v = vst_bindings(a, 5, 6);
    thread_local tvst::VstScratch scratch;
    tvst::fuse_rows(v.p, a.at<const u16>(0), v.nbs, v.count, v.planes,
                    static_cast<std::int32_t>(y0), static_cast<std::int32_t>(y1), scratch);
}

// Binding 7: the output.
void vst_bilateral_finalize(const compute::KernelArgs &a, std::uint32_t y0, std::uint32_t y1) {
    const VstBindings v = vst_bindings(a, 5, -1);
    tvst::finalize_rows(v.p, a.at<const u16>(0), v.planes, a.at<u16>(7),
                        static_cast<std::int32_t>(y0), static_cast<std::int32_t>(y1));
}

}  // namespace

void register_temporal_kernels(compute::Library &lib) {
    lib.add("temporal_filter_kernel", temporal_filter_kernel, true);
    lib.add("vst_bilateral_collect", vst_bilateral_collect, true);
    lib.add("vst_bilateral_preestimate", vst_bilateral_preestimate, true);
    lib.add("vst_bilateral_fuse", vst_bilateral_fuse, true);
    lib.add("vst_bilateral_finalize", vst_bilateral_finalize, true);
}
