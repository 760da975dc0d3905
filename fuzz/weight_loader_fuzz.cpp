// The three post-filter weight-file readers, then the graph builders' checks
// on whatever they accept, then one small run of a graph that builds.
#include <unistd.h>

#include <vector>

#include "accel/postfilter/postfilter_graphs.h"
#include "accel/weights/weight_loader.h"
#include "fuzz/fuzz_util.h"

namespace {

// Fills the input with 0.25 and runs the graph once. A graph::Error means the weights do not fit
// together, an allowed outcome, so it is swallowed; any other exception leaves the target and
// counts as a finding.
template <class Build>
void build_and_run(const graph::Shape &in_shape, Build build) {
    try {
        graph::Graph g;
        const graph::NodeId in = g.placeholder("input", in_shape);
        const graph::NodeId out = build(g, in);
        graph::Tensor x(in_shape, 0.25f), y;
        g.run({{in, &x}}, out, &y);
    } catch (const graph::Error &) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const MPSWeightLoader::Bytes file(data, data + size);
    // The cap of 5 channels keeps the input at no more than 1 x 5 x 8 x 8 = 320 floats, whatever
    // count the file states.
    if (auto r = MPSWeightLoader::parseRestormer(file); r && r->inChannels <= 5)
        build_and_run({1, r->inChannels, 8, 8}, [&](graph::Graph &g, graph::NodeId in) {
            return postfilter_graphs::buildRestormerGraph(g, in, r->inChannels, r->tensors);
        });
    if (auto u = MPSWeightLoader::parseUNet(file); u && u->inChannels <= 5)
        build_and_run({1, u->inChannels, 8, 8}, [&](graph::Graph &g, graph::NodeId in) {
            return postfilter_graphs::buildUNetGraph(g, in, u->version, u->numLevels, u->layers);
        });
    if (auto d = MPSWeightLoader::parseDnCNN(file); d && d->inChannels <= 5)
        build_and_run({2, d->inChannels, 6, 5}, [&](graph::Graph &g, graph::NodeId in) {
            return postfilter_graphs::buildDnCNNGraph(g, in, d->layers);
        });
    // The load functions take a path, so the same bytes go through a file, which must stay until
    // the last of them has returned.
    std::string path = fuzz::write_temp(data, size, ".bin");
    MPSWeightLoader::loadRestormer(path);
    MPSWeightLoader::loadUNet(path);
    MPSWeightLoader::loadDnCNN(path);
    unlink(path.c_str());
    return 0;
}
