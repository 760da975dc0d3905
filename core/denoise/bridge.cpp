#include "core/denoise/bridge.h"

#include <cstring>

namespace {

// Shared by the availability queries and by the consent query, so with no table installed consent
// is refused just as an accelerator is absent.
bool no() {
    return false;
}
void no_ring(std::int32_t, std::int32_t, std::int32_t) {}
// With no ring there is no slot memory, so every slot number gives null and a caller must check
// the pointer before writing a frame through it.
u16 *no_slot(std::int32_t) {
    return nullptr;
}
// Leaves out untouched: the frames are named only by ring slots, and the default ring has none to
// copy from. This differs from copy_centre_frame, which is handed the frames themselves.
void no_filter_ring(u16 *, const std::uint32_t *, const std::uint32_t *, float **, float **,
                    std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                    const TemporalFilterParams *) {}

// Without an accelerator the frame passes on unfiltered.
void copy_centre_frame(u16 *out, u16 **frames, float **, float **, std::int32_t count,
                       std::int32_t centre, std::int32_t width, std::int32_t height,
                       const TemporalFilterParams *) {
    // On a missing buffer or a centre outside the window, out keeps its old contents and the
    // caller is not told. With count 5, centre 2 copies frames[2], while centre 5 or -1 copies
    // nothing.
    if (!out || !frames || centre < 0 || centre >= count || !frames[centre]) return;
    // Each dimension is widened before multiplying, so the sample count is not computed in 32-bit
    // int. out must hold width * height samples and not overlap the source.
    std::memcpy(out, frames[centre], sizeof(u16) * std::size_t(width) * std::size_t(height));
}
void ml_copy_centre(u16 *out, u16 **frames, std::int32_t count, std::int32_t centre,
                    std::int32_t width, std::int32_t height, float) {
    // The flow fields and parameters may be null here because the copy never looks at them.
    copy_centre_frame(out, frames, nullptr, nullptr, count, centre, width, height, nullptr);
}
// The frame is filtered in place, so doing nothing passes it on unfiltered.
void no_mps(u16 *, std::int32_t, std::int32_t, float) {}
void no_protection(std::int32_t, std::int32_t, float) {}
void nothing() {}
// Unlike the in-place filter, this has a separate dst, which stays unwritten: src is not copied
// over. Ask postfilter_available() before relying on dst.
void no_postfilter(u16 *, const u16 *, std::int32_t, std::int32_t) {}
std::int32_t no_prores444_open(const char *, std::int32_t, std::int32_t, float) {
    return -1;
}
std::int32_t no_prores444_write(const u16 *) {
    return -1;
}
// Succeeds although open and write fail: no movie was started, so closing has nothing left to
// complete.
std::int32_t no_prores444_close() {
    return 0;
}
void drop_patch(const u16 *, const u16 *, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                std::int32_t, std::int32_t, std::int32_t, const char *, std::int32_t, float,
                float) {}

// A function-local static is built on first use, so an install or a call made during another
// file's static initialisation still finds a filled table.
PlatformBridge &table() {
    static PlatformBridge t = bridge_defaults();
    return t;
}

}  // namespace

PlatformBridge bridge_defaults() {
    // The fields have no initialisers and start indeterminate, so each must be assigned below. A
    // new field needs a default here, a CG_KEEP line in bridge_install() and a forwarding
    // function.
    PlatformBridge b;
    b.metal_tf_available = no;
    b.metal_tf_ensure_ring = no_ring;
    b.metal_tf_ring_frame = no_slot;
    b.metal_tf_ring_denoised = no_slot;
    b.metal_tf_filter_ring = no_filter_ring;
    b.metal_tf_filter_ring_vst_bilateral = no_filter_ring;
    b.metal_tf_filter_frame = copy_centre_frame;
    b.ml_denoise_available = no;
    b.ml_denoise_frames = ml_copy_centre;
    b.mps_postfilter_available = no;
    b.mps_postfilter_process = no_mps;
    b.mps_postfilter_set_subject_protection = no_protection;
    b.mps_postfilter_reset_smoothing = nothing;
    b.postfilter_available = no;
    b.postfilter_process = no_postfilter;
    b.prores444_open = no_prores444_open;
    b.prores444_write_frame = no_prores444_write;
    b.prores444_close = no_prores444_close;
    b.training_consent_enabled = no;
    b.training_submit_patch = drop_patch;
    return b;
}

// Refers to the live table, so a later install shows through it. Copy the value to restore the
// table afterwards.
const PlatformBridge &bridge_current() {
    return table();
}

// Replaces the table rather than merging into it: a null entry falls back to the default, not to
// what was installed before. Installing a table with only ml_denoise_frames and then one with only
// prores444_open leaves ml_denoise_frames as ml_copy_centre again. Passing an empty
// PlatformBridge{} therefore resets everything.
void bridge_install(const PlatformBridge &t) {
    // A table with a hole keeps the default there, so callers never meet a null pointer.
    PlatformBridge d = bridge_defaults();
    // Holes are filled in a local copy, so the caller's table stays unchanged and the live one
    // never holds a null, even when t is the live table itself.
    PlatformBridge n = t;
// Carries its own semicolon, so the uses below have none. A field left out of the list would keep
// its null and crash at its first call.
#define CG_KEEP(f) \
    if (!n.f) n.f = d.f;
    CG_KEEP(metal_tf_available)
    CG_KEEP(metal_tf_ensure_ring)
    CG_KEEP(metal_tf_ring_frame)
    CG_KEEP(metal_tf_ring_denoised)
    CG_KEEP(metal_tf_filter_ring)
    CG_KEEP(metal_tf_filter_ring_vst_bilateral)
    CG_KEEP(metal_tf_filter_frame)
    CG_KEEP(ml_denoise_available)
    CG_KEEP(ml_denoise_frames)
    CG_KEEP(mps_postfilter_available)
    CG_KEEP(mps_postfilter_process)
    CG_KEEP(mps_postfilter_set_subject_protection)
    CG_KEEP(mps_postfilter_reset_smoothing)
    CG_KEEP(postfilter_available)
    CG_KEEP(postfilter_process)
    CG_KEEP(prores444_open)
    CG_KEEP(prores444_write_frame)
    CG_KEEP(prores444_close)
    CG_KEEP(training_consent_enabled)
    CG_KEEP(training_submit_patch)
#undef CG_KEEP
    table() = n;
}

// The table is read anew at each call and without a lock, which is why installing has to be
// finished before a run starts.
bool metal_tf_available() {
    return table().metal_tf_available();
}
void metal_tf_ensure_ring(std::int32_t slot_count, std::int32_t width, std::int32_t height) {
    table().metal_tf_ensure_ring(slot_count, width, height);
}
u16 *metal_tf_ring_frame(std::int32_t slot) {
    return table().metal_tf_ring_frame(slot);
}
u16 *metal_tf_ring_denoised(std::int32_t slot) {
    return table().metal_tf_ring_denoised(slot);
}
void metal_tf_filter_ring(u16 *out, const std::uint32_t *slot_of, const std::uint32_t *use_denoised,
                          float **flow_x, float **flow_y, std::int32_t count, std::int32_t centre,
                          std::int32_t width, std::int32_t height,
                          const TemporalFilterParams *params) {
    table().metal_tf_filter_ring(out, slot_of, use_denoised, flow_x, flow_y, count, centre, width,
                                 height, params);
}
void metal_tf_filter_ring_vst_bilateral(u16 *out, const std::uint32_t *slot_of,
                                        const std::uint32_t *use_denoised, float **flow_x,
                                        float **flow_y, std::int32_t count, std::int32_t centre,
                                        std::int32_t width, std::int32_t height,
                                        const TemporalFilterParams *params) {
    table().metal_tf_filter_ring_vst_bilateral(out, slot_of, use_denoised, flow_x, flow_y, count,
                                               centre, width, height, params);
}
void metal_tf_filter_frame(u16 *out, u16 **frames, float **flow_x, float **flow_y,
                           std::int32_t count, std::int32_t centre, std::int32_t width,
                           std::int32_t height, const TemporalFilterParams *params) {
    table().metal_tf_filter_frame(out, frames, flow_x, flow_y, count, centre, width, height,
                                  params);
}
bool ml_denoise_available() {
    return table().ml_denoise_available();
}
void ml_denoise_frames(u16 *out, u16 **frames, std::int32_t count, std::int32_t centre,
                       std::int32_t width, std::int32_t height, float noise_sigma) {
    table().ml_denoise_frames(out, frames, count, centre, width, height, noise_sigma);
}
bool mps_postfilter_available() {
    return table().mps_postfilter_available();
}
void mps_postfilter_process(u16 *frame, std::int32_t width, std::int32_t height, float blend) {
    table().mps_postfilter_process(frame, width, height, blend);
}
void mps_postfilter_set_subject_protection(std::int32_t protect_subjects, std::int32_t invert_mask,
                                           float amount) {
    table().mps_postfilter_set_subject_protection(protect_subjects, invert_mask, amount);
}
void mps_postfilter_reset_smoothing() {
    table().mps_postfilter_reset_smoothing();
}
bool postfilter_available() {
    return table().postfilter_available();
}
void postfilter_process(u16 *dst, const u16 *src, std::int32_t width, std::int32_t height) {
    table().postfilter_process(dst, src, width, height);
}
// A negative result is the default's refusal, and prores444_write_frame() then answers the same
// way.
std::int32_t prores444_open(const char *path, std::int32_t width, std::int32_t height, float fps) {
    return table().prores444_open(path, width, height, fps);
}
std::int32_t prores444_write_frame(const u16 *rgb) {
    return table().prores444_write_frame(rgb);
}
std::int32_t prores444_close() {
    return table().prores444_close();
}
bool training_consent_enabled() {
    return table().training_consent_enabled();
}
void training_submit_patch(const u16 *noisy, const u16 *denoised, std::int32_t patch_width,
                           std::int32_t patch_height, std::int32_t frame_width,
                           std::int32_t frame_height, std::int32_t patch_x, std::int32_t patch_y,
                           std::int32_t frame_index, const char *camera_model, std::int32_t iso,
                           float noise_sigma, float flow_magnitude) {
    table().training_submit_patch(noisy, denoised, patch_width, patch_height, frame_width,
                                  frame_height, patch_x, patch_y, frame_index, camera_model, iso,
                                  noise_sigma, flow_magnitude);
}
