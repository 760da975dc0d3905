// Person masks from what Debian's OpenCV ships: the HOG people detector of
// objdetect finds standing and walking people, a greedy grouping turns its
// overlapping windows into one box per person, and GrabCut cuts each person
// out of the picture around their box. No model file is needed, so this is
// the backend of every build; a supplied segmentation model takes precedence.
//
// A search of the whole picture costs about a second of processor time, at
// any resolution, so it runs on every kSearchEvery-th picture only; the
// pictures between look for the last picture's people near where they were
// and at about their size, for a small part of that. Someone who walks in is found by the
// next whole search. The backend expects a clip's pictures in order; a
// picture of another size starts with a whole search.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "accel/person_mask/segmentation_backend.h"

// One detector window (or a group of them) in picture coordinates; `score` is
// the detector's margin, or the sum of the margins of a group.
struct PersonHit {
    double x = 0, y = 0, width = 0, height = 0, score = 0;
    int missed = 0;  // pictures since the detector last saw this person
};

// The people among the detector's raw windows: the strongest window gathers
// every window that overlaps it by more than 0.3 of their union; a group
// counts when its scores add up to at least `support`, and its box is the
// mean of its windows weighted by score. Strongest group first.
std::vector<PersonHit> group_person_hits(std::vector<PersonHit> hits, double support = 1.0);

class HogPersonBackend final : public PersonSegmentationBackend {
  public:
    static constexpr int kSearchEvery = 8;

    HogPersonBackend();
    ~HogPersonBackend() override;

    // NoPerson when the detector finds nobody (a picture too flat or too small
    // to hold a person included), Mask with the picture's own size otherwise,
    // Failed only when OpenCV fails.
    SegmentationStatus segment(const GreyPicture &picture, GreyPicture *mask) override;
    std::string name() const override;
    // The next picture gets a whole search, and nobody is looked for where
    // the last clip had them.
    void restart() override;

    // The people of the last picture, in its coordinates.
    const std::vector<PersonHit> &people() const { return people_; }

  private:
    struct Detector;
    std::unique_ptr<Detector> detector_;
    std::vector<PersonHit> people_, tracked_;
    std::int64_t trackedWidth_ = 0, trackedHeight_ = 0;
    int sinceSearch_ = 0;
    bool reportedFailure_ = false;
};
