/*
 * Cuts two square crops from a noisy frame and the same places of its denoised counterpart, and
 * submits those that pass a content check. One position is purely random, which keeps ordinary
 * content represented; the other is the most varied of eight random draws, which favours detail.
 * Both crops go through the same pair of buffers, one after the other, so the second overwrites
 * the first.
 */
#include "core/denoise/training_patches.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "core/denoise/bridge.h"

namespace {

constexpr int kP = kTrainingPatchSize;
constexpr std::int64_t kSamples = std::int64_t{kP} * kP;
constexpr std::uint16_t kClipHigh = 65456;
constexpr std::uint16_t kClipLow = 64;

struct Pos {
    int x, y;
};

// Positions are even in both coordinates, so a patch keeps the frame's CFA phase.
Pos random_pos(int nx, int ny) {
    // The remainder needs nx and ny of at least 1, which the caller's size check ensures. With
    // width 260, nx is 2, so x is 0 or 2 and the patch ends at column 258 at most.
    const int x = 2 * (std::rand() % nx);
    const int y = 2 * (std::rand() % ny);
    return {x, y};
}

// Estimates a patch's variance from a 32 x 32 grid, 1024 samples in all. The step of 8 is even, so
// each sample falls on the same CFA site and colour differences don't count as detail.
float sparse_variance(const u16 *noisy, std::size_t w, Pos p) {
    double s = 0, s2 = 0;
    for (int y = p.y; y <= p.y + 248; y += 8) {
        const u16 *row = noisy + static_cast<std::size_t>(y) * w;
        for (int x = p.x; x <= p.x + 248; x += 8) {
            const double v = row[x];
            s += v;
            s2 += v * v;
        }
    }
    const float mean = static_cast<float>(s / 1024.0);
    return static_cast<float>(s2 / 1024.0) - mean * mean;
}

void offer(const u16 *noisy, const u16 *denoised, std::int32_t width, std::int32_t height, Pos p,
           std::vector<u16> &a, std::vector<u16> &b, std::int32_t frame_index,
           const char *camera_model, std::int32_t iso, float noise_sigma, float flow_magnitude) {
    const std::size_t w = static_cast<std::size_t>(width);
    std::int64_t clipped_noisy = 0, clipped_denoised = 0, same = 0;
    // 65536 squares of 16-bit values stay below 2^48, so the integer sums are exact.
    std::uint64_t sum = 0, sum2 = 0;
    for (int y = 0; y < kP; ++y) {
        const u16 *nr = noisy + (static_cast<std::size_t>(p.y) + y) * w + p.x;
        const u16 *dr = denoised + (static_cast<std::size_t>(p.y) + y) * w + p.x;
        std::memcpy(a.data() + static_cast<std::size_t>(y) * kP, nr, kP * sizeof(u16));
        std::memcpy(b.data() + static_cast<std::size_t>(y) * kP, dr, kP * sizeof(u16));
        for (int x = 0; x < kP; ++x) {
            const u16 n = nr[x], d = dr[x];
            clipped_noisy += (n == kClipHigh || n == kClipLow);
            clipped_denoised += (d == kClipHigh || d == kClipLow);
            same += (n == d);
            sum += n;
            sum2 += std::uint64_t{n} * n;
        }
    }
    const double mean = static_cast<double>(sum) / kSamples;
    const double var = static_cast<double>(sum2) / kSamples - mean * mean;
    // Out of 65536 samples, 655 is about 1% and 62259 about 95%; a variance of 100 is a standard
    // deviation of 10.
    if (clipped_noisy > 655 || clipped_denoised > 655 || same > 62259 || var < 100.0 ||
        mean < 500.0 || mean > 64000.0)
        return;
    training_submit_patch(a.data(), b.data(), kP, kP, width, height, p.x, p.y, frame_index,
                          camera_model, iso, noise_sigma, flow_magnitude);
}

}  // namespace

void collect_training_patches(const u16 *noisy, const u16 *denoised, std::int32_t width,
                              std::int32_t height, std::int32_t frame_index,
                              const char *camera_model, std::int32_t iso, float noise_sigma,
                              float flow_magnitude) {
    if (!noisy || !denoised || width < 260 || height < 260) return;
    std::vector<u16> a, b;
    try {
        a.resize(kSamples);
        // A failed allocation skips this frame's patches instead of throwing into the caller.
        b.resize(kSamples);
    } catch (const std::exception &) {
        return;
    }
    const int nx = (width - kP) / 2, ny = (height - kP) / 2;
    const std::size_t w = static_cast<std::size_t>(width);
    const Pos pa = random_pos(nx, ny);
    Pos pb = random_pos(nx, ny);
    float best = sparse_variance(noisy, w, pb);
    for (int i = 1; i < 8; ++i) {
        const Pos c = random_pos(nx, ny);
        const float v = sparse_variance(noisy, w, c);
        // On a tie the earlier draw stays.
        if (v > best) {
            best = v;
            pb = c;
        }
    }
    offer(noisy, denoised, width, height, pa, a, b, frame_index, camera_model, iso, noise_sigma,
          flow_magnitude);
    offer(noisy, denoised, width, height, pb, a, b, frame_index, camera_model, iso, noise_sigma,
          flow_magnitude);
}
