// What the quality harness measures a method on: a clip's clean and noisy
// RGGB frames, where it knows them its moving edges and its true flow, and the
// figures it reports (PSNR, the error near moving edges against the noisy
// input's, flow end-point error).
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quality {

using Frames = std::vector<std::vector<std::uint16_t>>;

struct ClipView {
    std::string name;   // "aloe-still/high", "pan/low"
    std::string scene;  // the clip without its level: what --clips selects
    std::string level;
    int w = 0, h = 0;
    const Frames *clean = nullptr;
    const Frames *noisy = nullptr;
    // The moving-edge mask of a frame (width x height), or null when the clip
    // has none.
    std::function<const std::vector<std::uint8_t> *(int)> edges;
    // True flow at half resolution from frame `centre` to `other`, with its
    // valid mask; false when the clip's motion is unknown.
    std::function<bool(int, int, std::vector<float> *, std::vector<float> *,
                       std::vector<std::uint8_t> *)>
        flow;
    // The noise model's sigma at a quarter of the range above black: where
    // the peers' grids start.
    float sigma_mid = 0;
    int frames() const { return static_cast<int>(clean->size()); }
};

struct Figures {
    double psnr_in = 0, psnr_out = NAN;
    double edge_ratio = NAN;  // mean squared error near moving edges, out / in
};

// PSNR of out against the clean frames (mean over frames), and the moving-edge
// error ratio; psnr_out NaN when out is not one frame per clip frame.
Figures measure(const ClipView &clip, const Frames &out);

// Mean end-point error of the run's own flow (motion_pair_flow at the noise
// level the run estimates) against the true flow, in half-resolution pixels,
// over the valid vectors: from the middle frame to every other frame of a
// 15-frame window (*window), and to its two neighbours (*adjacent). False when
// the clip has no true flow.
bool flow_error(const ClipView &clip, double *window, double *adjacent);

}  // namespace quality
