/*
 * Turns a five-frame window of Bayer frames into one denoised frame. In denoiseFrames the calling
 * thread and up to three helpers keep taking a colour phase, extract it from the window, pass it
 * to runTiledOn and insert the result into the output. runTiledOn pads the planes, predicts tile
 * by tile, sums the results through blendTile and divides by the summed weights. The threads share
 * the two counters and the output frame, while each has its own plane buffers and network.
 */
#include "accel/ml/ml_denoiser.h"

#include <tbb/info.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

#include "accel/ml/colour_plane.h"
#include "core/formats/io/log_sink.h"
#include "platform/ml.h"

namespace {

constexpr std::int64_t kTile = MLDenoiser::tileSize;

// Mirror about the last sample without repeating it, then clamp: the padded
// plane's source index of position i along a side of n samples.
std::int64_t mirror_clamp(std::int64_t i, std::int64_t n) {
    // With n = 5, i = 5 gives 3 and i = 6 gives 2, but i = 9 gives -1. The clamp is needed because
    // a short side is padded to a whole tile, well beyond one mirror image; from there on the
    // first sample repeats.
    std::int64_t s = i < n ? i : 2 * n - 2 - i;
    return std::clamp<std::int64_t>(s, 0, n - 1);
}

// The plane on the 0..1 scale, padded at its end to PH x PW.
std::vector<float> padded_plane(const std::uint16_t *plane, std::int64_t pw, std::int64_t ph,
                                std::int64_t PW, std::int64_t PH) {
    std::vector<float> out(static_cast<std::size_t>(PW * PH));
    std::vector<std::int64_t> sx(static_cast<std::size_t>(PW));
    for (std::int64_t x = 0; x < PW; ++x) sx[x] = mirror_clamp(x, pw);
    for (std::int64_t y = 0; y < PH; ++y) {
        const std::uint16_t *src = plane + mirror_clamp(y, ph) * pw;
        float *dst = out.data() + y * PW;
        for (std::int64_t x = 0; x < PW; ++x) dst[x] = static_cast<float>(src[sx[x]]) / 65535.0f;
    }
    return out;
}

std::uint16_t to_u16(float v) {
    // Returning early at 1 keeps the rounded value within 16 bits; 0.5 becomes 32767.5 + 0.5 =
    // 32768.
    if (v >= 1.0f) return 65535;
    return static_cast<std::uint16_t>((v > 0.0f ? v : 0.0f) * 65535.0f + 0.5f);  // NaN -> 0
}

}  // namespace

MLDenoiser::MLDenoiser(std::unique_ptr<MlNetwork> model) {
    if (model) models_.push_back(std::move(model));
}

MLDenoiser::MLDenoiser(std::vector<std::unique_ptr<MlNetwork>> models) {
    for (auto &m : models)
        if (m) models_.push_back(std::move(m));
}

MLDenoiser::~MLDenoiser() = default;

MLDenoiser *MLDenoiser::shared() {
    static const std::unique_ptr<MLDenoiser> instance = []() -> std::unique_ptr<MLDenoiser> {
        const auto cores = static_cast<unsigned>(std::max(1, tbb::info::default_concurrency()));
        // Half the cores, from one to four: 6 cores ask for 3 copies. If a later copy fails to
        // load, the earlier ones are still used.
        const unsigned copies = std::clamp(cores / 2, 1u, 4u);
        std::vector<std::unique_ptr<MlNetwork>> nets;
        for (unsigned i = 0; i < copies; ++i) {
            auto net = MlNetwork::load_resource("FastDVDnet");
            if (!net) break;
            nets.push_back(std::move(net));
        }
        if (nets.empty()) return nullptr;
        return std::make_unique<MLDenoiser>(std::move(nets));
    }();
    return instance.get();
}

std::int64_t MLDenoiser::paddedLength(std::int64_t side) {
    // The step is 896, so a side of 1000 becomes 1792, while 800 rounds up to 896 and is then
    // raised to 1024.
    const std::int64_t up = (side + step - 1) / step * step;
    return std::max(up, kTile);
}

std::vector<std::int64_t> MLDenoiser::tileOrigins(std::int64_t length, std::int64_t step_) {
    if (length <= kTile) return {0};
    std::vector<std::int64_t> o;
    for (std::int64_t v = 0; v < length - kTile; v += step_) o.push_back(v);
    // The last tile sits flush with the end, so no tile reads past the padded plane. A length of
    // 1792 gives origins 0 and 768, which overlap by 256 samples instead of 128.
    if (o.empty() || o.back() != length - kTile) o.push_back(length - kTile);
    return o;
}

std::vector<float> MLDenoiser::taper(std::int64_t origin, std::int64_t length) {
    const float pi = 3.1415925f;
    std::vector<float> t(kTile, 1.0f);
    const bool fade_start = origin > 0, fade_end = origin + kTile < length;
    // The weight is 0.5 at i = 64. Tiles 896 apart have weights that sum to nearly 1, and the
    // wider overlap before the last tile sums to more; the division in runTiledOn evens out both.
    for (std::int64_t i = 0; i < overlap; ++i) {
        const float v =
            i == 0
                ? 0.0f
                : 0.5f - 0.5f * std::cos(pi * static_cast<float>(i) / static_cast<float>(overlap));
        if (fade_start) t[i] = v;
        if (fade_end) t[kTile - 1 - i] = v;
    }
    return t;
}

// A sample's weight is its row weight times its column weight, so a corner shared by four tiles
// fades both ways. Nothing is bounds-checked: the tile must lie wholly inside both sum arrays, as
// the origins from tileOrigins do for padded lengths.
void MLDenoiser::blendTile(const float *result, const std::vector<float> &taper_rows,
                           const std::vector<float> &taper_cols, std::int64_t oy, std::int64_t ox,
                           std::int64_t padded_width, float *weighted_sum, float *weight_sum) {
    for (std::int64_t r = 0; r < kTile; ++r) {
        const float tr = taper_rows[r];
        const float *v = result + r * kTile;
        float *ws = weighted_sum + (oy + r) * padded_width + ox;
        float *wt = weight_sum + (oy + r) * padded_width + ox;
        for (std::int64_t c = 0; c < kTile; ++c) {
            const float w = tr * taper_cols[c];
            ws[c] += w * v[c];
            wt[c] += w;
        }
    }
}

void MLDenoiser::report_failure(const std::string &why) {
    static std::atomic<bool> reported{false};
    // Worker threads can fail at the same moment; exchange returns false to just one of them,
    // which logs.
    if (!reported.exchange(true))
        CG_LOG_WARNING(
            "ml_denoise: prediction failed (%s); the noisy frame is kept where it "
            "failed",
            why.c_str());
}

bool MLDenoiser::runTiled(const std::vector<const std::uint16_t *> &planes, std::int64_t pw,
                          std::int64_t ph, std::uint16_t *out, float noise_level) {
    return !models_.empty() && runTiledOn(*models_.front(), planes, pw, ph, out, noise_level);
}

bool MLDenoiser::runTiledOn(MlNetwork &model, const std::vector<const std::uint16_t *> &planes,
                            std::int64_t pw, std::int64_t ph, std::uint16_t *out,
                            float noise_level) {
    // A return here or at the null check below leaves out unwritten. Past those, out is filled
    // completely even when predictions fail.
    if (planes.size() != 5 || pw < 1 || ph < 1) return false;
    const std::int64_t PW = paddedLength(pw), PH = paddedLength(ph);
    std::vector<std::vector<float>> padded;
    for (const std::uint16_t *p : planes) {
        if (!p) return false;
        padded.push_back(padded_plane(p, pw, ph, PW, PH));
    }
    std::vector<float> wsum(static_cast<std::size_t>(PW * PH), 0.0f);
    std::vector<float> weight(wsum.size(), 0.0f);
    const std::vector<float> noise(static_cast<std::size_t>(kTile * kTile), noise_level);
    std::vector<float> tile(static_cast<std::size_t>(5 * kTile * kTile));
    bool ok = true;
    for (std::int64_t oy : tileOrigins(PH, step)) {
        const std::vector<float> tr = taper(oy, PH);
        for (std::int64_t ox : tileOrigins(PW, step)) {
            for (std::int64_t f = 0; f < 5; ++f)
                for (std::int64_t r = 0; r < kTile; ++r)
                    std::memcpy(&tile[(f * kTile + r) * kTile], &padded[f][(oy + r) * PW + ox],
                                kTile * sizeof(float));
            MlOutput result;
            std::string why;
            const int t = static_cast<int>(kTile);
            // A failed tile adds no weight and the loop goes on, so where a neighbour's weight
            // reaches into it, the neighbour's values are used alone.
            if (!model.predict({{"frames", {1, 5, t, t}, tile.data()},
                                {"noise_map", {1, 1, t, t}, noise.data()}},
                               "denoised", &result, &why)) {
                ok = false;
                report_failure(why);
                continue;
            }
            // blendTile reads a full tile of floats unchecked, so the last two dimensions and the
            // element count must both fit first.
            if (result.shape.size() < 2 || result.shape[result.shape.size() - 2] != t ||
                result.shape.back() != t || result.data.size() != tile.size() / 5) {
                ok = false;
                report_failure("the model's output is not one 1024 x 1024 tile");
                continue;
            }
            blendTile(result.data.data(), tr, taper(ox, PW), oy, ox, PW, wsum.data(),
                      weight.data());
        }
    }
    const std::uint16_t *centre = planes[2];
    // Keeps just the top left pw x ph samples, which drops the padding; the sums have rows of PW
    // samples, the output rows of pw.
    for (std::int64_t y = 0; y < ph; ++y)
        for (std::int64_t x = 0; x < pw; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * PW + x);
            // A sample that no tile covered keeps the centre frame's value.
            out[y * pw + x] = weight[i] > 0.0f ? to_u16(wsum[i] / weight[i]) : centre[y * pw + x];
        }
    return ok;
}

std::int32_t ml_window_index(std::int32_t centre, std::int32_t k, std::int32_t count) {
    // In a clip of 3 frames with centre 2, k = 1 and k = 2 both give 2; with centre 0, a negative
    // k gives 0.
    return std::max(std::min(centre + k, count - 1), 0);
}

bool MLDenoiser::denoiseFrames(std::uint16_t *out, std::uint16_t *const *frames, std::int32_t count,
                               std::int32_t centre, std::int32_t width, std::int32_t height,
                               float noise_sigma) {
    const std::int64_t pw = width / 2, ph = height / 2;
    if (!out || !frames || count < 1 || pw < 1 || ph < 1) return false;
    if (models_.empty()) {
        // Nothing to predict with: the centre frame, as after a failed prediction.
        const std::uint16_t *c = frames[ml_window_index(centre, 0, count)];
        if (!c) return false;
        for (std::int64_t y = 0; y < 2 * ph; ++y)
            std::memcpy(out + y * width, c + y * width, static_cast<std::size_t>(2 * pw) * 2);
        return false;
    }
    // One job per colour plane; a worker takes the next job and runs it on its
    // own copy of the network.
    std::atomic<int> next{0}, failed{0};
    auto worker = [&](MlNetwork &model) {
        std::vector<std::vector<std::uint16_t>> planes(5, std::vector<std::uint16_t>(pw * ph));
        std::vector<std::uint16_t> result(static_cast<std::size_t>(pw * ph));
        // The atomic increment gives each phase to one thread; values from 4 on end the loop.
        // Phase 2 means p = 1, q = 0.
        for (int phase; (phase = next++) < 4;) {
            const int p = phase >> 1, q = phase & 1;
            std::vector<const std::uint16_t *> views;
            for (int k = 0; k < 5; ++k) {
                // A null frame in the window becomes a plane of zeros, so runTiledOn gets no null
                // pointer from here.
                colour_plane_extract(frames[ml_window_index(centre, k - 2, count)], width, height,
                                     p, q, planes[k].data());
                views.push_back(planes[k].data());
            }
            // The insert below also follows a failure, because result then holds the centre
            // plane's values wherever no prediction counted.
            if (!runTiledOn(model, views, pw, ph, result.data(), noise_sigma / 65535.0f)) ++failed;
            // Each phase writes its own samples of out: the workers never
            // write the same sample.
            colour_plane_insert(result.data(), width, height, p, q, out);
        }
    };
    // The calling thread takes the first network, hence one helper fewer than networks. models_ is
    // not empty here, so the subtraction cannot wrap.
    const std::size_t helpers = std::min<std::size_t>(models_.size(), 4) - 1;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(worker, std::ref(*models_[i + 1]));
        } catch (const std::system_error &) {
            break;  // no thread to be had: this thread takes the remaining planes
        }
    }
    worker(*models_.front());
    // The helpers use this call's locals by reference, so they must end before it returns; only
    // then is failed final.
    for (auto &t : threads) t.join();
    return failed == 0;
}

void ml_denoise_frames_with(MLDenoiser *denoiser, std::uint16_t *out, std::uint16_t **frames,
                            std::int32_t count, std::int32_t centre, std::int32_t width,
                            std::int32_t height, float noise_sigma) {
    // A centre outside the clip is refused here, whereas denoiseFrames would clamp it.
    if (!out || !frames || count < 1 || centre < 0 || centre >= count || width < 0 || height < 0)
        return;
    if (!denoiser) {
        // This copies the whole frame, including an odd last row or column that denoiseFrames
        // would leave alone.
        if (frames[centre])
            std::memcpy(out, frames[centre],
                        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2);
        return;
    }
    denoiser->denoiseFrames(out, frames, count, centre, width, height, noise_sigma);
}

bool ml_denoise_available_body() {
    // The first call loads the networks, so it can take far longer than later ones.
    return MLDenoiser::shared() != nullptr;
}

void ml_denoise_frames_body(std::uint16_t *out, std::uint16_t **frames, std::int32_t count,
                            std::int32_t centre, std::int32_t width, std::int32_t height,
                            float noise_sigma) {
    ml_denoise_frames_with(MLDenoiser::shared(), out, frames, count, centre, width, height,
                           noise_sigma);
}
