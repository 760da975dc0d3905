// The noise of a Bayer frame as a function of its signal: photon noise grows
// with the light a photosite caught, read noise does not, so the variance of a
// sample is close to a straight line in the sample's value (16-bit units, black
// level included). The temporal filter measures every difference against it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// The colours of a 2x2 cell, by position: top left, top right, bottom left,
// bottom right (R, G1, G2, B of the RGGB mosaic the readers hand over).
inline constexpr int kNoiseChannels = 4;

// One colour's variance as a line in the sample's value.
struct NoiseLine {
    float offset = 0.0f;
    float gain = 0.0f;
};

struct NoiseModel {
    float offset = 0.0f;  // variance at a sample value of 0
    float gain = 0.0f;    // variance added per unit of sample value
    // Each colour's own line (the sensor's colours differ in gain before
    // white balance); all empty when only the line above, the colours'
    // mean, is known, which then stands for each.
    std::array<NoiseLine, kNoiseChannels> channel{};
};

// The smallest variance the model gives: a clean frame still holds the
// rounding of its 16-bit samples, and a difference is never judged against 0.
inline constexpr float kNoiseVarianceFloor = 1.0f;

inline float noise_variance(const NoiseModel &m, float value) {
    return std::max(m.offset + m.gain * value, kNoiseVarianceFloor);
}

// The line of one colour of the cell (0..3): its own, or the colours' mean
// when it has none.
inline NoiseLine noise_channel(const NoiseModel &m, int ch) {
    const NoiseLine &c = m.channel[static_cast<std::size_t>(ch & 3)];
    if (c.offset == 0.0f && c.gain == 0.0f) return {m.offset, m.gain};
    return c;
}

inline float noise_variance(const NoiseModel &m, float value, int ch) {
    const NoiseLine c = noise_channel(m, ch);
    return std::max(c.offset + c.gain * value, kNoiseVarianceFloor);
}

// True when the model says nothing (both terms 0): callers then make one.
inline bool noise_model_empty(const NoiseModel &m) {
    return m.offset == 0.0f && m.gain == 0.0f;
}

// Fits the model to one Bayer frame: the variance of a high-pass residual
// that cancels flat and sloping light, in small blocks of each colour plane,
// taken at its lower envelope per brightness (so that texture is not taken
// for noise) and fitted by a line. A frame too small or too uniform to
// measure gives the model of its flattest blocks, or an empty model.
NoiseModel estimate_noise_model(const std::uint16_t *frame, std::int32_t width,
                                std::int32_t height);

// A block of samples whose residuals hold noise, and (where the block holds
// detail) some of the picture: its mean sample value and mean squared
// residual, in units of the samples' variance for pure noise.
struct NoiseBlock {
    float level;
    float residual;
    int channel = 0;  // the colour of the cell it belongs to (0..3)
};
// The model through the lower envelope of the blocks' residuals by
// brightness: per brightness group the quantile that the flattest blocks
// give, divided by `quantile_share` (what that quantile is, as a share of
// the variance, for blocks of pure noise), and a straight line through the
// groups that leaves out groups well above it; each colour's own line from its
// own blocks.
NoiseModel noise_model_from_blocks(std::vector<NoiseBlock> blocks, double quantile_share);
// The quantile of the blocks' residuals noise_model_from_blocks takes, and
// the blocks per brightness group it takes that quantile of.
inline constexpr double kNoiseBlockQuantile = 0.05;
inline constexpr std::size_t kNoiseBlocksPerGroup = 200;

// A square of samples of one colour (kNoisePatch a side, row by row): from
// one frame, or the difference of a frame and an aligned neighbour. Noise is
// independent from sample to sample and fills every direction of the
// patch's space alike; the picture (and what alignment leaves of it) is
// correlated across neighbours and fills only some, so the least variance
// over all directions of a group of patches is the noise.
inline constexpr int kNoisePatch = 4;
struct NoisePatch {
    float level;     // the brightness the patch's noise belongs to
    float residual;  // mean squared 2x2 residual (finish_noise_patch)
    std::array<float, kNoisePatch * kNoisePatch> v;
    int channel = 0;  // the colour of the cell it belongs to (0..3)
};
// Sets the patch's residual and takes its mean out of v.
void finish_noise_patch(NoisePatch *p);
// The model through the patches' least variance per brightness group;
// patches of strong detail and groups too near either end of the range are
// left out; each colour's own line from its own patches.
NoiseModel noise_model_from_patches(std::vector<NoisePatch> patches);

// The median sample value of a Bayer frame: the brightness the single noise
// level of a clip is quoted at.
float bayer_median_level(const std::uint16_t *frame, std::int32_t width, std::int32_t height);

// A model of constant variance sigma^2.
NoiseModel noise_model_flat(float sigma);

// The model scaled so that its noise level at `level` is `sigma` (its shape,
// and its colours' lines in proportion, kept); a model with no variance
// there becomes flat at sigma.
NoiseModel noise_model_at_level(const NoiseModel &m, float level, float sigma);

// The lines (the common one and each colour's) through the least of the
// models' variances at each brightness decile of the frame's samples: where
// each model is the nearer at some brightnesses, as much of each as a line
// holds. Empty when the frame has too few samples.
NoiseModel noise_model_lower_envelope(const std::vector<NoiseModel> &models,
                                      const std::uint16_t *frame, std::int32_t width,
                                      std::int32_t height);

// The noise a run, preview or sweep works with: `measured` (the frame's own
// estimate when that is empty) and its level at the frame's median
// brightness, or, when `configured_sigma` is above 0, the measured shape at
// that level. Never empty; *sigma_out (when not null) gets the level, at
// least 1.
NoiseModel clip_noise(const std::uint16_t *frame, std::int32_t width, std::int32_t height,
                      float configured_sigma, float *sigma_out, const NoiseModel &measured = {});
