// Thumbnails for the trim scrubber: the clip is opened once per load (its
// frame rate read), and each scrub position is rendered at most 480 x 480
// after a 60 ms pause, so a quick drag renders only where it rests. A newer
// request, or another clip, drops every older request's thumbnail. What it
// finds is published by signals.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>

#include "app/engine/FrameImage.h"
#include "app/engine/JobHost.h"

class ScrubThumbnails : public QObject {
    Q_OBJECT

  public:
    static constexpr int kDebounceMs = 60;
    static constexpr int kMaxSize = 480;

    ScrubThumbnails(JobHost &host, QObject *parent);
    ~ScrubThumbnails() override;

    void prepare(const QString &path);
    void request(qint64 frame);
    // Whether the clip's set-up has finished (requests before it render
    // nothing).
    bool isReady() const { return static_cast<bool>(generator_); }
    // No request waiting for its pause and none rendering.
    bool isIdle() const { return !debounce_.isActive() && !rendering_; }

  signals:
    // The clip being prepared (absolute).
    void clipChanged(const QUrl &clip);
    // The clip's frame rate: 30 until its set-up has read it.
    void fpsChanged(float fps);
    // A rendered thumbnail; null when a new clip starts.
    void thumbnailReady(const FrameImage &image);

  private:
    struct Generator;

    void render();

    JobHost &host_;
    float fps_ = 30;
    QTimer debounce_;
    std::uint64_t clip_ = 0;
    std::uint64_t requestId_ = 0;
    qint64 pendingFrame_ = 0;
    std::shared_ptr<Generator> generator_;
    QPointer<QObject> rendering_;
};
