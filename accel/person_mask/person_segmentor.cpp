/*
 * Turns a 16-bit frame into a soft person mask at half its width and height.
 * PersonSegmentor::segment reduces the frame to an 8-bit picture of quad means, asks the backend
 * for a mask only if that picture has changed enough, then scales and blurs the mask into
 * maskBuffer_. The backend is a supplied model that gives way to the HOG detector, or the detector
 * alone. The buffer and the last result live on between calls without a lock, so calls must come
 * one at a time, and the next call overwrites the mask a caller was given.
 */
#include "accel/person_mask/person_segmentor.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "accel/person_mask/hog_person_backend.h"
#include "core/formats/io/log_sink.h"
#include "platform/ml.h"
#include "platform/resources.h"

namespace {

// A supplied ONNX person-segmentation model.
class OnnxPersonBackend final : public PersonSegmentationBackend {
  public:
    OnnxPersonBackend(std::unique_ptr<MlNetwork> net, std::string path)
        : net_(std::move(net)), path_(std::move(path)) {}

    // The mask takes the size of the model's output, which may differ from the picture's;
    // PersonSegmentor::segment scales it. Each Failed return comes before the mask is written, so
    // a fallback can be given the same one.
    SegmentationStatus segment(const GreyPicture &picture, GreyPicture *mask) override {
        std::vector<float> image(picture.pixels.size());
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = picture.pixels[i] / 255.0f;
        MlOutput out;
        if (!net_->predict(
                {{"image",
                  {1, 1, static_cast<int>(picture.height), static_cast<int>(picture.width)},
                  image.data()}},
                "mask", &out, &error_))
            return SegmentationStatus::Failed;
        if (out.shape.size() < 2) {
            error_ = "its output \"mask\" is not a picture";
            return SegmentationStatus::Failed;
        }
        // Leading dimensions are accepted only if they multiply to 1: {h, w} and {1, 1, h, w}
        // pass, while {1, 2, h, w} holds twice h * w values and is refused.
        const std::int64_t h = out.shape[out.shape.size() - 2], w = out.shape.back();
        if (h < 1 || w < 1 || static_cast<std::size_t>(h * w) != out.data.size()) {
            error_ = "its output \"mask\" is not a picture";
            return SegmentationStatus::Failed;
        }
        mask->width = w;
        mask->height = h;
        mask->pixels.resize(out.data.size());
        for (std::size_t i = 0; i < out.data.size(); ++i) {
            const float v = out.data[i] > 0.0f ? std::min(out.data[i], 1.0f) : 0.0f;  // NaN -> 0
            mask->pixels[i] = static_cast<std::uint8_t>(std::lround(v * 255.0f));
        }
        return SegmentationStatus::Mask;
    }

    std::string name() const override { return "the model " + path_; }
    const std::string &error() const { return error_; }

  private:
    std::unique_ptr<MlNetwork> net_;
    std::string path_;
    std::string error_;
};

// The supplied model while it works; OpenCV's detector from the first picture
// the model cannot segment on (a model that refuses one picture's size or
// names refuses them all).
class ModelWithFallback final : public PersonSegmentationBackend {
  public:
    ModelWithFallback(std::unique_ptr<OnnxPersonBackend> model,
                      std::unique_ptr<PersonSegmentationBackend> fallback)
        : model_(std::move(model)), fallback_(std::move(fallback)) {}

    SegmentationStatus segment(const GreyPicture &picture, GreyPicture *mask) override {
        if (model_) {
            const SegmentationStatus s = model_->segment(picture, mask);
            if (s != SegmentationStatus::Failed) return s;
            CG_LOG_WARNING("person_mask: %s failed (%s); %s makes the masks from now on",
                           model_->name().c_str(), model_->error().c_str(),
                           fallback_->name().c_str());
            // Dropped only after the warning, which reads the model's name and error. The null
            // pointer then sends later pictures straight to the fallback, and this one goes there
            // too, so it still gets a mask.
            model_.reset();
        }
        return fallback_->segment(picture, mask);
    }

    std::string name() const override {
        return model_ ? model_->name() + ", else " + fallback_->name() : fallback_->name();
    }
    // Only the fallback is told: the model keeps nothing from one picture to the next, and one
    // already dropped stays dropped.
    void restart() override { fallback_->restart(); }

  private:
    std::unique_ptr<OnnxPersonBackend> model_;
    std::unique_ptr<PersonSegmentationBackend> fallback_;
};

constexpr int kBlock = 16;

// Mean of each kBlock x kBlock block of a picture (partial blocks at the
// right and bottom edges included).
std::vector<float> block_means(const GreyPicture &p) {
    // Rounded up so that edge remainders get a block: a width of 20 gives 35 / 16 = 2 blocks, the
    // second averaging 4 columns.
    const std::int64_t bw = (p.width + kBlock - 1) / kBlock, bh = (p.height + kBlock - 1) / kBlock;
    std::vector<float> sums(static_cast<std::size_t>(bw * bh), 0.0f);
    std::vector<float> counts(sums.size(), 0.0f);
    for (std::int64_t y = 0; y < p.height; ++y) {
        const std::uint8_t *row = p.pixels.data() + y * p.width;
        float *s = sums.data() + (y / kBlock) * bw;
        float *c = counts.data() + (y / kBlock) * bw;
        for (std::int64_t x = 0; x < p.width; ++x) {
            s[x / kBlock] += row[x];
            c[x / kBlock] += 1.0f;
        }
    }
    // No count is zero, because rounding up creates a block only where at least one sample falls.
    for (std::size_t i = 0; i < sums.size(); ++i) sums[i] /= counts[i];
    return sums;
}

}  // namespace

std::unique_ptr<PersonSegmentationBackend> person_segmentation_default_backend() {
    auto detector = std::make_unique<HogPersonBackend>();
    const auto path = resource_path("models/PersonSegmentation", "onnx");
    if (!path) return detector;
    std::string error;
    // The detector is moved away only on the path that returns here, so the warning below can
    // still ask for its name.
    if (auto net = MlNetwork::load(*path, &error))
        return std::make_unique<ModelWithFallback>(
            std::make_unique<OnnxPersonBackend>(std::move(net), *path), std::move(detector));
    CG_LOG_WARNING("person_mask: the model %s was refused (%s); %s makes the masks", path->c_str(),
                   error.c_str(), detector->name().c_str());
    return detector;
}

// A null backend is replaced, so the other methods call backend_ without a check.
PersonSegmentor::PersonSegmentor(std::unique_ptr<PersonSegmentationBackend> backend)
    : backend_(backend ? std::move(backend) : std::make_unique<NoSegmentationBackend>()) {}

PersonSegmentor &PersonSegmentor::shared() {
    static PersonSegmentor instance(person_segmentation_default_backend());
    return instance;
}

void PersonSegmentor::restart() {
    lastBlocks_.clear();
    // A size of zero matches no picture that reaches the comparison in segment, so the next one
    // goes to the backend.
    lastWidth_ = lastHeight_ = 0;
    backend_->restart();
}

const float *PersonSegmentor::segment(const std::uint16_t *frame, std::int64_t w, std::int64_t h) {
    // Set first so that an early return does not leave the previous frame's status standing.
    lastStatus_ = SegmentationStatus::Failed;
    if (!frame || w < 0 || h < 0) return nullptr;
    const std::int64_t hw = w / 2, hh = h / 2, n = hw * hh;
    // The size is kept even when only the shape changes (4x2 after 2x4).
    if (n != maskCount_ || hw != maskWidth_) {
        maskBuffer_.assign(static_cast<std::size_t>(n), 0.0f);
        maskCount_ = n;
        maskWidth_ = hw;
        maskHeight_ = hh;
    }
    if (n == 0) return nullptr;

    // The quad means scaled from 16 to 8 bits.
    GreyPicture picture;
    picture.width = hw;
    picture.height = hh;
    picture.linear = true;
    picture.pixels.resize(static_cast<std::size_t>(n));
    tbb::parallel_for(std::int64_t(0), hh, [&](std::int64_t r) {
        const std::uint16_t *a = frame + 2 * r * w, *b = a + w;
        std::uint8_t *dst = picture.pixels.data() + r * hw;
        for (std::int64_t c = 0; c < hw; ++c) {
            const std::uint32_t s =
                std::uint32_t(a[2 * c]) + a[2 * c + 1] + b[2 * c] + b[2 * c + 1];
            // Two bits of the shift divide by four and eight reduce the depth: four samples of
            // 65535 add up to 262140, which gives 255.
            dst[c] = static_cast<std::uint8_t>(s >> 10);
        }
    });

    std::vector<float> blocks = block_means(picture);
    // The comparison is with the last picture the backend was given, not with the last frame, so
    // slow changes add up: a block brightening by 0.4 a frame differs by 0.4, 0.8, then 1.2, and
    // the third frame is segmented anew.
    bool same = hw == lastWidth_ && hh == lastHeight_ && blocks.size() == lastBlocks_.size();
    for (std::size_t i = 0; same && i < blocks.size(); ++i)
        same = std::fabs(blocks[i] - lastBlocks_[i]) <= 1.0f;
    if (!same) {
        // Emptied first so that no older mask survives a backend that writes none. A Failed result
        // is kept as well, and unchanged frames repeat it without another attempt.
        lastMask_ = GreyPicture{};
        lastResult_ = backend_->segment(picture, &lastMask_);
        lastBlocks_ = std::move(blocks);
        lastWidth_ = hw;
        lastHeight_ = hh;
    }
    const SegmentationStatus status = lastStatus_ = lastResult_;
    const GreyPicture &m = lastMask_;
    if (status == SegmentationStatus::Failed) return nullptr;
    float *mask = maskBuffer_.data();
    const std::int64_t mw = m.width, mh = m.height;
    // Nobody found gives a mask of zeros, unlike the null of a failure. The buffer may still hold
    // an earlier frame's people, so it has to be cleared.
    if (status == SegmentationStatus::NoPerson || mw < 1 || mh < 1 ||
        m.pixels.size() < static_cast<std::size_t>(mw * mh)) {
        std::fill(maskBuffer_.begin(), maskBuffer_.end(), 0.0f);
        return mask;
    }

    // Bilinear, the mask sample taking the backend's value at the scaled
    // position of its top-left corner.
    auto at = [&](std::int64_t y, std::int64_t x) { return m.pixels[y * mw + x] / 255.0f; };
    tbb::parallel_for(std::int64_t(0), hh, [&](std::int64_t r) {
        const float fy = static_cast<float>(mh) * static_cast<float>(r) / static_cast<float>(hh);
        // With mh = 270 and hh = 540, row 3 lies at 1.5 and mixes rows 1 and 2 equally. The limits
        // keep both rows inside the mask at its lower edge.
        const std::int64_t y0 = std::min<std::int64_t>(mh - 1, static_cast<std::int64_t>(fy));
        const std::int64_t y1 = std::min<std::int64_t>(mh - 1, y0 + 1);
        const float ty = fy - static_cast<float>(y0);
        for (std::int64_t c = 0; c < hw; ++c) {
            const float fx =
                static_cast<float>(mw) * static_cast<float>(c) / static_cast<float>(hw);
            const std::int64_t x0 = std::min<std::int64_t>(mw - 1, static_cast<std::int64_t>(fx));
            const std::int64_t x1 = std::min<std::int64_t>(mw - 1, x0 + 1);
            const float tx = fx - static_cast<float>(x0);
            const float top = (1 - tx) * at(y0, x0) + tx * at(y0, x1);
            const float bottom = (1 - tx) * at(y1, x0) + tx * at(y1, x1);
            mask[r * hw + c] = (1 - ty) * top + ty * bottom;
        }
    });
    // Only the output buffer is blurred; lastMask_ stays sharp, so a run of unchanged frames does
    // not grow softer each time.
    boxBlurMask(mask, hw, hh, 2);
    return mask;
}

namespace {

// One running-sum pass over `count` lines of `len` samples, `step` apart
// along a line and `line_step` between lines.
void box_pass(const float *src, float *dst, std::int64_t count, std::int64_t len, std::int64_t step,
              std::int64_t line_step, std::int64_t radius) {
    const float k = 1.0f / static_cast<float>(2 * radius + 1);
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, count, 16),
                      [&](const tbb::blocked_range<std::int64_t> &lines) {
                          for (std::int64_t l = lines.begin(); l < lines.end(); ++l) {
                              const float *v = src + l * line_step;
                              float *o = dst + l * line_step;
                              auto sample = [&](std::int64_t i) {
                                  return v[std::clamp<std::int64_t>(i, 0, len - 1) * step];
                              };
                              // The window at x = 0 reaches radius samples before the line, which
                              // all read as the first: radius 2 starts with 3 * v[0] + v[1] +
                              // v[2].
                              float sum = static_cast<float>(radius + 1) * v[0];
                              for (std::int64_t i = 1; i <= radius; ++i) sum += sample(i);
                              for (std::int64_t x = 0; x < len; ++x) {
                                  o[x * step] = sum * k;
                                  sum += sample(x + radius + 1);
                                  // The sample leaving the window is read again from src, so dst
                                  // must be another buffer. The cost per sample does not depend on
                                  // the radius.
                                  sum -= sample(x - radius);
                              }
                          }
                      });
}

}  // namespace

void PersonSegmentor::boxBlurMask(float *mask, std::int64_t width, std::int64_t height,
                                  std::int64_t radius) {
    if (!mask || width < 1 || height < 1 || radius < 0) return;
    std::vector<float> tmp(static_cast<std::size_t>(width * height));
    box_pass(mask, tmp.data(), height, width, 1, width, radius);
    // The second pass swaps the steps to run down the columns, which makes the two passes together
    // a square mean, 5 x 5 for radius 2.
    box_pass(tmp.data(), mask, width, height, width, 1, radius);
}
