// The person mask of a Bayer frame: one float per 2 x 2 Bayer quad, near 1
// where a person is and near 0 elsewhere, for the CNN post-filter's subject
// protection. A backend segments an 8-bit picture of the frame; the segmentor
// builds that picture, resamples the backend's mask onto the quad grid and
// softens it with a small box blur.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "accel/person_mask/segmentation_backend.h"

// The backend to use in this process: the ONNX model "PersonSegmentation.onnx"
// among the resources when one is supplied (input "image" 1x1xHxW, the picture
// / 255; output "mask" 1x1xhxw of values 0..1 at any size), with OpenCV's HOG
// people detector taking over for good once the model fails on a picture; the
// HOG detector alone without a model, and when the model file cannot be read
// (said on standard error).
std::unique_ptr<PersonSegmentationBackend> person_segmentation_default_backend();

class PersonSegmentor {
  public:
    explicit PersonSegmentor(std::unique_ptr<PersonSegmentationBackend> backend);
    PersonSegmentor(const PersonSegmentor &) = delete;
    PersonSegmentor &operator=(const PersonSegmentor &) = delete;

    // The mask of a width x height Bayer frame (maskWidth() x maskHeight()
    // floats, width/2 x height/2), or null when no mask could be made. The
    // values belong to the object and are overwritten by the next call, which
    // also replaces the buffer when the frame size changes: copy them out
    // first. Not re-entrant.
    const float *segment(const std::uint16_t *frame, std::int64_t width, std::int64_t height);

    // A new clip starts: the next frame is segmented afresh, with nothing
    // carried over from the frames before.
    void restart();

    // The outcome of the last call to segment().
    SegmentationStatus lastStatus() const { return lastStatus_; }
    std::string backendName() const { return backend_->name(); }

    // A separable box filter of 2 * radius + 1 taps with edge samples
    // repeated, in place; lines shorter than the filter repeat their last
    // sample too.
    static void boxBlurMask(float *mask, std::int64_t width, std::int64_t height,
                            std::int64_t radius);

    const float *maskBuffer() const { return maskBuffer_.empty() ? nullptr : maskBuffer_.data(); }
    std::int64_t maskCount() const { return maskCount_; }
    std::int64_t maskWidth() const { return maskWidth_; }
    std::int64_t maskHeight() const { return maskHeight_; }

    // The process-wide instance over the default backend, made on first use.
    static PersonSegmentor &shared();

  private:
    std::unique_ptr<PersonSegmentationBackend> backend_;
    std::vector<float> maskBuffer_;
    std::int64_t maskCount_ = 0, maskWidth_ = 0, maskHeight_ = 0;
    SegmentationStatus lastStatus_ = SegmentationStatus::Failed;
    // The last picture's 16 x 16 block means and what the backend made of it:
    // a picture whose blocks all match it within a level (the same frame
    // again, after the post-filter's first pass, or a still scene) reuses it.
    std::vector<float> lastBlocks_;
    std::int64_t lastWidth_ = 0, lastHeight_ = 0;
    SegmentationStatus lastResult_ = SegmentationStatus::Failed;
    GreyPicture lastMask_;
};
