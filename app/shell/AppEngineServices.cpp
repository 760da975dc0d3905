/*
 * Fills the EngineServices that a session's engine runs on, from shared instances, the caller's
 * shared objects and small adapters. The largest adapter is findPeople, which turns a colour frame
 * into a grey picture, runs the segmentation backend on it and translates the status into an
 * optional mask.
 */
#include "app/shell/AppEngineServices.h"

#include "accel/person_mask/person_segmentor.h"
#include "app/engine/ErrorLogger.h"
#include "app/engine/Preferences.h"
#include "app/engine/Remux.h"
#include "app/shell/training/TrainingDataManager.h"
#include "app/shell/training/TrainingServices.h"

namespace AppEngineServices {

namespace {

// The default segmenter on a grey copy of the picture; a backend of its own
// per call, so preview jobs running side by side share nothing.
std::optional<PersonMask> findPeople(const FrameImage &image) {
    // No value means that no answer could be had; an empty PersonMask means that the backend ran
    // and found nobody.
    if (image.isNull()) return std::nullopt;
    GreyPicture picture;
    picture.width = image.width;
    picture.height = image.height;
    // Widened before multiplying, so the product is not computed in int. The loop below relies on
    // four bytes per pixel with no padding between rows.
    picture.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
    const auto *px = reinterpret_cast<const std::uint8_t *>(image.rgba.constData());
    // The weights 54, 183 and 19 add up to 256, so the shift by 8 brings the sum back to 0..255:
    // white stays 255 and pure green becomes 183 * 255 >> 8 = 182.
    for (std::size_t i = 0; i < picture.pixels.size(); ++i)
        picture.pixels[i] = static_cast<std::uint8_t>(
            (54 * px[4 * i] + 183 * px[4 * i + 1] + 19 * px[4 * i + 2]) >> 8);
    const auto backend = person_segmentation_default_backend();
    GreyPicture mask;
    const SegmentationStatus status =
        backend ? backend->segment(picture, &mask) : SegmentationStatus::Failed;
    if (status == SegmentationStatus::Failed) return std::nullopt;
    if (status == SegmentationStatus::NoPerson) return PersonMask{};
    // The mask carries the size the backend reported, not the frame's.
    return PersonMask{static_cast<int>(mask.width), static_cast<int>(mask.height),
                      std::move(mask.pixels)};
}

}  // namespace

EngineServices forSession(DesktopFeedback &feedback, std::shared_ptr<OutputClaims> claims,
                          std::shared_ptr<JobPool> jobs) {
    EngineServices s;
    s.core = CoreApi::real();
    s.preferences = &Preferences::shared();
    // Kept as a plain pointer without ownership, unlike the claims and the pool, whose shared
    // ownership is passed on.
    s.feedback = &feedback;
    s.outputClaims = std::move(claims);
    s.jobPool = std::move(jobs);
    s.logger = &ErrorLogger::shared();
    s.flushTrainingData = [] { TrainingServices::store().flush(); };
    s.remux = [](const QString &output, const QString &source, std::int32_t firstFrame) {
        remuxAudioAndTimecode(output, source, firstFrame);
    };
    s.personMask = &findPeople;
    return s;
}

}  // namespace AppEngineServices
