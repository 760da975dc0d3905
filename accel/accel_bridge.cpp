#include "accel/accel_bridge.h"

#include <memory>

#include "accel/metal_tf.h"
#include "accel/ml/ml_denoiser.h"
#include "accel/ml/postfilter_denoiser.h"
#include "accel/person_mask/person_mask_log.h"
#include "accel/person_mask/person_segmentor.h"
#include "accel/postfilter/mps_postfilter.h"
#include "accel/prores444_bridge.h"
#include "core/denoise/bridge.h"
#include "core/formats/io/log_sink.h"
#include "platform/messages.h"

namespace {

// Subject protection asks the person segmentor for each frame's mask; the
// segmentor (and its model) is made only once a run asks for protection.
void subject_protection_with_person_mask(std::int32_t protect_subjects, std::int32_t invert_mask,
                                         float amount) {
    if (protect_subjects)
        mps_postfilter_set_mask_provider(accel_person_mask_provider(&PersonSegmentor::shared()));
    mps_postfilter_set_subject_protection_body(protect_subjects, invert_mask, amount);
}

// The stand-ins' lines join the core's, wherever its sink sends them.
void platform_line_to_core_log(PlatformLevel level, const char *file, int line, const char *format,
                               va_list args) {
    const LogLevel to = level == PlatformLevel::Error     ? LogLevel::Error
                        : level == PlatformLevel::Warning ? LogLevel::Warning
                                                          : LogLevel::Info;
    vlog_line(to, file, line, format, args);
}

}  // namespace

PostfilterMaskProvider accel_person_mask_provider(PersonSegmentor *segmentor) {
    // The post-filter calls this one frame at a time under its own lock, as
    // the segmentor needs. Each run makes a new provider, so each run starts
    // with a whole search and its log says afresh what its masks held.
    segmentor->restart();
    auto log = std::make_shared<PersonMaskLog>(segmentor->backendName());
    return [segmentor, log](const u16 *frame, std::int64_t width, std::int64_t height) {
        const float *mask = segmentor->segment(frame, width, height);
        log->frame(mask, segmentor->maskCount());
        return mask;
    };
}

void accel_install_bridge() {
    platform_set_log(platform_line_to_core_log);
    PlatformBridge b = bridge_current();
    // The temporal filter on the compute device.
    b.metal_tf_available = metal_tf_available_body;
    b.metal_tf_ensure_ring = metal_tf_ensure_ring_body;
    b.metal_tf_ring_frame = metal_tf_ring_frame_body;
    b.metal_tf_ring_denoised = metal_tf_ring_denoised_body;
    b.metal_tf_filter_ring = metal_tf_filter_ring_body;
    b.metal_tf_filter_ring_vst_bilateral = metal_tf_filter_ring_vst_bilateral_body;
    b.metal_tf_filter_frame = metal_tf_filter_frame_body;
    // The learned video denoiser and the second CNN post-filter: each answers
    // unavailable while its model is not among the resources.
    b.ml_denoise_available = ml_denoise_available_body;
    b.ml_denoise_frames = ml_denoise_frames_body;
    b.postfilter_available = postfilter_available_body;
    b.postfilter_process = postfilter_process_body;
    // The convolutional post-filter (its weights among the resources).
    b.mps_postfilter_available = mps_postfilter_available_body;
    b.mps_postfilter_process = mps_postfilter_process_body;
    b.mps_postfilter_set_subject_protection = subject_protection_with_person_mask;
    b.mps_postfilter_reset_smoothing = mps_postfilter_reset_smoothing_body;
    // The ProRes 4444 movie writer of RGB runs.
    b.prores444_open = accel_prores444_open;
    b.prores444_write_frame = accel_prores444_write_frame;
    b.prores444_close = accel_prores444_close;
    bridge_install(b);
}
