/*
 * Opens a clip in a background job and renders single frames of it in further jobs. prepare
 * publishes the opened reader as generator_ when its job finishes; request restarts the pause
 * timer, whose timeout runs render. The counters clip_ and requestId_ are captured when a job
 * starts and compared when it finishes, so late results are dropped.
 */
#include "app/engine/ScrubThumbnails.h"

#include <QFileInfo>
#include <QUrl>

#include <cmath>
#include <mutex>

#include "app/engine/ClipFrameReader.h"

// The open clip, shared by the render jobs one at a time.
struct ScrubThumbnails::Generator {
    // Held by each job while it uses reader or opened, since several jobs can share one Generator.
    std::mutex mutex;
    ClipFrameReader reader;
    bool opened = false;
};

ScrubThumbnails::ScrubThumbnails(JobHost &host, QObject *parent) : QObject(parent), host_(host) {
    debounce_.setSingleShot(true);
    debounce_.setInterval(kDebounceMs);
    connect(&debounce_, &QTimer::timeout, this, &ScrubThumbnails::render);
}

ScrubThumbnails::~ScrubThumbnails() = default;

void ScrubThumbnails::prepare(const QString &path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // Both counters advance first, so finish handlers still pending for the previous clip fail
    // their comparison.
    ++clip_;
    ++requestId_;
    debounce_.stop();
    emit clipChanged(QUrl::fromLocalFile(absolute));
    // Drops only this object's reference: a running job holds its own shared pointer. Until the
    // new set-up finishes, render returns at once.
    generator_.reset();
    emit thumbnailReady({});
    fps_ = 30;
    emit fpsChanged(fps_);

    auto generator = std::make_shared<Generator>();
    EngineJob *job = host_.startJob([absolute, generator](ProgressState &) {
        std::lock_guard<std::mutex> lock(generator->mutex);
        generator->opened = generator->reader.open(absolute);
        return generator->opened ? 0 : -1;
    });
    job->stopPolling();
    const std::uint64_t clip = clip_;
    connect(job, &EngineJob::finished, this, [this, clip, generator](int) {
        // A set-up of an earlier clip leaves the current one alone.
        if (clip != clip_) return;
        float fps = 30;
        {
            std::lock_guard<std::mutex> lock(generator->mutex);
            if (generator->opened && generator->reader.fps() > 0) fps = generator->reader.fps();
        }
        fps_ = fps;
        emit fpsChanged(fps_);
        // Published even when the clip could not be opened. isReady then turns true, and render
        // jobs end with -1 at their opened check.
        generator_ = generator;
    });
}

void ScrubThumbnails::request(qint64 frame) {
    ++requestId_;
    pendingFrame_ = frame;
    // Starting a running timer restarts its interval, so only the last request of a quick series
    // reaches render.
    debounce_.start();
}

void ScrubThumbnails::render() {
    if (!generator_) return;
    const float fps = fps_;
    if (!(fps > 0) || !std::isfinite(fps)) return;
    // The position as a time on the clip's own clock, and back to its frame.
    const double seconds = static_cast<double>(pendingFrame_) / fps;
    std::shared_ptr<Generator> generator = generator_;
    const std::uint64_t id = requestId_;
    auto image = std::make_shared<FrameImage>();
    EngineJob *job = host_.startJob([generator, seconds, image](ProgressState &) {
        std::lock_guard<std::mutex> lock(generator->mutex);
        if (!generator->opened) return -1;
        const float rate = generator->reader.fps() > 0 ? generator->reader.fps() : 30.0f;
        // Rounds to the nearest frame: frame 100 at 25 fps is 4.0 s, and floor(4.0 * 25 + 0.5) =
        // 100. Without the half, a product just under 100 would give frame 99.
        const double index = std::floor(seconds * rate + 0.5);
        // Written as a negation so that NaN is refused too; the upper bound is the largest int,
        // checked before the cast.
        if (!(index >= 0) || index > 2147483647.0) return -1;
        RenderOptions options;
        options.maxWidth = kMaxSize;
        options.maxHeight = kMaxSize;
        *image = generator->reader.render(static_cast<int>(index), options);
        return image->isNull() ? -1 : 0;
    });
    job->stopPolling();
    // The QPointer turns null when the job object is deleted, which is what lets isIdle become
    // true again.
    rendering_ = job;
    connect(job, &EngineJob::finished, this, [this, id, image](int r) {
        if (r != 0 || id != requestId_) return;
        emit thumbnailReady(*image);
    });
}
