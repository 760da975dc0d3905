// What a person-mask backend takes and gives: an 8-bit picture of a frame in,
// a mask (or the reason there is none) out. Kept apart from the segmentor so
// that a backend and the segmentor that chooses among them depend on this,
// not on each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// An 8-bit grey picture, row-major with no gap between rows. `linear` marks
// values proportional to the light (a camera's quad means), as against a
// picture encoded for display.
struct GreyPicture {
    std::int64_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    bool linear = false;
};

// What a backend made of one picture.
enum class SegmentationStatus {
    Failed,    // no mask could be made: the caller goes on without one
    NoPerson,  // the backend ran and found nothing: a mask of zeros
    Mask,      // `mask` holds the person mask at the backend's own size, 255 = person
};

class PersonSegmentationBackend {
  public:
    virtual ~PersonSegmentationBackend() = default;
    // Called one frame at a time from one thread.
    virtual SegmentationStatus segment(const GreyPicture &picture, GreyPicture *mask) = 0;
    // What makes the masks, for the run's log ("OpenCV's HOG people detector").
    virtual std::string name() const = 0;
    // A new clip starts: what the last pictures held is no guide to the next.
    virtual void restart() {}
};

// The backend of a build without a segmentation model: it never makes a mask,
// so subject protection falls back to the plain blend.
class NoSegmentationBackend final : public PersonSegmentationBackend {
  public:
    SegmentationStatus segment(const GreyPicture &, GreyPicture *) override {
        return SegmentationStatus::Failed;
    }
    std::string name() const override { return "no segmentation"; }
};
