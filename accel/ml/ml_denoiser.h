// The learned video denoiser: a five-frame network run on each colour plane of
// a Bayer frame in overlapping 1024 x 1024 tiles that are cross-faded back
// into the plane. The network is the ONNX model "models/FastDVDnet.onnx"
// among the resources: inputs "frames" 1x5x1024x1024 (one tile of the five
// window frames, 0..1) and "noise_map" 1x1x1024x1024 (noise sigma / 65535),
// output "denoised" 1x1x1024x1024 (the centre frame's tile, 0..1).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MlNetwork;

class MLDenoiser {
  public:
    static constexpr std::int64_t tileSize = 1024;
    static constexpr std::int64_t overlap = 128;
    static constexpr std::int64_t step = tileSize - overlap;

    explicit MLDenoiser(std::unique_ptr<MlNetwork> model);
    // Several copies of one network: the four colour planes of a frame run
    // side by side, each on its own copy (a network runs one call at a time,
    // and one call alone keeps few cores busy on a 1024 tile). Null entries
    // are dropped; at least one copy is needed.
    explicit MLDenoiser(std::vector<std::unique_ptr<MlNetwork>> models);
    ~MLDenoiser();
    MLDenoiser(const MLDenoiser &) = delete;
    MLDenoiser &operator=(const MLDenoiser &) = delete;

    // The process-wide instance, loaded on the first request and never
    // retried; null when the model is missing or cannot be loaded. It holds
    // one copy of the network per colour plane the machine's cores can run
    // side by side (at most four, about 130 MB each while they run).
    static MLDenoiser *shared();

    // Denoises frames[centre] into out (width x height) from the five-frame
    // window around it, the clip's ends repeated. Only the samples of whole
    // 2 x 2 quads are written. Samples whose prediction failed keep the
    // centre frame's value; false then (reported once per process on
    // standard error).
    bool denoiseFrames(std::uint16_t *out, std::uint16_t *const *frames, std::int32_t count,
                       std::int32_t centre, std::int32_t width, std::int32_t height,
                       float noise_sigma);

    // Denoises one colour plane (pw x ph) from exactly five planes in window
    // order (any other count does nothing and returns false) into out, which
    // it fills entirely. noise_level is noise sigma / 65535.
    bool runTiled(const std::vector<const std::uint16_t *> &planes, std::int64_t pw,
                  std::int64_t ph, std::uint16_t *out, float noise_level);

    // The padded length of a plane side: a multiple of the step that is not
    // below the side, and never less than one whole tile.
    static std::int64_t paddedLength(std::int64_t side);
    // The ascending tile origins along an axis of `length` padded samples.
    static std::vector<std::int64_t> tileOrigins(std::int64_t length, std::int64_t step);
    // The weights of a tile's samples along one axis: a raised-cosine fade
    // over the overlap at each end, except at an end that lies on the padded
    // plane's border, where nothing else covers the samples.
    static std::vector<float> taper(std::int64_t origin, std::int64_t length);
    // Adds one tile result (tileSize x tileSize, row-major) into the weighted
    // sum and the weight sum (PW columns each) at (oy, ox).
    static void blendTile(const float *result, const std::vector<float> &taper_rows,
                          const std::vector<float> &taper_cols, std::int64_t oy, std::int64_t ox,
                          std::int64_t padded_width, float *weighted_sum, float *weight_sum);

  private:
    static bool runTiledOn(MlNetwork &model, const std::vector<const std::uint16_t *> &planes,
                           std::int64_t pw, std::int64_t ph, std::uint16_t *out, float noise_level);
    static void report_failure(const std::string &why);
    std::vector<std::unique_ptr<MlNetwork>> models_;
};

// Window index k (-2..2) around centre in a clip of count frames.
std::int32_t ml_window_index(std::int32_t centre, std::int32_t k, std::int32_t count);

// The bridge entries over a given instance (null = no model: the centre frame
// is copied, or out is left alone when the centre frame is null).
void ml_denoise_frames_with(MLDenoiser *denoiser, std::uint16_t *out, std::uint16_t **frames,
                            std::int32_t count, std::int32_t centre, std::int32_t width,
                            std::int32_t height, float noise_sigma);
bool ml_denoise_available_body();
void ml_denoise_frames_body(std::uint16_t *out, std::uint16_t **frames, std::int32_t count,
                            std::int32_t centre, std::int32_t width, std::int32_t height,
                            float noise_sigma);
