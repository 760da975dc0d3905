// What a run and the preview repair in every frame before filtering: a dark
// frame (a given dark clip's average, or hot pixels estimated from the clip
// itself) and the hot-pixel list of a profile for the clip's ISO.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/denoise/dark_frame.h"
#include "core/denoise/denoise.h"
#include "core/denoise/hotpixel_profile.h"

struct SensorDefects {
    struct FreeSamples {
        void operator()(u16 *p) const { std::free(p); }
    };
    struct FreeHot {
        void operator()(HotPixelList *p) const { hotpixel_profile_free(p); }
    };
    std::unique_ptr<u16[], FreeSamples> dark_clip;  // the given dark clip's average
    // Or the hot pixels the clip's own estimate found.
    std::vector<EstimatedHot> estimated_hot;
    std::unique_ptr<HotPixelList, FreeHot> hot;

    // The frame to subtract, null when there is none.
    const u16 *dark() const { return dark_clip.get(); }
    // Subtracts the dark frame (or repairs the estimated hot pixels) and
    // repairs the profile's hot pixels in place.
    void repair(u16 *frame, std::int32_t width, std::int32_t height) const;
};

// Frames [from, to) of the clip that the caller reads itself: the clip's own
// hot-pixel estimate leaves them to it rather than decode them a second time.
struct CallerFrames {
    std::int64_t from = 0, to = 0;
    DarkFrameEstimate estimate;
    bool estimating = false;
};

// The defects cfg asks for on a width x height clip at input_path. A defect
// that cannot be loaded is left out; with tell, the run says why. With
// `caller`, an estimate from the clip itself is left unfinished: the caller
// hands its frames to caller->estimate (those it wants) and then calls
// finish_sensor_defects.
SensorDefects load_sensor_defects(const DenoiseCConfig &cfg, const std::string &input_path,
                                  std::int32_t width, std::int32_t height, bool tell,
                                  CallerFrames *caller = nullptr);
void finish_sensor_defects(SensorDefects &d, CallerFrames &caller, bool tell);
