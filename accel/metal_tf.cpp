/*
 * Runs the temporal denoising of one centre frame against its motion-aligned neighbours on the
 * compute device. Frames reach it either through two rings of device buffers, raw and denoised,
 * which the host fills by slot, or as plain caller pointers. A filter call checks its window,
 * sizes the scratch buffers, picks usable neighbours, encodes a command buffer, then blocks until
 * the device has stopped. When a pass cannot run or fails, the centre frame is copied to the
 * output instead. One process-wide instance owns the rings and scratch, so the filtering entry
 * points at the end take the core's run lock first.
 */
#include "accel/metal_tf.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "accel/kernels/kernel_library.h"
#include "accel/kernels/kernel_params.h"
#include "core/denoise/run_lock.h"
#include "core/denoise/temporal_filter.h"
#include "core/denoise/temporal_merge.h"
#include "core/formats/io/log_sink.h"

namespace {

// The longest a pass may run before it is cancelled and its centre frame passed on unfiltered.
constexpr double kWaitSeconds = 30.0;

// Both factors are widened before multiplying, so the product is not formed in 32 bits. A 4000 x
// 3000 frame gives 24,000,000 bytes.
std::size_t frame_bytes(std::int32_t w, std::int32_t h) {
    return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * sizeof(u16);
}

// A cell is a 2x2 quad of samples, and halving rounds down: a 5 x 5 frame has 2 x 2 cells, its
// last row and column lying outside them.
std::size_t cells(std::int32_t w, std::int32_t h) {
    return static_cast<std::size_t>(w / 2) * static_cast<std::size_t>(h / 2);
}

// A centre that passes on unfiltered was averaged with nothing.
void no_support(const TemporalFilterParams &params, std::int32_t w, std::int32_t h) {
    // The support plane is optional and holds one float per cell, not per sample.
    if (params.support) std::fill_n(params.support, cells(w, h), 0.0f);
}

// Treats both ranges as half-open, so blocks that merely touch do not count: 50 bytes at 100 and a
// block starting at 150 give 150 < 150, which is false.
bool overlaps(const void *a, std::size_t a_bytes, const void *b, std::size_t b_bytes) {
    const auto pa = reinterpret_cast<std::uintptr_t>(a), pb = reinterpret_cast<std::uintptr_t>(b);
    return pa < pb + b_bytes && pb < pa + a_bytes;
}

// A function-local static is constructed on first use, so the lock is ready even for a caller that
// runs during static initialisation.
std::mutex &shared_mutex() {
    static std::mutex m;
    return m;
}
// Kept apart from the pointer because null is also a settled answer: it means that creating the
// filter was tried and gave nothing. Both variables are guarded by shared_mutex().
bool g_decided = false;
MetalTemporalFilter *g_shared = nullptr;

}  // namespace

// Gives null when there is no device, no queue or no merge kernel. The check and VST kernels may
// be absent: encodeNlm then merges in a single pass, and the VST filter passes the centre through.
std::unique_ptr<MetalTemporalFilter> MetalTemporalFilter::init() {
    compute::Device *dev = compute::default_device();
    if (!dev) return nullptr;
    std::unique_ptr<MetalTemporalFilter> f(new MetalTemporalFilter());
    f->device_ = dev;
    f->queue = dev->new_command_queue();
    if (!f->queue) return nullptr;
    const compute::Library &lib = accel_kernel_library();
    f->filterPipeline = lib.function("temporal_filter_kernel");
    if (!f->filterPipeline) return nullptr;
    f->checkPipeline = lib.function("temporal_check_kernel");
    f->vstPipeline = lib.function("vst_bilateral");
    return f;
}

// The first call decides for the whole process. A failed init is remembered as null and not tried
// again, so later callers get the same answer cheaply.
MetalTemporalFilter *MetalTemporalFilter::shared() {
    std::lock_guard<std::mutex> lock(shared_mutex());
    if (!g_decided) {
        // Never torn down: it lives, with its queue thread, until the process ends.
        g_shared = init().release();
        g_decided = true;
    }
    return g_shared;
}

// Deletes the instance and forgets the decision, so the next shared() call runs init again.
// Pointers obtained from shared() earlier, and ring slots reached through them, must not be used
// afterwards.
void metal_tf_test_reset_shared() {
    std::lock_guard<std::mutex> lock(shared_mutex());
    delete g_shared;
    g_shared = nullptr;
    g_decided = false;
}

// Sizes the scratch that every filter call needs. The centre copy and the two extra VST planes are
// only dropped here; ensureCenterBuffer and ensureVstBuffers make them again when a path asks for
// them.
void MetalTemporalFilter::ensureBuffers(std::int32_t width, std::int32_t height) {
    if (currentWidth == width && currentHeight == height) return;
    // Recorded first: a failed allocation is not retried for the same size.
    currentWidth = width;
    currentHeight = height;
    const std::size_t n = static_cast<std::size_t>(std::max(width, 0)) *
                          static_cast<std::size_t>(std::max(height, 0));
    // The buffers of another size go first, so old and new never add up.
    centerBuf.reset();
    zPreestimateBuf.reset();
    precisionBuf.reset();
    valSumBuf.reset();
    wSumBuf.reset();
    outputBuf.reset();
    // With the recorded sizes at zero, neither on-demand allocator can mistake a dropped buffer
    // for one that still fits.
    centerBytes = vstBytes = 0;
    // Both sum planes hold one float per sample, which also gives the merge kernel enough room for
    // its unchecked results. A 4000 x 3000 frame takes 48,000,000 bytes for each, and 24,000,000
    // for the output.
    valSumBuf = device_->new_buffer(n * 4);
    wSumBuf = device_->new_buffer(n * 4);
    outputBuf = device_->new_buffer(n * 2);
    // A failure is only logged here. The filter calls test these pointers themselves before they
    // bind them, and fall back to the centre frame or to a single-pass merge.
    if (!valSumBuf || !wSumBuf || !outputBuf)
        CG_LOG_ERROR("GPU OOM: failed to allocate core buffers (%zuB frame + %zuB float)", n * 2,
                     n * 4);
}

// Returns whether a centre buffer of exactly this size is there. After a failure the size is
// recorded as zero, so the next call tries again.
bool MetalTemporalFilter::ensureCenterBuffer(std::size_t bytes) {
    if (centerBuf && centerBytes == bytes) return true;
    centerBuf = device_->new_buffer(bytes);
    centerBytes = centerBuf ? bytes : 0;
    return centerBuf != nullptr;
}

// Takes a count of samples, not bytes. The two planes are valid only as a pair: if either
// allocation fails, vstBytes becomes zero and the next call makes both again.
bool MetalTemporalFilter::ensureVstBuffers(std::size_t n) {
    if (zPreestimateBuf && precisionBuf && vstBytes == n * 4) return true;
    zPreestimateBuf = device_->new_buffer(n * 4);
    precisionBuf = device_->new_buffer(n * 4);
    vstBytes = zPreestimateBuf && precisionBuf ? n * 4 : 0;
    return vstBytes != 0;
}

// Makes both rings hold slotCount frames of the given size. When count and frame size are
// unchanged the slots stay as they are, with their contents and addresses; otherwise both rings
// are rebuilt, and the host must fetch its slot pointers and fill the frames again.
void MetalTemporalFilter::ensureRing(std::int32_t slotCount, std::int32_t width,
                                     std::int32_t height) {
    ensureBuffers(width, height);
    const std::size_t bytes = frame_bytes(std::max(width, 0), std::max(height, 0));
    if (!frameRing.empty() && ringSlotCount == slotCount && frameRing[0]->length() == bytes) return;
    // Both rings are emptied before anything is allocated, so the old frames do not take up memory
    // beside the new ones.
    frameRing.clear();
    denoisedRing.clear();
    ringSlotCount = slotCount;
    for (std::int32_t i = 0; i < slotCount; ++i)
        if (compute::BufferPtr b = device_->new_buffer(bytes)) frameRing.push_back(std::move(b));
    for (std::int32_t i = 0; i < slotCount; ++i)
        if (compute::BufferPtr b = device_->new_buffer(bytes)) denoisedRing.push_back(std::move(b));
    // A ring that came out short is reported but kept; a lookup past its end yields null, which
    // the filter calls treat as a frame that is not there.
    if (static_cast<std::int32_t>(frameRing.size()) < slotCount ||
        static_cast<std::int32_t>(denoisedRing.size()) < slotCount)
        CG_LOG_ERROR("GPU OOM: ring buffer alloc failed (need %d × %zu bytes)", slotCount, bytes);
}

// Host address of a raw frame's slot, for the caller to write samples into. It is null for a
// negative slot or one past the ring, and belongs to the ring, so it must not be freed.
u16 *MetalTemporalFilter::frameSlotContents(std::int32_t slot) const {
    if (slot < 0 || static_cast<std::size_t>(slot) >= frameRing.size()) return nullptr;
    return static_cast<u16 *>(frameRing[static_cast<std::size_t>(slot)]->contents());
}

u16 *MetalTemporalFilter::denoisedSlotContents(std::int32_t slot) const {
    if (slot < 0 || static_cast<std::size_t>(slot) >= denoisedRing.size()) return nullptr;
    return static_cast<u16 *>(denoisedRing[static_cast<std::size_t>(slot)]->contents());
}

// Submits the command buffer and blocks until the device no longer works on it, whatever the
// outcome. The callers rely on this, since the pass reads rings, flow planes and caller frames
// where they lie. Returns true only for a pass that completed without error.
bool MetalTemporalFilter::commitAndWait(const compute::CommandBufferPtr &cb, const char *label,
                                        double timeoutSeconds) {
    // The flag is shared with the handler, and the label copied for it, so the handler depends on
    // nothing in this stack frame.
    auto ok = std::make_shared<bool>(true);
    const std::string name = label;
    cb->add_completed_handler([ok, name](compute::CommandBuffer &done) {
        if (done.status() == compute::Status::Error) {
            *ok = false;
            const std::string err = done.error();
            CG_LOG_ERROR("GPU ERROR [%s]: %s", name.c_str(), err.empty() ? "unknown" : err.c_str());
        }
    });
    cb->commit();
    // The steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds));
    if (!cb->wait_until(deadline)) {
        CG_LOG_ERROR("GPU TIMEOUT [%s]: did not complete in %ds", label,
                     static_cast<int>(timeoutSeconds));
        // The late command would still write the shared scratch buffers: stop
        // it and let it finish before anyone uses them again.
        cb->cancel();
        cb->wait_until_completed();
        return false;
    }
    // Both must agree: no error was reported to the handler, and the buffer ended as completed
    // rather than in some other state.
    return *ok && cb->status() == compute::Status::Completed;
}

// Looks up the buffer for window position k, choosing the ring by its use_denoised entry; a null
// use_denoised means raw frames throughout. The result points into the ring's vector, so it holds
// only until ensureRing rebuilds it.
const compute::BufferPtr *MetalTemporalFilter::ringSlot(const std::uint32_t *slot_of,
                                                        const std::uint32_t *use_denoised,
                                                        int k) const {
    const auto &ring = (use_denoised && use_denoised[k]) ? denoisedRing : frameRing;
    const std::uint32_t slot = slot_of[k];
    if (slot >= ring.size()) return nullptr;
    return &ring[slot];
}

namespace {

// The neighbour table of a pass: the ring frames (or the caller's) and the
// flow planes are read where they lie, as the pass blocks until its work has
// stopped. Returns the entries filled.
std::uint32_t fill_neighbour_table(const std::vector<compute::BufferPtr> &nbs,
                                   const std::vector<int> &ks, float **flow_x, float **flow_y,
                                   TemporalNeighbourEntry (&table)[kTemporalNeighboursMax]) {
    // The table has a fixed 14 entries, so further neighbours are dropped. nbs and ks run in
    // parallel: with ks = {0, 1, 3, 4}, entry 2 pairs nbs[2] with the flow planes at window index
    // 3.
    const std::size_t n = std::min<std::size_t>(nbs.size(), kTemporalNeighboursMax);
    for (std::size_t j = 0; j < n; ++j)
        table[j] = {static_cast<const u16 *>(nbs[j]->contents()), flow_x[ks[j]], flow_y[ks[j]]};
    return static_cast<std::uint32_t>(n);
}

}  // namespace

// Records the non-local-means pass without submitting it. Returns false, leaving *out_cb
// untouched, only when the queue gives no command buffer. A null dest sends the result to
// outputBuf, from which the caller must copy it.
bool MetalTemporalFilter::encodeNlm(const compute::BufferPtr &centre,
                                    const std::vector<compute::BufferPtr> &nbs,
                                    const std::vector<int> &ks, float **flow_x, float **flow_y,
                                    std::int32_t width, std::int32_t height,
                                    const TemporalFilterParams &params, const char *label,
                                    compute::CommandBufferPtr *out_cb,
                                    const compute::BufferPtr &dest) {
    TemporalNeighbourEntry table[kTemporalNeighboursMax] = {};
    const std::uint32_t n = fill_neighbour_table(nbs, ks, flow_x, flow_y, table);
    // The noise model is worked out on the host from the centre's samples, so the centre must
    // already be filled when the pass is encoded.
    const TemporalKernelParams kp = make_temporal_kernel_params(
        width, height, params, static_cast<const u16 *>(centre->contents()), n);
    compute::CommandBufferPtr cb = queue->make_command_buffer();
    if (!cb) {
        CG_LOG_ERROR("compute device: no command buffer (%s)", label);
        return false;
    }
    if (cb->begin_compute_encoder()) {
        cb->set_kernel(filterPipeline);
        cb->set_buffer(0, centre);
        cb->set_buffer(1, dest ? dest : outputBuf);
        cb->set_bytes(2, &kp, sizeof kp);
        cb->set_bytes(3, table, sizeof table);
        if (params.support)
            cb->set_buffer(4, device_->wrap(params.support, cells(width, height) * sizeof(float)));
        // Merged into the VST pass's sums (idle during this pass) and then
        // checked, the rows around each band's edge are merged once; without
        // them each band merges those rows itself.
        const std::size_t n = cells(width, height);
        // The merge needs four floats and one 64-bit integer per cell. At 4000 x 3000 that is
        // 3,000,000 cells, so 48,000,000 bytes, exactly what valSumBuf has, and 24,000,000, half
        // of wSumBuf. Binding both planes is what makes the merge kernel leave its rows unchecked,
        // so they are bound only if the check can follow.
        const bool two_passes = checkPipeline && valSumBuf && wSumBuf &&
                                valSumBuf->length() >= n * 4 * sizeof(float) &&
                                wSumBuf->length() >= n * sizeof(std::int64_t);
        if (two_passes) {
            cb->set_buffer(5, valSumBuf);
            cb->set_buffer(6, wSumBuf);
        }
        // One thread per cell: the kernels write the cell's four samples.
        cb->dispatch(static_cast<std::uint32_t>(width / 2), static_cast<std::uint32_t>(height / 2));
        // The check uses the bindings already set. It has to be a dispatch of its own because it
        // reads merged rows around its band, which other bands produce.
        if (two_passes) {
            cb->set_kernel(checkPipeline);
            cb->dispatch(static_cast<std::uint32_t>(width / 2),
                         static_cast<std::uint32_t>(height / 2));
        }
        cb->end_encoder();
    }
    *out_cb = std::move(cb);
    return true;
}

// Combines the frame size, strength and neighbour count with the noise model, where variance =
// offset + gain * sample. The count must be that of the filled table entries, since the kernel
// reads that many.
TemporalKernelParams make_temporal_kernel_params(std::int32_t width, std::int32_t height,
                                                 const TemporalFilterParams &params,
                                                 const u16 *centre, std::uint32_t count) {
    const NoiseModel m = temporal_filter_noise(params, centre, width, height);
    return TemporalKernelParams{static_cast<std::uint32_t>(width),
                                static_cast<std::uint32_t>(height),
                                m.offset,
                                m.gain,
                                params.strength,
                                count};
}

namespace {

// The neighbours that take part, in window order, at most `pool` of them.
std::vector<int> pick_neighbours(std::int32_t count, std::int32_t centre, float **flow_x,
                                 float **flow_y, std::size_t pool,
                                 const std::function<bool(int)> &present) {
    // Position k counts only if it is not the centre, has both flow planes and passes present().
    // That test comes last because the callers' versions also append the frame's buffer to a list;
    // run earlier, it would put that list out of step with ks.
    std::vector<int> ks;
    if (!flow_x || !flow_y) return ks;
    for (int k = 0; k < count && ks.size() < pool; ++k)
        if (k != centre && flow_x[k] && flow_y[k] && present(k)) ks.push_back(k);
    return ks;
}

bool window_args_ok(const void *out, std::int32_t count, std::int32_t centre, std::int32_t width,
                    std::int32_t height) {
    // The centre must lie inside the window: with count 5, positions 0 to 4 are accepted. An empty
    // window or a frame without area is refused.
    return out && count > 0 && centre >= 0 && centre < count && width > 0 && height > 0;
}

}  // namespace

// Returns the window indices that take part and appends their buffers to *nbs in the same order,
// so nbs must come in empty. A slot that is missing or too short for the frame is skipped, not
// treated as an error.
std::vector<int> MetalTemporalFilter::ringNeighbours(const std::uint32_t *slot_of,
                                                     const std::uint32_t *use_denoised,
                                                     float **flow_x, float **flow_y,
                                                     std::int32_t count, std::int32_t centre,
                                                     std::size_t bytes,
                                                     std::vector<compute::BufferPtr> *nbs) const {
    return pick_neighbours(count, centre, flow_x, flow_y, kFlowPoolMax, [&](int k) {
        const compute::BufferPtr *s = ringSlot(slot_of, use_denoised, k);
        if (!s || (*s)->length() < bytes) return false;
        nbs->push_back(*s);
        return true;
    });
}

// Common start of the ring filters: checks the arguments, sizes the scratch and finds the centre's
// buffer. Null means there is nothing to filter, and the callers then leave the output untouched.
compute::BufferPtr MetalTemporalFilter::ringCentre(const u16 *out, const std::uint32_t *slot_of,
                                                   const std::uint32_t *use_denoised,
                                                   std::int32_t count, std::int32_t centre,
                                                   std::int32_t width, std::int32_t height) {
    if (!window_args_ok(out, count, centre, width, height) || !slot_of) return nullptr;
    ensureBuffers(width, height);
    const compute::BufferPtr *cslot = ringSlot(slot_of, use_denoised, centre);
    if (!cslot || (*cslot)->length() < frame_bytes(width, height)) return nullptr;
    return *cslot;
}

// Runs an encoded merge to its end and delivers the result in out. If encoding or the pass fails,
// out gets the centre frame and the support plane is zeroed, so partial device output does not
// remain.
void MetalTemporalFilter::runNlm(u16 *out, const compute::BufferPtr &C,
                                 const std::vector<compute::BufferPtr> &nbs,
                                 const std::vector<int> &ks, float **flow_x, float **flow_y,
                                 std::int32_t width, std::int32_t height,
                                 const TemporalFilterParams &params, const char *label,
                                 bool may_write_out) {
    const std::size_t bytes = frame_bytes(width, height);
    const u16 *c = static_cast<const u16 *>(C->contents());
    // The result is written where the caller wants it, unless that memory is
    // also one the pass reads: one copy of the frame fewer.
    bool in_place = may_write_out && !overlaps(out, bytes, c, bytes);
    // The neighbours are tested over their full buffer length. One overlap is enough to send the
    // result through outputBuf, as writing into a frame that other bands still read would change
    // their input.
    for (const compute::BufferPtr &nb : nbs)
        in_place = in_place && !overlaps(out, bytes, nb->contents(), nb->length());
    // Should the wrap yield no buffer, dest is null just as in the copying case, and the result
    // still arrives by way of outputBuf.
    const compute::BufferPtr dest = in_place ? device_->wrap(out, bytes) : nullptr;
    compute::CommandBufferPtr cb;
    if (!encodeNlm(C, nbs, ks, flow_x, flow_y, width, height, params, label, &cb, dest)) {
        std::memcpy(out, c, bytes);
        no_support(params, width, height);
        return;
    }
    if (!commitAndWait(cb, label, kWaitSeconds)) {
        std::memcpy(out, c, bytes);  // the centre passes on unfiltered
        no_support(params, width, height);
        return;
    }
    if (!dest) std::memcpy(out, outputBuf->contents(), bytes);
    // The dispatch covers whole cells only, so an odd last row or column is not written by the
    // kernels; the centre frame supplies those samples.
    tmerge::copy_outside_cells(out, c, width, height);
}

// Filters a centre held in the ring. The slot tables and flow arrays are indexed by window
// position, and slot_of maps each position to its place in the ring.
void MetalTemporalFilter::filterFrameRing(u16 *out, const std::uint32_t *slot_of,
                                          const std::uint32_t *use_denoised, float **flow_x,
                                          float **flow_y, std::int32_t count, std::int32_t centre,
                                          std::int32_t width, std::int32_t height,
                                          const TemporalFilterParams &params) {
    const std::size_t bytes = frame_bytes(width, height);
    const compute::BufferPtr C =
        ringCentre(out, slot_of, use_denoised, count, centre, width, height);
    // No centre frame in the ring: nothing that could stand in for the result.
    if (!C) return;
    // Checked before any neighbours are gathered: runNlm may need outputBuf whenever it cannot
    // write straight into out.
    if (!outputBuf) {
        std::memcpy(out, C->contents(), bytes);  // the centre passes on unfiltered
        no_support(params, width, height);
        return;
    }
    std::vector<compute::BufferPtr> nbs;
    const std::vector<int> ks =
        ringNeighbours(slot_of, use_denoised, flow_x, flow_y, count, centre, bytes, &nbs);
    runNlm(out, C, nbs, ks, flow_x, flow_y, width, height, params, "filterFrameRing", true);
}

// The same merge for frames in the caller's own memory. Null neighbour frames are skipped, but
// without a centre frame the call returns and leaves out as it was.
void MetalTemporalFilter::filterFrame(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                      std::int32_t count, std::int32_t centre, std::int32_t width,
                                      std::int32_t height, const TemporalFilterParams &params) {
    if (!window_args_ok(out, count, centre, width, height) || !frames || !frames[centre]) return;
    ensureBuffers(width, height);
    const std::size_t bytes = frame_bytes(width, height);
    const u16 *c = frames[centre];
    if (!ensureCenterBuffer(bytes) || !outputBuf) {
        std::memcpy(out, c, bytes);
        no_support(params, width, height);
        return;
    }
    // With the centre copied and the result staged in outputBuf, out is not written until the pass
    // has stopped. Even if out is the centre's own memory, the samples outside the cells can still
    // be taken from the copy.
    std::memcpy(centerBuf->contents(), c, bytes);
    // The caller's frames are bound where they lie: the call blocks until the
    // work has finished (or was cancelled and has stopped).
    std::vector<compute::BufferPtr> nbs;
    const std::vector<int> ks =
        pick_neighbours(count, centre, flow_x, flow_y, kFlowPoolMax, [&](int k) {
            // A frame joins the list only once its wrap has succeeded, so a refused wrap costs one
            // neighbour and not the whole pass.
            if (!frames[k]) return false;
            compute::BufferPtr b = device_->wrap(frames[k], bytes);
            if (!b) return false;
            nbs.push_back(std::move(b));
            return true;
        });
    runNlm(out, centerBuf, nbs, ks, flow_x, flow_y, width, height, params, "filterFrame", false);
}

// Runs the variance-stabilised filter on a ring centre. It differs from the merge path in needing
// all the scratch planes, with no reduced mode, and in delivering its result through outputBuf
// each time.
void MetalTemporalFilter::filterFrameRingVSTBilateral(u16 *out, const std::uint32_t *slot_of,
                                                      const std::uint32_t *use_denoised,
                                                      float **flow_x, float **flow_y,
                                                      std::int32_t count, std::int32_t centre,
                                                      std::int32_t width, std::int32_t height,
                                                      const TemporalFilterParams &params) {
    const std::size_t bytes = frame_bytes(width, height);
    const compute::BufferPtr C =
        ringCentre(out, slot_of, use_denoised, count, centre, width, height);
    // No centre frame in the ring: nothing that could stand in for the result.
    if (!C) return;
    const u16 *c = static_cast<const u16 *>(C->contents());
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // The VST planes are asked for last, so they are not allocated when the kernel or a core
    // buffer is missing already.
    if (!hasVstPipelines() || !valSumBuf || !wSumBuf || !outputBuf || !ensureVstBuffers(n)) {
        std::memcpy(out, c, bytes);  // the centre passes on unfiltered
        return;
    }
    std::vector<compute::BufferPtr> nbs;
    const std::vector<int> ks =
        ringNeighbours(slot_of, use_denoised, flow_x, flow_y, count, centre, bytes, &nbs);
    TemporalNeighbourEntry table[kTemporalNeighboursMax] = {};
    const std::uint32_t n_table = fill_neighbour_table(nbs, ks, flow_x, flow_y, table);
    const NoiseModel m = temporal_filter_noise(params, c, width, height);
    const VSTBilateralParams vp{static_cast<std::uint32_t>(width),
                                static_cast<std::uint32_t>(height),
                                m.offset,
                                m.gain,
                                params.strength,
                                n_table};
    compute::CommandBufferPtr cb = queue->make_command_buffer();
    if (!cb) {
        CG_LOG_ERROR("compute device: no command buffer (filterFrameRingVSTBilateral)");
        std::memcpy(out, c, bytes);
        return;
    }
    // One kernel runs the filter's four stages band by band.
    if (cb->begin_compute_encoder()) {
        // These binding numbers are the ones vst_bilateral reads. Its parameters sit at 5 and its
        // table at 6, unlike the merge kernel's 2 and 3, because four scratch planes come first.
        cb->set_kernel(vstPipeline);
        cb->set_buffer(0, C);
        cb->set_buffer(1, valSumBuf);
        cb->set_buffer(2, wSumBuf);
        cb->set_buffer(3, zPreestimateBuf);
        cb->set_buffer(4, precisionBuf);
        cb->set_bytes(5, &vp, sizeof vp);
        cb->set_bytes(6, table, sizeof table);
        cb->set_buffer(7, outputBuf);
        cb->dispatch(static_cast<std::uint32_t>(width / 2), static_cast<std::uint32_t>(height / 2));
        cb->end_encoder();
    }
    const bool ok = commitAndWait(cb, "filterFrameRingVSTBilateral", kWaitSeconds);
    // After a failed or timed-out pass outputBuf may be half written, so the whole centre frame is
    // taken instead; it already includes the samples outside the cells.
    std::memcpy(out, ok ? outputBuf->contents() : c, bytes);
    if (ok) tmerge::copy_outside_cells(out, c, width, height);
}

// Bridge bodies. Each holds the core's run lock: the instance's scratch
// buffers and rings are shared, so a preview and a run (or two runs) take
// their turns instead of writing them at once.

bool metal_tf_available_body() {
    // Takes no run lock, only the one inside shared(), so the question does not wait for a running
    // pass. The first call may create the instance.
    return MetalTemporalFilter::shared() != nullptr;
}

// A negative slot count is treated as zero, which empties both rings. The lock keeps a ring from
// being rebuilt while a pass reads it.
void metal_tf_ensure_ring_body(std::int32_t slot_count, std::int32_t width, std::int32_t height) {
    std::lock_guard<std::recursive_mutex> lock(core_run_lock());
    if (MetalTemporalFilter *f = MetalTemporalFilter::shared())
        f->ensureRing(std::max(slot_count, 0), width, height);
}

// The run lock covers the lookup only. The caller writes through the pointer after it is released,
// so no ring rebuild may come between the two.
u16 *metal_tf_ring_frame_body(std::int32_t slot) {
    std::lock_guard<std::recursive_mutex> lock(core_run_lock());
    MetalTemporalFilter *f = MetalTemporalFilter::shared();
    return f ? f->frameSlotContents(slot) : nullptr;
}

u16 *metal_tf_ring_denoised_body(std::int32_t slot) {
    std::lock_guard<std::recursive_mutex> lock(core_run_lock());
    MetalTemporalFilter *f = MetalTemporalFilter::shared();
    return f ? f->denoisedSlotContents(slot) : nullptr;
}

// Null params make this a no-op that leaves out untouched, unlike the single-frame entry, which
// falls back to defaults.
void metal_tf_filter_ring_body(u16 *out, const std::uint32_t *slot_of,
                               const std::uint32_t *use_denoised, float **flow_x, float **flow_y,
                               std::int32_t count, std::int32_t centre, std::int32_t width,
                               std::int32_t height, const TemporalFilterParams *params) {
    std::lock_guard<std::recursive_mutex> lock(core_run_lock());
    // Without the device there is no ring, so no frame to filter or pass on.
    if (MetalTemporalFilter *f = MetalTemporalFilter::shared(); f && params)
        f->filterFrameRing(out, slot_of, use_denoised, flow_x, flow_y, count, centre, width, height,
                           *params);
}

void metal_tf_filter_ring_vst_bilateral_body(u16 *out, const std::uint32_t *slot_of,
                                             const std::uint32_t *use_denoised, float **flow_x,
                                             float **flow_y, std::int32_t count,
                                             std::int32_t centre, std::int32_t width,
                                             std::int32_t height,
                                             const TemporalFilterParams *params) {
    // The lock is recursive, so a thread that already holds it for a whole run can call in here
    // without blocking itself.
    std::lock_guard<std::recursive_mutex> lock(core_run_lock());
    if (MetalTemporalFilter *f = MetalTemporalFilter::shared(); f && params)
        f->filterFrameRingVSTBilateral(out, slot_of, use_denoised, flow_x, flow_y, count, centre,
                                       width, height, *params);
}

// The one filter entry that works without a device: the frames are in host memory, so the CPU
// filter can take them with the same arguments.
void metal_tf_filter_frame_body(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                                std::int32_t count, std::int32_t centre, std::int32_t width,
                                std::int32_t height, const TemporalFilterParams *params) {
    std::lock_guard<std::recursive_mutex> lock(core_run_lock());
    // The defaults live on this stack frame, which is enough because both filters are called
    // before the function returns.
    TemporalFilterParams defaults{};
    temporal_filter_default_params(&defaults);
    if (!params) params = &defaults;
    if (MetalTemporalFilter *f = MetalTemporalFilter::shared()) {
        f->filterFrame(out, frames, flow_x, flow_y, count, centre, width, height, *params);
        return;
    }
    // Reached only when there is no shared instance. A device pass that fails is not repeated
    // here; filterFrame has already passed the centre on.
    temporal_filter(out, frames, flow_x, flow_y, count, centre, width, height, params);
}

// Gives an empty string when there is no device filter.
std::string metal_tf_device_name() {
    MetalTemporalFilter *f = MetalTemporalFilter::shared();
    return f ? f->deviceName() : std::string();
}
