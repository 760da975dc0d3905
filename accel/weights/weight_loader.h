// Readers of the post-filter weight files (RSTL: Restormer-Lite, UNET:
// UNet-Lite, DCNN: DnCNN; little-endian u32 fields and f32 runs). Each reader
// returns its record or nothing; it never returns a partial record and prints
// nothing. Every count is checked against the bytes left before anything is
// allocated for it. Whether the values fit a network is the graph builders'
// check (accel/postfilter/postfilter_graphs.h), not the reader's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class RestormerTensorType : std::int64_t {
    convWeight = 0,
    convBias = 1,
    dwConvWeight = 2,
    dwConvBias = 3,
    lnGamma = 4,
    lnBeta = 5,
    temperature = 6,
};

struct RestormerTensor {
    RestormerTensorType type;
    std::vector<std::int64_t> shape;  // file order, empty when ndims is 0
    std::vector<float> data;
};

struct RestormerWeights {
    std::int64_t version = 1;
    std::int64_t inChannels = 0;
    std::int64_t outChannels = 0;
    std::int64_t numLevels = 0;
    std::int64_t numBlocks = 0;
    std::vector<RestormerTensor> tensors;
};

struct UNetLayer {
    std::vector<float> weight;  // [out, in, 3, 3]
    std::vector<float> bias;    // [out]
    std::int64_t outChannels = 0;
    std::int64_t inChannels = 0;
};

struct UNetWeights {
    std::int64_t version = 0;
    std::int64_t inChannels = 0;
    std::int64_t outChannels = 0;
    std::int64_t numLevels = 0;
    std::vector<UNetLayer> layers;  // 10 for versions 1 and 2, 14 for version 3
};

struct DnCNNLayer {
    std::vector<float> weight;
    std::vector<float> bias;
    std::int64_t outChannels = 0;  // the bias count
    std::int64_t inChannels = 0;
    std::int64_t kernelH = 3;
    std::int64_t kernelW = 3;
};

struct DnCNNWeights {
    std::int64_t inChannels = 0;      // the first layer's
    std::int64_t hiddenChannels = 0;  // every later layer's input
    std::int64_t numLayers = 0;
    std::vector<DnCNNLayer> layers;
};

namespace MPSWeightLoader {

using Bytes = std::vector<std::uint8_t>;

std::optional<RestormerWeights> loadRestormer(const std::string &path);
std::optional<UNetWeights> loadUNet(const std::string &path);
std::optional<DnCNNWeights> loadDnCNN(const std::string &path);

// The same on bytes already in memory.
std::optional<RestormerWeights> parseRestormer(const Bytes &file);
std::optional<UNetWeights> parseUNet(const Bytes &file);
std::optional<DnCNNWeights> parseDnCNN(const Bytes &file);

// The u32 at the cursor, which moves on by 4; false, the cursor unmoved, when
// fewer than 4 bytes remain.
bool readUInt32(std::size_t *cursor, const Bytes &file, std::uint32_t *value);
// count floats at the cursor, which moves on by count x 4; false, the cursor
// unmoved, when fewer bytes remain.
bool readFloats(std::uint64_t count, std::size_t *cursor, const Bytes &file,
                std::vector<float> *values);

// The UNET layer table of a version: (in, out) per 3x3 convolution, the
// header's channel counts in the first and last rows; empty for an unknown
// version.
std::vector<std::pair<std::int64_t, std::int64_t>> unetLayerTable(std::int64_t version,
                                                                  std::int64_t in,
                                                                  std::int64_t out);

}  // namespace MPSWeightLoader
