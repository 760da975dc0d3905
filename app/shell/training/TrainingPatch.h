// One noisy/denoised patch pair handed over by the core for the training set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TrainingPatch {
    // patchW x patchH u16 samples each, rows consecutive, little-endian.
    std::vector<std::uint8_t> noisyData;
    std::vector<std::uint8_t> denoisedData;
    std::int64_t patchW = 0;
    std::int64_t patchH = 0;
    std::int64_t frameW = 0;
    std::int64_t frameH = 0;
    std::int64_t patchX = 0;
    std::int64_t patchY = 0;
    std::int64_t frameIdx = 0;
    float noiseSigma = 0.0f;
    float flowMag = 0.0f;
    std::string cameraModel;  // UTF-8; empty when the core had none
    std::int64_t iso = 0;
};
