// The second CNN post-filter: a network run on each colour plane at half that
// plane's resolution; the difference between its input and output is taken as
// the noise, removed from the full-resolution plane, and the result blended
// 70 : 30 with the unfiltered plane. The network is the ONNX model
// "models/PostFilterDnCNN.onnx" among the resources: input "input" 1x1xHxW,
// output "output" 1x1xHxW (the denoised picture), 0..1, H and W multiples of
// 64 that follow the frame size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class MlNetwork;

class PostFilterDenoiser {
  public:
    explicit PostFilterDenoiser(std::unique_ptr<MlNetwork> model);
    ~PostFilterDenoiser();
    PostFilterDenoiser(const PostFilterDenoiser &) = delete;
    PostFilterDenoiser &operator=(const PostFilterDenoiser &) = delete;

    // The process-wide instance, loaded on the first request and never
    // retried; null when the model is missing or cannot be loaded.
    static PostFilterDenoiser *shared();

    // One colour plane (pw x ph) with the network's noise estimate removed,
    // into out (same size, filled entirely). A plane too small for a
    // half-resolution picture, or whose prediction fails, is copied
    // unchanged; false for a failure (reported once per process).
    bool predictPlane(const std::uint16_t *plane, std::int64_t pw, std::int64_t ph,
                      std::uint16_t *out);

    // The whole frame: each phase predicted and blended 0.7 : 0.3 with its
    // input. dst may be src. A trailing odd column or row of dst is not
    // written.
    bool process(std::uint16_t *dst, const std::uint16_t *src, std::int32_t width,
                 std::int32_t height);

  private:
    void report_failure(const std::string &why);
    std::unique_ptr<MlNetwork> model_;
};

// The bridge entries over a given instance (null = no model: src copied to dst).
void postfilter_process_with(PostFilterDenoiser *filter, std::uint16_t *dst,
                             const std::uint16_t *src, std::int32_t width, std::int32_t height);
bool postfilter_available_body();
void postfilter_process_body(std::uint16_t *dst, const std::uint16_t *src, std::int32_t width,
                             std::int32_t height);
