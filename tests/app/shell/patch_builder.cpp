/*
 * Builds training patches with repeatable contents for tests. Samples come from a seeded generator
 * or a repeating ramp, plane_bytes turns the 16-bit values into bytes, and make_patch puts two
 * such planes beside fixed metadata.
 */
#include "tests/app/shell/patch_builder.h"

#include <random>

namespace testkit {

std::vector<std::uint16_t> random_samples(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(1000, 60000);
    std::vector<std::uint16_t> v(n);
    for (auto &s : v) s = std::uint16_t(d(rng));
    return v;
}

std::vector<std::uint16_t> ramp_samples(std::size_t n) {
    std::vector<std::uint16_t> v(n);
    // Climbs in steps of 100 and starts over every 256 samples: sample 255 is 26500, sample 256 is
    // 1000 again.
    for (std::size_t i = 0; i < n; ++i) v[i] = std::uint16_t(1000 + (i % 256) * 100);
    return v;
}

std::vector<std::uint8_t> plane_bytes(const std::vector<std::uint16_t> &samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Low byte first, whatever the host's byte order: 1000 (0x03E8) becomes E8 03.
        out[2 * i] = std::uint8_t(samples[i]);
        out[2 * i + 1] = std::uint8_t(samples[i] >> 8);
    }
    return out;
}

TrainingPatch make_patch(const std::vector<std::uint16_t> &noisy,
                         const std::vector<std::uint16_t> &denoised, int w, int h) {
    TrainingPatch p;
    p.noisyData = plane_bytes(noisy);
    p.denoisedData = plane_bytes(denoised);
    p.patchW = w;
    p.patchH = h;
    p.frameW = 1920;
    p.frameH = 1080;
    p.patchX = 100;
    p.patchY = 200;
    p.frameIdx = 7;
    p.noiseSigma = 0.0125f;
    p.flowMag = 0.0f;
    p.cameraModel = "Cam 1";
    p.iso = 800;
    return p;
}

TrainingPatch make_patch(int w, int h, std::uint32_t seed) {
    auto noisy = random_samples(std::size_t(w) * std::size_t(h), seed);
    auto denoised = noisy;
    // Random samples stop at 60000, so adding 1 gives at most 60001 and cannot wrap to 0.
    for (auto &s : denoised) s = std::uint16_t(s + 1);
    return make_patch(noisy, denoised, w, h);
}

}  // namespace testkit
