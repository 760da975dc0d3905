// Turns one RAW frame into a picture for the screen: a bilinear demosaic of
// the RGGB mosaic (or the planes of an RGB source), white balance, the sRGB
// display curve, into 8-bit RGBA. With a size limit the picture is sampled
// down to fit inside it, demosaicking only the samples it keeps, so a
// thumbnail of a large frame costs little more than its own pixels.
#pragma once

#include <cstdint>

#include "app/engine/FrameImage.h"

struct RenderOptions {
    // Multipliers of the red and blue channels against green (1: none).
    float redGain = 1.0f;
    float blueGain = 1.0f;
    // The picture fits inside maxWidth x maxHeight keeping the aspect ratio;
    // 0: full size.
    int maxWidth = 0;
    int maxHeight = 0;
};

// The output size of a width x height frame under options.
void renderSize(int width, int height, const RenderOptions &options, int *outWidth, int *outHeight);

// A width x height RGGB mosaic of 16-bit samples (full scale 65535).
FrameImage renderBayer(const std::uint16_t *mosaic, int width, int height,
                       const RenderOptions &options);
// Three width x height planes R, G, B of 16-bit samples, one after another.
FrameImage renderRgbPlanes(const std::uint16_t *planes, int width, int height,
                           const RenderOptions &options);
