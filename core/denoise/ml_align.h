// The five frames the ML video network sees, each neighbour of the centre
// moved onto the centre by the run's optical flow. The network has no
// alignment of its own: fed raw neighbours it cannot follow a moving camera
// and learns to lean on the centre frame alone.
#pragma once

#include <cstdint>
#include <vector>

using u16 = std::uint16_t;

// Samples every colour plane of a Bayer frame (width x height, 2x2 cells) at
// its cell position moved by the flow (fx, fy: one vector per cell, in cells,
// (width/2) x (height/2)), Catmull-Rom across and down, the plane's edge
// repeated beyond it. A flow that is not a number or leaves the frame
// altogether moves nothing. Samples outside whole cells keep the frame's own.
void warp_bayer_by_flow(const u16 *frame, std::int32_t width, std::int32_t height, const float *fx,
                        const float *fy, u16 *out);

class MlWindowAligner {
  public:
    static constexpr int kFrames = 5;
    static constexpr int kCentre = 2;

    // For frames of width x height; throws std::bad_alloc.
    MlWindowAligner(std::int32_t width, std::int32_t height);

    // The window of kFrames around `centre` of frames[count], each frame
    // aligned to the centre (slots as ml_window_sources gives them) by the
    // flow between their flow guides (guides[count], make_flow_guide's, which
    // runs already hold); the centre's own slot is the frame itself. Valid
    // until the next call.
    u16 **align(u16 *const *frames, const u16 *const *guides, std::int32_t count,
                std::int32_t centre);

  private:
    std::int32_t width_, height_;
    std::vector<float> fx_[kFrames], fy_[kFrames];
    std::vector<u16> aligned_[kFrames];
    u16 *window_[kFrames] = {};
};

// The frame of each slot of the window around `centre` in a clip of `count`
// frames: in the middle of a clip centre - 2 .. centre + 2; at its ends the
// four nearest frames within it instead, so that no slot repeats a frame; a
// clip of fewer than five frames fills the slots left with the centre.
void ml_window_sources(std::int32_t count, std::int32_t centre,
                       std::int32_t sources[MlWindowAligner::kFrames]);
