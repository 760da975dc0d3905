#include "accel/person_mask/hog_person_backend.h"

#include <tbb/parallel_for.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>

#include "core/formats/io/log_sink.h"

namespace {

// The detector's window is 64 x 128 with the person about 96 samples tall in
// it: a picture scaled to this height lets it find people down to a tenth of
// the picture's height, whatever the camera's resolution, and keeps the cost
// per frame about the same at every resolution.
constexpr double kWorkHeight = 960;
// Small pictures (below 720p frames) are not blown up beyond this: the
// people found in them are then at least 48 samples tall.
constexpr double kMaxUpscale = 2;
// Between pyramid levels of the detector: a whole search takes coarse steps,
// which miss a few people between two sizes; the searches near the people it
// found take fine ones.
constexpr double kWholeStep = 1.1;
constexpr double kNearStep = 1.05;
// GrabCut's cost grows with the area it cuts: larger people are cut at this
// size (their longer side), then the cut is scaled back. The mask only needs
// their outline at the scale of the softening blur, and one iteration.
constexpr int kCutSide = 64;

// A rectangle of the box given as fractions of its width and height.
struct Part {
    double left, top, right, bottom;
};
// Where, inside a detector window, the person stands (probably person), the
// middle of the body (surely person), the margin that may still be person
// (the box is often a little off), and the part of the body every mask keeps
// even where GrabCut, on a grey picture, loses it to a similar background.
constexpr Part kBody{0.2, 0.08, 0.8, 0.93};
constexpr Part kSpine{0.4, 0.15, 0.6, 0.85};
constexpr Part kReach{-0.05, -0.05, 1.05, 1.05};
constexpr Part kKept{0.3, 0.08, 0.7, 0.93};
// The picture GrabCut sees around a box.
constexpr Part kCrop{-0.25, -0.15, 1.25, 1.15};
// Where a person of the last picture is looked for in the next, and at which
// sizes: from kNearest times theirs, kNearLevels pyramid steps up (0.8 to 1.4
// times). Near them a group of windows needs only kNearSupport, and someone
// the detector misses there stays where they were for kKeepMissed pictures.
constexpr Part kAround{-0.4, -0.2, 1.4, 1.2};
constexpr double kNearest = 0.8;
constexpr int kNearLevels = 12;
constexpr double kNearSupport = 0.5;
constexpr int kKeepMissed = 2;

double overlap(const PersonHit &a, const PersonHit &b) {
    const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    if (w <= 0 || h <= 0) return 0;
    const double common = w * h;
    return common / (a.width * a.height + b.width * b.height - common);
}

// The part of a box, clipped to a width x height picture (empty when outside).
cv::Rect part_of(const PersonHit &box, const Part &p, int width, int height) {
    const int x0 = std::max(0, static_cast<int>(std::lround(box.x + box.width * p.left)));
    const int y0 = std::max(0, static_cast<int>(std::lround(box.y + box.height * p.top)));
    const int x1 = std::min(width, static_cast<int>(std::lround(box.x + box.width * p.right)));
    const int y1 = std::min(height, static_cast<int>(std::lround(box.y + box.height * p.bottom)));
    return x1 > x0 && y1 > y0 ? cv::Rect(x0, y0, x1 - x0, y1 - y0) : cv::Rect();
}

// The picture as the detector wants it: display-referred. A linear picture
// (a camera's quad means) is stretched between its 0.5 % and 99.5 % levels
// and given a display gamma, so shadows keep their edges; an empty result
// means the picture is flat.
cv::Mat detector_picture(const GreyPicture &picture) {
    const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
    const cv::Mat src(h, w, CV_8UC1, const_cast<std::uint8_t *>(picture.pixels.data()));
    if (!picture.linear) return src.clone();
    std::array<std::size_t, 256> histogram{};
    for (std::uint8_t v : picture.pixels) ++histogram[v];
    const std::size_t n = picture.pixels.size(), tail = n / 200;
    int lo = 0, hi = 255;
    for (std::size_t seen = 0; lo < 255 && seen + histogram[lo] <= tail; ++lo)
        seen += histogram[lo];
    for (std::size_t seen = 0; hi > 0 && seen + histogram[hi] <= tail; --hi) seen += histogram[hi];
    if (hi <= lo) return {};
    cv::Mat lut(1, 256, CV_8UC1);
    for (int v = 0; v < 256; ++v) {
        const double t = std::clamp((v - lo) / static_cast<double>(hi - lo), 0.0, 1.0);
        lut.at<std::uint8_t>(v) =
            static_cast<std::uint8_t>(std::lround(255 * std::pow(t, 1 / 2.2)));
    }
    cv::Mat out;
    cv::LUT(src, lut, out);
    return out;
}

// The person of `box` cut out of `picture` (the detector's picture), as a
// mask of the crop `crop`: GrabCut seeded with the body inside the box.
cv::Mat cut_person(const cv::Mat &picture, const PersonHit &box, const cv::Rect &crop) {
    cv::Mat seeds(crop.size(), CV_8UC1, cv::Scalar(cv::GC_BGD));
    const auto seed = [&](const Part &p, int label) {
        const cv::Rect r = part_of(box, p, picture.cols, picture.rows) & crop;
        if (!r.empty()) seeds(r - crop.tl()).setTo(label);
    };
    seed(kReach, cv::GC_PR_BGD);
    seed(kBody, cv::GC_PR_FGD);
    seed(kSpine, cv::GC_FGD);

    const double f =
        std::min(1.0, static_cast<double>(kCutSide) / std::max(crop.width, crop.height));
    cv::Mat grey = picture(crop), small = seeds;
    if (f < 1) {
        const cv::Size size(std::max(1, static_cast<int>(std::lround(crop.width * f))),
                            std::max(1, static_cast<int>(std::lround(crop.height * f))));
        cv::resize(picture(crop), grey, size, 0, 0, cv::INTER_AREA);
        cv::resize(seeds, small, size, 0, 0, cv::INTER_NEAREST);
    }
    cv::Mat colour, bgd, fgd;
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    cv::grabCut(colour, small, cv::Rect(), bgd, fgd, 1, cv::GC_INIT_WITH_MASK);
    cv::Mat person = (small == cv::GC_FGD) | (small == cv::GC_PR_FGD);
    if (f < 1) {
        // Smoothly, so a large person's outline has no steps.
        cv::resize(person, person, crop.size(), 0, 0, cv::INTER_LINEAR);
        cv::threshold(person, person, 127, 255, cv::THRESH_BINARY);
    }
    const cv::Rect kept = part_of(box, kKept, picture.cols, picture.rows) & crop;
    if (!kept.empty()) person(kept - crop.tl()).setTo(255);
    return person;
}

// The detector's raw windows over `region` of `picture`, scaled by s first,
// in the picture's coordinates.
std::vector<PersonHit> search(const cv::HOGDescriptor &hog, const cv::Mat &picture, double s,
                              const cv::Rect &region, double step) {
    cv::Mat work;
    const cv::Size size(static_cast<int>(std::lround(region.width * s)),
                        static_cast<int>(std::lround(region.height * s)));
    std::vector<PersonHit> hits;
    if (size.width < hog.winSize.width || size.height < hog.winSize.height) return hits;
    cv::resize(picture(region), work, size, 0, 0, s > 1 ? cv::INTER_LINEAR : cv::INTER_AREA);
    std::vector<cv::Rect> found;
    std::vector<double> margins;
    // No grouping by OpenCV: its grouping merges people who stand side by
    // side; ours keeps them apart.
    hog.detectMultiScale(work, found, margins, 0.0, cv::Size(8, 8), cv::Size(8, 8), step, 0.0);
    hits.reserve(found.size());
    for (std::size_t i = 0; i < found.size() && i < margins.size(); ++i)
        hits.push_back({region.x + found[i].x / s, region.y + found[i].y / s, found[i].width / s,
                        found[i].height / s, margins[i]});
    return hits;
}

// The cut, or where GrabCut finds no background or no person to learn from
// (a person filling the picture, a flat crop) the body part of the box.
cv::Mat cut_or_body(const cv::Mat &picture, const PersonHit &box, const cv::Rect &crop) {
    try {
        return cut_person(picture, box, crop);
    } catch (const cv::Exception &) {
        cv::Mat cut(crop.size(), CV_8UC1, cv::Scalar(0));
        const cv::Rect body = part_of(box, kBody, picture.cols, picture.rows) & crop;
        if (!body.empty()) cut(body - crop.tl()).setTo(255);
        return cut;
    }
}

}  // namespace

std::vector<PersonHit> group_person_hits(std::vector<PersonHit> hits, double support_needed) {
    std::stable_sort(hits.begin(), hits.end(),
                     [](const PersonHit &a, const PersonHit &b) { return a.score > b.score; });
    std::vector<bool> taken(hits.size(), false);
    std::vector<PersonHit> people;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (taken[i]) continue;
        taken[i] = true;
        double support = hits[i].score, weight = 0;
        PersonHit box;
        const auto add = [&](const PersonHit &h) {
            // Windows below the detector's margin still place the box a little.
            const double k = std::max(h.score, 0.01);
            box.x += k * h.x;
            box.y += k * h.y;
            box.width += k * h.width;
            box.height += k * h.height;
            weight += k;
        };
        add(hits[i]);
        for (std::size_t j = i + 1; j < hits.size(); ++j) {
            if (taken[j] || overlap(hits[i], hits[j]) <= 0.3) continue;
            taken[j] = true;
            support += hits[j].score;
            add(hits[j]);
        }
        if (support < support_needed) continue;
        box.x /= weight;
        box.y /= weight;
        box.width /= weight;
        box.height /= weight;
        box.score = support;
        people.push_back(box);
    }
    std::stable_sort(people.begin(), people.end(),
                     [](const PersonHit &a, const PersonHit &b) { return a.score > b.score; });
    return people;
}

struct HogPersonBackend::Detector {
    cv::HOGDescriptor hog, near;
};

HogPersonBackend::HogPersonBackend() : detector_(std::make_unique<Detector>()) {
    detector_->hog.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
    detector_->near.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
    detector_->near.nlevels = kNearLevels;
}

HogPersonBackend::~HogPersonBackend() = default;

std::string HogPersonBackend::name() const {
    return "OpenCV's HOG people detector";
}

void HogPersonBackend::restart() {
    tracked_.clear();
    trackedWidth_ = trackedHeight_ = 0;
    sinceSearch_ = 0;
}

SegmentationStatus HogPersonBackend::segment(const GreyPicture &picture, GreyPicture *mask) {
    people_.clear();
    const std::int64_t w = picture.width, h = picture.height;
    if (w < 1 || h < 1 || w > 1 << 15 || h > 1 << 15 ||
        picture.pixels.size() < static_cast<std::size_t>(w * h)) {
        tracked_.clear();
        return SegmentationStatus::NoPerson;
    }
    try {
        const cv::Mat tone = detector_picture(picture);
        const bool full =
            sinceSearch_ >= kSearchEvery - 1 || w != trackedWidth_ || h != trackedHeight_;
        sinceSearch_ = full ? 0 : sinceSearch_ + 1;
        trackedWidth_ = w;
        trackedHeight_ = h;
        std::vector<PersonHit> hits;
        if (tone.empty()) {
            // A flat picture holds nobody.
        } else if (full) {
            const double s = std::min(kMaxUpscale, kWorkHeight / static_cast<double>(h));
            hits =
                search(detector_->hog, tone, s, cv::Rect(0, 0, tone.cols, tone.rows), kWholeStep);
        } else {
            // Around each person of the last picture, at sizes from 0.8 to
            // 1.4 times theirs: a person moves and turns a little from one
            // frame to the next. One task a person.
            std::vector<std::vector<PersonHit>> near(tracked_.size());
            tbb::parallel_for(std::size_t(0), tracked_.size(), [&](std::size_t i) {
                const PersonHit &p = tracked_[i];
                const cv::Rect around = part_of(p, kAround, tone.cols, tone.rows);
                if (around.empty() || p.height <= 0) return;
                near[i] = search(detector_->near, tone,
                                 1 / kNearest * detector_->hog.winSize.height / p.height, around,
                                 kNearStep);
            });
            for (const auto &n : near) hits.insert(hits.end(), n.begin(), n.end());
        }
        // Near a person seen a moment ago, weaker evidence will do.
        people_ = group_person_hits(std::move(hits), full ? 1.0 : kNearSupport);
        if (!full)
            for (PersonHit p : tracked_) {
                // The detector misses a person now and then (a turn, a
                // passer-by in front): they stay where they were for a few
                // pictures.
                const bool seen =
                    std::any_of(people_.begin(), people_.end(),
                                [&](const PersonHit &q) { return overlap(p, q) > 0.3; });
                if (!seen && ++p.missed <= kKeepMissed) people_.push_back(p);
            }
        tracked_ = people_;
        if (people_.empty()) return SegmentationStatus::NoPerson;

        std::vector<cv::Mat> cuts(people_.size());
        std::vector<cv::Rect> crops(people_.size());
        tbb::parallel_for(std::size_t(0), people_.size(), [&](std::size_t i) {
            crops[i] = part_of(people_[i], kCrop, tone.cols, tone.rows);
            if (crops[i].width >= 4 && crops[i].height >= 4)
                cuts[i] = cut_or_body(tone, people_[i], crops[i]);
        });
        cv::Mat out(static_cast<int>(h), static_cast<int>(w), CV_8UC1, cv::Scalar(0));
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            if (cuts[i].empty()) continue;
            cv::Mat region = out(crops[i]);
            cv::max(region, cuts[i], region);
        }
        mask->width = w;
        mask->height = h;
        mask->linear = false;
        mask->pixels.assign(out.datastart, out.dataend);
        return SegmentationStatus::Mask;
    } catch (const std::exception &e) {
        // Said once: a failing library fails the same way on every frame.
        if (!reportedFailure_)
            CG_LOG_WARNING("person_mask: OpenCV failed (%s); frames go without a mask", e.what());
        reportedFailure_ = true;
        people_.clear();
        tracked_.clear();
        return SegmentationStatus::Failed;
    }
}
