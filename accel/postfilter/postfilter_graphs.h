// The three noise-predicting networks of the post-filter, built on the tensor
// graph from their weight records: Restormer-Lite (three levels of channel-
// attention transformer blocks), UNet-Lite (two or three levels, bilinear or
// pixel-shuffle upsampling) and DnCNN (a stack of 3x3 convolutions). Input and
// output are [N, C, H, W] 32-bit floats; the output is the predicted noise.
//
// Each builder checks every record against the shape its graph uses (element
// counts, kernel sizes, channel counts that must chain) and throws
// graph::Error on the first mismatch, so a file that does not fit its network
// is refused at set-up instead of failing on every frame.
#pragma once

#include <cstdint>
#include <vector>

#include "accel/weights/weight_loader.h"
#include "platform/graph/graph.h"

namespace postfilter_graphs {

// Restormer-Lite: consumes the first 167 tensors; H and W multiples of 8.
graph::NodeId buildRestormerGraph(graph::Graph &g, graph::NodeId input, std::int64_t inChannels,
                                  const std::vector<RestormerTensor> &tensors);
// UNet-Lite: numLevels 3 takes the version-3 table (14 layers), any other
// value the two-level topology of versions 1 (bilinear) and 2 (pixel
// shuffle); a version that does not match its topology is refused.
graph::NodeId buildUNetGraph(graph::Graph &g, graph::NodeId input, std::int64_t version,
                             std::int64_t numLevels, const std::vector<UNetLayer> &layers);
// DnCNN: ReLU after every layer but the last; at least one layer.
graph::NodeId buildDnCNNGraph(graph::Graph &g, graph::NodeId input,
                              const std::vector<DnCNNLayer> &layers);

// The multiple that a network's H and W must have: 8 (Restormer-Lite, the
// three-level UNet), 4 (the two-level pixel-shuffle UNet) or 1.
int unetSizeMultiple(std::int64_t version, std::int64_t numLevels);
inline constexpr int kRestormerSizeMultiple = 8;

}  // namespace postfilter_graphs
