// The convolutional post-filter: a noise-predicting network, run on the four
// half-size CFA planes of a 16-bit Bayer frame, estimates the noise the
// temporal stage left; a kernel on the compute device takes a share of it out
// of the frame. One shared instance serves the process; the bodies of the
// mps_postfilter_* bridge entries use it.
//
// Per frame: extract the planes (kernel), predict the noise (the network on
// the tensor graph: whole planes up to 128 x 128, else 128 x 128 tiles with an
// 8-pixel halo, run side by side), smooth the prediction against the
// previous one at this frame size, optionally weight it by a person mask, and subtract
// (kernel). A failed prediction leaves the frame unchanged and restarts the
// smoothing; so does the start of each run or preview.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/compute.h"
#include "platform/graph/graph.h"

using u16 = std::uint16_t;

enum class GraphType { restormer, unet, dncnn };

// One tile of the tiled inference, in plane pixels: the core [x0, x1) x
// [y0, y1) it writes and the halo rectangle [hx0, hx1) x [hy0, hy1) it sees.
struct PostfilterTile {
    std::int64_t x0, x1, y0, y1;
    std::int64_t hx0, hx1, hy0, hy1;
};
// Tiles of a 128 x 128 core grown by `halo` (8 unless the network needs
// more) on each side and cut at the plane's edges, row by row from the top
// left.
std::vector<PostfilterTile> postfilter_tiles(std::int64_t cnnW, std::int64_t cnnH,
                                             std::int64_t halo = 8);

// The noise level the 5-channel networks take as their fifth input plane (one
// value everywhere), from a frame's two green planes g1 and g2 (n values each,
// in plane units): 50 x 1.4826 x MAD(g1 - g2) / sqrt(2), the MAD about the
// median, each median the element n / 2 of the sorted values. The training
// script computes the same. scratch is the caller's storage (2 n values,
// grown as needed), kept from call to call.
float postfilter_noise_level(const float *g1, const float *g2, std::size_t n,
                             std::vector<std::uint32_t> &scratch);

// A person mask for a frame: cnnW x cnnH values in 0..1, one per 2 x 2 quad,
// owned by the provider and valid until its next call; null when none.
using PostfilterMaskProvider =
    std::function<const float *(const u16 *frame, std::int64_t width, std::int64_t height)>;

class MPSPostFilter {
  public:
    // Finds a weight resource by name ("postfilter_unet_weights", type "bin").
    using ResourceFinder = std::function<std::optional<std::string>(const std::string &name)>;

    // The process-wide instance, made on first use from the application's
    // resources; null when the device, a required kernel or every weight file
    // is missing (decided once).
    static MPSPostFilter *shared();
    // Set-up: the first weight file that exists, loads, fits the buffers and
    // builds (Restormer-Lite, UNet-Lite, DnCNN in that order).
    static std::unique_ptr<MPSPostFilter> init(const ResourceFinder &find);
    // An instance running a given network (tests: pointwise networks,
    // seeded random weights). sizeMultiple: what H and W must divide by.
    static std::unique_ptr<MPSPostFilter> withGraph(std::unique_ptr<graph::Graph> g,
                                                    graph::NodeId input, graph::NodeId output,
                                                    GraphType type, std::int64_t inputChannels,
                                                    int sizeMultiple);

    void process(u16 *frame, std::int64_t width, std::int64_t height, float blend);
    void setSubjectProtection(std::int32_t protect, std::int32_t invert, float amount);
    void setMaskProvider(PostfilterMaskProvider provider) { maskProvider = std::move(provider); }
    void resetSmoothing() { prevNoiseValid = false; }
    void ensureBuffers(std::int64_t width, std::int64_t height);

    // What a prediction's values go through on their way out: a value that
    // is not finite becomes 0 and, when `mix`, each is mixed with the
    // previous prediction's, which the output planes still hold. Done as each
    // tile is written, not in a pass of its own over the planes.
    struct Smoothing {
        bool mix;
    };
    // The noise prediction of planes (C x cnnW x cnnH, plane-major) into out
    // (4 x cnnW x cnnH); whole or tiled as process chooses; raw, or through
    // `smoothing` when given. False when the network failed.
    bool predict(const float *planes, float *out, std::int64_t cnnW, std::int64_t cnnH,
                 const Smoothing *smoothing = nullptr) const;
    bool predictWhole(const float *planes, float *out, std::int64_t cnnW, std::int64_t cnnH,
                      const Smoothing *smoothing = nullptr) const;
    bool processTiled(const float *planes, float *out, std::int64_t cnnW, std::int64_t cnnH,
                      const Smoothing *smoothing = nullptr) const;
    // True when planes of that size run tile by tile.
    bool usesTiles(std::int64_t cnnW, std::int64_t cnnH) const;

    GraphType type() const { return graphType; }
    std::int64_t channels() const { return inputChannels; }
    bool hasMaskedBlend() const { return maskedBlendPSO != nullptr; }
    float protectionAmount() const { return subjectProtection; }
    bool protecting() const { return protectSubjects; }
    bool invertingMask() const { return invertMask; }
    bool smoothingValid() const { return prevNoiseValid; }
    // The smoothed noise planes of the latest call (4 x cnnW x cnnH).
    const float *noisePlanes() const;
    const float *inputPlanes() const;

  private:
    MPSPostFilter() = default;
    bool setUpDevice();
    // Runs the network on tile t's halo rectangle of the planes (C planes of
    // cnnW x cnnH), padded at its far edges to the network's size rule, and
    // writes the prediction's core into out as predict does.
    bool runTile(const float *planes, std::int64_t cnnW, std::int64_t cnnH, const PostfilterTile &t,
                 float *out, const Smoothing *smoothing) const;
    bool runPass(const compute::Kernel *kernel, const compute::BufferPtr &frame, bool frameGrid,
                 std::int64_t width, std::int64_t height, float blend, bool masked);

    compute::Device *device = nullptr;
    std::unique_ptr<compute::CommandQueue> queue;
    const compute::Kernel *extractPSO = nullptr;
    const compute::Kernel *blendPSO = nullptr;
    const compute::Kernel *maskedBlendPSO = nullptr;
    std::unique_ptr<graph::Graph> graph_;
    graph::NodeId inputPlaceholder = -1;
    graph::NodeId noiseOutput = -1;
    GraphType graphType = GraphType::unet;
    std::int64_t inputChannels = 5;
    int sizeMultiple = 1;
    int minimumSize = 1;
    std::int64_t tileHalo = 8;

    compute::BufferPtr cnnInputBuf, cnnOutputBuf;
    std::int64_t currentWidth = 0, currentHeight = 0, currentCnnW = 0, currentCnnH = 0;
    bool prevNoiseValid = false;
    std::vector<std::uint32_t> levelScratch;  // the noise level's, kept from call to call
    bool protectSubjects = false;
    float subjectProtection = 0.9f;
    bool invertMask = false;
    compute::BufferPtr maskGPUBuf;
    PostfilterMaskProvider maskProvider;
};

// Bodies of the mps_postfilter_* bridge entries (installed by
// accel_install_bridge).
bool mps_postfilter_available_body();
void mps_postfilter_process_body(u16 *frame, std::int32_t width, std::int32_t height, float blend);
void mps_postfilter_set_subject_protection_body(std::int32_t protect_subjects,
                                                std::int32_t invert_mask, float amount);
void mps_postfilter_reset_smoothing_body();
// Where the person mask comes from (none by default: subject protection then
// has no effect).
void mps_postfilter_set_mask_provider(PostfilterMaskProvider provider);

// Tests only: forget the shared instance, so the next use decides anew.
void mps_postfilter_test_reset_shared();
