/*
 * Takes the noise out of a 16-bit frame one colour plane at a time. The entry functions at the end
 * fetch the shared filter and hand over to process, which extracts each of the four phases, has
 * predictPlane estimate and subtract the noise, blends the result with the input and inserts it
 * into dst. A failed prediction costs only its own plane, which passes through as it came while
 * the others are still filtered.
 */
#include "accel/ml/postfilter_denoiser.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "accel/ml/colour_plane.h"
#include "core/formats/io/log_sink.h"
#include "platform/ml.h"

PostFilterDenoiser::PostFilterDenoiser(std::unique_ptr<MlNetwork> model)
    : model_(std::move(model)) {}
PostFilterDenoiser::~PostFilterDenoiser() = default;

PostFilterDenoiser *PostFilterDenoiser::shared() {
    // A static local is initialised once even when several threads ask together, and a null result
    // is kept like any other.
    static const std::unique_ptr<PostFilterDenoiser> instance = [] {
        auto net = MlNetwork::load_resource("PostFilterDnCNN");
        return net ? std::make_unique<PostFilterDenoiser>(std::move(net)) : nullptr;
    }();
    return instance.get();
}

void PostFilterDenoiser::report_failure(const std::string &why) {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true))
        CG_LOG_WARNING("postfilter: prediction failed (%s); those planes pass unfiltered",
                       why.c_str());
}

bool PostFilterDenoiser::predictPlane(const std::uint16_t *plane, std::int64_t pw, std::int64_t ph,
                                      std::uint16_t *out) {
    const std::size_t n = static_cast<std::size_t>(pw * ph);
    const std::int64_t hw = pw / 2, hh = ph / 2;
    if (hw < 1 || hh < 1) {
        // No half-resolution picture to filter.
        if (n) std::memmove(out, plane, n * 2);
        return true;
    }
    const float k = 1.0f / 65535.0f;
    std::vector<float> f(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<float>(plane[i]) * k;
    // Rounded up to a multiple of 64: hh = 540 gives 603 / 64 = 9, so H = 576.
    const std::int64_t H = (hh + 63) / 64 * 64, W = (hw + 63) / 64 * 64;
    std::vector<float> d(static_cast<std::size_t>(H * W), 0.0f);
    for (std::int64_t r = 0; r < hh; ++r) {
        const float *a = &f[static_cast<std::size_t>(2 * r * pw)], *b = a + pw;
        for (std::int64_t c = 0; c < hw; ++c)
            d[r * W + c] = 0.25f * (a[2 * c] + a[2 * c + 1] + b[2 * c] + b[2 * c + 1]);
    }
    // Rows are padded first and columns second, so the second loop also covers the added rows and
    // the corner takes the last real sample. Repeating the edge spares the network a false step
    // down to zero.
    for (std::int64_t r = hh; r < H; ++r) std::copy_n(&d[(hh - 1) * W], W, &d[r * W]);
    for (std::int64_t r = 0; r < H; ++r)
        std::fill(&d[r * W + hw], &d[r * W] + W, d[r * W + hw - 1]);

    MlOutput result;
    std::string why;
    bool ok =
        model_->predict({{"input", {1, 1, static_cast<int>(H), static_cast<int>(W)}, d.data()}},
                        "output", &result, &why);
    // Checked before any indexing: r * W + c below stays in range only if the output holds H x W
    // values.
    if (ok && (result.shape.size() < 2 || result.shape[result.shape.size() - 2] != H ||
               result.shape.back() != W || result.data.size() != d.size())) {
        ok = false;
        why = "the model's output does not match its input's size";
    }
    if (!ok) {
        report_failure(why);
        std::memmove(out, plane, n * 2);
        return false;
    }
    // The noise estimate on the half-resolution grid.
    std::vector<float> noise(static_cast<std::size_t>(hw * hh));
    for (std::int64_t r = 0; r < hh; ++r)
        for (std::int64_t c = 0; c < hw; ++c) {
            const float o = result.data[r * W + c];
            const float clamped = o > 0.0f ? std::min(o, 1.0f) : 0.0f;  // NaN -> 0
            // The noise is signed: an input of 0.50 and an output of 0.48 leave 0.02, which is
            // then subtracted from each of the quad's four full-resolution samples.
            noise[r * hw + c] = d[r * W + c] - clamped;
        }
    // An odd plane's last row or column takes the noise of the quad beside it.
    for (std::int64_t y = 0; y < ph; ++y) {
        const float *nr = &noise[std::min(y / 2, hh - 1) * hw];
        for (std::int64_t x = 0; x < pw; ++x) {
            const float v = f[y * pw + x] - nr[std::min(x / 2, hw - 1)];
            const float c = v > 0.0f ? std::min(v, 1.0f) : 0.0f;
            out[y * pw + x] = static_cast<std::uint16_t>(c * 65535.0f);
        }
    }
    return true;
}

bool PostFilterDenoiser::process(std::uint16_t *dst, const std::uint16_t *src, std::int32_t width,
                                 std::int32_t height) {
    const std::int64_t pw = width / 2, ph = height / 2;
    if (!dst || !src || pw < 1 || ph < 1) return true;
    std::vector<std::uint16_t> in(static_cast<std::size_t>(pw * ph)), pred(in.size());
    bool ok = true;
    for (int phase = 0; phase < 4; ++phase) {
        const int p = phase >> 1, q = phase & 1;
        colour_plane_extract(src, width, height, p, q, in.data());
        // The call stands before ok so that an earlier failure cannot short-circuit it and leave
        // pred with the previous phase's samples.
        ok = predictPlane(in.data(), pw, ph, pred.data()) && ok;
        for (std::size_t i = 0; i < in.size(); ++i) {
            // 1000 predicted over 2000 read gives 700 + 600 = 1300. After a failure pred equals
            // in, and the blend rounds back to the same value.
            float v = 0.7f * static_cast<float>(pred[i]) + 0.3f * static_cast<float>(in[i]);
            v = std::clamp(v, 0.0f, 65535.0f);
            pred[i] = static_cast<std::uint16_t>(v + 0.5f);
        }
        colour_plane_insert(pred.data(), width, height, p, q, dst);
    }
    return ok;
}

void postfilter_process_with(PostFilterDenoiser *filter, std::uint16_t *dst,
                             const std::uint16_t *src, std::int32_t width, std::int32_t height) {
    if (!dst || !src || width < 0 || height < 0) return;
    if (!filter) {
        if (dst != src)
            std::memmove(dst, src,
                         static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2);
        return;
    }
    filter->process(dst, src, width, height);
}

bool postfilter_available_body() {
    // The first request loads the model, so this query can bear that cost.
    return PostFilterDenoiser::shared() != nullptr;
}

void postfilter_process_body(std::uint16_t *dst, const std::uint16_t *src, std::int32_t width,
                             std::int32_t height) {
    postfilter_process_with(PostFilterDenoiser::shared(), dst, src, width, height);
}
