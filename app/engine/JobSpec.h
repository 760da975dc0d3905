// What a denoise job is made of, before and after the engine's settings are
// added to it.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include "core/denoise/denoise.h"

// The values one job is made of; the engine's settings are added when it is
// prepared.
struct JobSpec {
    QString inputPath;
    QString outputPath;
    float strength = DENOISE_DEFAULT_STRENGTH;
    std::int32_t windowSize = DENOISE_DEFAULT_WINDOW;
    float spatialStrength = 0.0f;
    bool useML = false;
    std::int32_t startFrame = 0;  // 0 for a whole-clip run
    std::int32_t endFrame = -1;   // -1 for a whole-clip run
    OutputFormat outputFormat = OUTPUT_FORMAT_AUTO;
    // outputPath was chosen by the user, who agreed to replace a file there.
    bool replaceExisting = false;
};

// A job prepared by the configuration rule: the core's record (its two path
// pointers are filled from the texts on the worker thread) and the remux flag.
struct PreparedJob {
    DenoiseCConfig config{};
    std::optional<std::string> darkFramePath;
    std::optional<std::string> hotPixelPath;
    std::string inputPath;
    std::string outputPath;
    bool remux = false;
    std::int32_t startFrame = 0;
    std::int32_t endFrame = -1;
};
