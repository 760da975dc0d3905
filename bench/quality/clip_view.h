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
    // The noise model's sigma of a clean sample at a level (16-bit units):
    // the truth the run's estimate is held against.
    std::function<float(float)> sigma_at;
    bool moving = true;  // false: a still camera on a still scene
    bool stars = false;  // a star field: its stars' peaks are measured
    int frames() const { return static_cast<int>(clean->size()); }
};

struct Figures {
    double psnr_in = 0, psnr_out = NAN;
    double edge_ratio = NAN;  // mean squared error near moving edges, out / in
};

// PSNR of out against the clean frames (mean over frames), and the moving-edge
// error ratio; psnr_out NaN when out is not one frame per clip frame.
Figures measure(const ClipView &clip, const Frames &out);

// The brightness bands of a clip: deciles of its clean samples' levels.
constexpr int kBands = 10;
// Bayer channels as the harness reports them: red, green (both), blue.
constexpr int kChannels = 3;

// Per band and channel: the mean clean level, and the true RMS of the noise
// (noisy less clean) over the clip.
struct NoiseBands {
    double level[kChannels][kBands] = {};
    double rms[kChannels][kBands] = {};
};
NoiseBands noise_truth(const ClipView &clip);

// The gain (dB: the noisy clip's mean squared error over the output's) in
// every brightness band, the bands being the deciles of all clean samples.
struct BandGains {
    double db[kBands] = {};
};
BandGains band_gains(const ClipView &clip, const Frames &out);

// Frame-to-frame change: RMS of the difference of consecutive frames, for
// the clean, noisy and output clips, and the share of the noisy clip's extra
// change (the part of its change the clean clip does not make, in squares)
// that the output removes. Sample by sample, a residual that moves with the
// picture counts as change once the camera moves by a sample or more, so on
// a moving clip `removed` comes out near 1 - 1 / (the gain as a power ratio),
// however steady the residual. `along` is the same share along the true
// motion where the clip knows it (NaN elsewhere): each frame's error (less
// the clean frame) against the previous frame's at the point the motion
// carried there, interpolated between the four nearest cells of its colour.
// The interpolation smooths white noise, the noisy clip's and the output's
// alike; it keeps less of a fine steady residual, so `along` errs low.
struct Flicker {
    double clean = 0, noisy = 0, out = 0, removed = NAN, along = NAN;
};
Flicker flicker(const ClipView &clip, const Frames &out);

// A star field: the mean of the output's peak heights over the clean ones
// (each above the sky around it) of its brightest point sources, and the
// gain on its sky (the samples below the median level).
struct StarFigures {
    int stars = 0;
    double peak_kept = NAN, sky_gain = NAN;
};
StarFigures star_figures(const ClipView &clip, const Frames &out);

// Mean end-point error of the run's own flow (motion_pair_flow at the noise
// level the run estimates) against the true flow, in half-resolution pixels,
// over the valid vectors: from the middle frame to every other frame of a
// 15-frame window (*window), and to its two neighbours (*adjacent). False when
// the clip has no true flow.
bool flow_error(const ClipView &clip, double *window, double *adjacent);

}  // namespace quality
