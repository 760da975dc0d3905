/*
 * Collects a sensor's fixed flaws once and repairs them in each frame in place. The dark data
 * comes from a given clip or else from an estimate on the footage itself, and a hot-pixel profile
 * may add to either. When the caller reads the frames, the estimate stays open and estimated_hot
 * stays empty until finish_sensor_defects closes it, so repair has nothing from it before then.
 */
#include "core/denoise/sensor_defects.h"

#include <cstdio>

#include "core/denoise/dark_frame.h"
#include "core/formats/io/log_sink.h"
#include "platform/big_buffer.h"

void SensorDefects::repair(u16 *frame, std::int32_t width, std::int32_t height) const {
    if (const u16 *d = dark()) dark_frame_subtract(frame, d, width, height);
    estimated_hot_repair(frame, width, height, estimated_hot);
    if (hot) hotpixel_apply(hot.get(), frame, width, height);
}

namespace {

// The hot pixels of the estimated map kept, none when the estimate failed.
void keep_estimate(SensorDefects &d, const big_buffer::Vector<u16> &map, std::int32_t rc,
                   std::uint32_t hot_count, bool tell) {
    if (rc == 0 && hot_count == 0 && tell)
        CG_LOG_INFO("denoise_core: no hot pixels detected — skipping dark frame");
    if (rc == 0 && hot_count > 0) d.estimated_hot = estimated_hot_list(map.data(), map.size());
}

}  // namespace

SensorDefects load_sensor_defects(const DenoiseCConfig &cfg, const std::string &input_path,
                                  std::int32_t width, std::int32_t height, bool tell,
                                  CallerFrames *caller) {
    SensorDefects d;
    // A given dark clip takes precedence even when it fails to load: the estimate is not tried in
    // its place.
    if (cfg.dark_frame_path && cfg.dark_frame_path[0]) {
        d.dark_clip.reset(dark_frame_load(cfg.dark_frame_path, width, height));
        if (!d.dark_clip && tell)
            CG_LOG_WARNING("denoise_core: dark frame load failed — continuing without");
    } else if (cfg.auto_dark_frame && caller) {
        // A failed start leaves estimating false, and finish_sensor_defects then returns at once
        // with no hot pixels added.
        caller->estimating =
            caller->estimate.read(input_path.c_str(), caller->from, caller->to) == 0;
    } else if (cfg.auto_dark_frame) {
        std::uint32_t hot_count = 0;
        big_buffer::Vector<u16> map(std::size_t(width) * std::size_t(height));
        const int rc = dark_frame_auto_estimate(input_path.c_str(), map.data(), &hot_count);
        keep_estimate(d, map, rc, hot_count, tell);
    }
    // The ISO is awaited only where a profile needs it: a slow probe would
    // otherwise hold up the run's first frames for nothing.
    if (cfg.hotpixel_profile_path && cfg.hotpixel_profile_path[0]) {
        const std::int32_t iso =
            cfg.await_iso ? cfg.await_iso(cfg.await_iso_user) : cfg.detected_iso;
        // An ISO below 1 counts as unknown, and the profile is left out.
        if (iso >= 1) d.hot.reset(hotpixel_profile_load(cfg.hotpixel_profile_path, iso));
    }
    return d;
}

void finish_sensor_defects(SensorDefects &d, CallerFrames &caller, bool tell) {
    // The flag is cleared on the first pass, so a second call does nothing.
    if (!caller.estimating) return;
    caller.estimating = false;
    std::uint32_t hot_count = 0;
    big_buffer::Vector<u16> map(caller.estimate.samples());
    const int rc = caller.estimate.finish(map.data(), &hot_count);
    keep_estimate(d, map, rc, hot_count, tell);
}
