#include "accel/accel_bridge.h"

#include "accel/metal_tf.h"
#include "accel/ml/ml_denoiser.h"
#include "accel/ml/postfilter_denoiser.h"
#include "accel/prores444_bridge.h"
#include "core/denoise/bridge.h"

void accel_install_bridge() {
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
    // The ProRes 4444 movie writer of RGB runs.
    b.prores444_open = accel_prores444_open;
    b.prores444_write_frame = accel_prores444_write_frame;
    b.prores444_close = accel_prores444_close;
    bridge_install(b);
}
