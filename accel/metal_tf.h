// The device side of the temporal denoiser: the compute device and queue, the
// temporal-filter kernels, scratch buffers per frame size, the flow-plane
// pools, and the two frame rings that the core reads frames into and keeps
// denoised frames in. One shared instance serves the process; the bodies of
// the metal_tf_* bridge entries use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "accel/kernels/kernel_params.h"
#include "core/denoise/temporal_filter.h"
#include "platform/compute.h"

using u16 = std::uint16_t;

class MetalTemporalFilter {
  public:
    // The process-wide instance, made on first use; null when the device or
    // the required kernels are missing (decided once).
    static MetalTemporalFilter *shared();
    // A new instance, or null when the device, its queue or a required kernel
    // is missing.
    static std::unique_ptr<MetalTemporalFilter> init();

    void ensureBuffers(std::int32_t width, std::int32_t height);
    void ensureRing(std::int32_t slotCount, std::int32_t width, std::int32_t height);
    u16 *frameSlotContents(std::int32_t slot) const;
    u16 *denoisedSlotContents(std::int32_t slot) const;
    // Commits and waits up to timeoutSeconds; true when the work completed
    // without error. A command that timed out is cancelled and waited for
    // before this returns, so it never overlaps the next use of the scratch
    // buffers.
    bool commitAndWait(const compute::CommandBufferPtr &cb, const char *label,
                       double timeoutSeconds);

    void filterFrameRing(u16 *out, const std::uint32_t *slot_of, const std::uint32_t *use_denoised,
                         float **flow_x, float **flow_y, std::int32_t count, std::int32_t centre,
                         std::int32_t width, std::int32_t height,
                         const TemporalFilterParams &params);
    void filterFrame(u16 *out, u16 **frames, float **flow_x, float **flow_y, std::int32_t count,
                     std::int32_t centre, std::int32_t width, std::int32_t height,
                     const TemporalFilterParams &params);
    void filterFrameRingVSTBilateral(u16 *out, const std::uint32_t *slot_of,
                                     const std::uint32_t *use_denoised, float **flow_x,
                                     float **flow_y, std::int32_t count, std::int32_t centre,
                                     std::int32_t width, std::int32_t height,
                                     const TemporalFilterParams &params);

    const std::string &deviceName() const { return device_->name(); }
    std::size_t ringLength() const { return frameRing.size(); }
    bool hasVstPipelines() const { return vstPipeline != nullptr; }

    // The most neighbours one pass filters.
    static constexpr int kFlowPoolMax = 14;

  private:
    MetalTemporalFilter() = default;

    // Records the merge pass of the centre and its neighbours, its result
    // into `dest` (the output buffer when null); false when no command buffer
    // could be made.
    bool encodeNlm(const compute::BufferPtr &centre, const std::vector<compute::BufferPtr> &nbs,
                   const std::vector<int> &ks, float **flow_x, float **flow_y, std::int32_t width,
                   std::int32_t height, const TemporalFilterParams &params, const char *label,
                   compute::CommandBufferPtr *cb, const compute::BufferPtr &dest = nullptr);
    // Runs the merge pass and gives its result to `out`, or the centre
    // unfiltered when it fails.
    void runNlm(u16 *out, const compute::BufferPtr &centre,
                const std::vector<compute::BufferPtr> &nbs, const std::vector<int> &ks,
                float **flow_x, float **flow_y, std::int32_t width, std::int32_t height,
                const TemporalFilterParams &params, const char *label, bool may_write_out);
    // Checks the window, makes the buffers for its size and gives the centre's
    // ring slot; null when the arguments or the slot are unusable.
    compute::BufferPtr ringCentre(const u16 *out, const std::uint32_t *slot_of,
                                  const std::uint32_t *use_denoised, std::int32_t count,
                                  std::int32_t centre, std::int32_t width, std::int32_t height);
    // The ring neighbours that take part (window order, both flow planes, a
    // slot inside the ring), at most the pool size; their slots into *nbs.
    std::vector<int> ringNeighbours(const std::uint32_t *slot_of, const std::uint32_t *use_denoised,
                                    float **flow_x, float **flow_y, std::int32_t count,
                                    std::int32_t centre, std::size_t bytes,
                                    std::vector<compute::BufferPtr> *nbs) const;
    // The lazily made buffers; false when they cannot be had.
    bool ensureCenterBuffer(std::size_t bytes);
    bool ensureVstBuffers(std::size_t samples);
    const compute::BufferPtr *ringSlot(const std::uint32_t *slot_of,
                                       const std::uint32_t *use_denoised, int k) const;

    compute::Device *device_ = nullptr;
    std::unique_ptr<compute::CommandQueue> queue;
    const compute::Kernel *filterPipeline = nullptr;
    const compute::Kernel *checkPipeline = nullptr;  // the merge's residual check, when present
    const compute::Kernel *vstPipeline = nullptr;
    // The centre copy is made only for windows outside the ring, the VST
    // scratch only for the VST pass: a run that uses neither never holds them.
    compute::BufferPtr centerBuf, valSumBuf, wSumBuf, outputBuf;
    compute::BufferPtr zPreestimateBuf, precisionBuf;
    std::size_t centerBytes = 0, vstBytes = 0;  // what the lazy buffers were sized for
    std::vector<compute::BufferPtr> frameRing, denoisedRing;
    std::int32_t ringSlotCount = 0;
    std::int32_t currentWidth = 0;
    std::int32_t currentHeight = 0;
};

// The merge kernel's parameter block, with the noise model the params give
// (estimated from `centre` when they give none).
TemporalKernelParams make_temporal_kernel_params(std::int32_t width, std::int32_t height,
                                                 const TemporalFilterParams &params,
                                                 const u16 *centre, std::uint32_t count);

// Bodies of the metal_tf_* bridge entries (installed by accel_install_bridge).
bool metal_tf_available_body();
void metal_tf_ensure_ring_body(std::int32_t slot_count, std::int32_t width, std::int32_t height);
u16 *metal_tf_ring_frame_body(std::int32_t slot);
u16 *metal_tf_ring_denoised_body(std::int32_t slot);
void metal_tf_filter_ring_body(u16 *out, const std::uint32_t *slot_of,
                               const std::uint32_t *use_denoised, float **flow_x, float **flow_y,
                               std::int32_t count, std::int32_t centre, std::int32_t width,
                               std::int32_t height, const TemporalFilterParams *params);
void metal_tf_filter_ring_vst_bilateral_body(u16 *out, const std::uint32_t *slot_of,
                                             const std::uint32_t *use_denoised, float **flow_x,
                                             float **flow_y, std::int32_t count,
                                             std::int32_t centre, std::int32_t width,
                                             std::int32_t height,
                                             const TemporalFilterParams *params);
void metal_tf_filter_frame_body(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                std::int32_t count, std::int32_t centre, std::int32_t width,
                                std::int32_t height, const TemporalFilterParams *params);

// The name shown as the GPU's name; empty without the shared instance.
std::string metal_tf_device_name();

// Tests only: forget the shared instance, so the next use decides anew (under
// the compute device's test switches).
void metal_tf_test_reset_shared();
