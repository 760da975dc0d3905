// Thumbnails for the trim scrubber: the clip is opened once per load (its
// frame rate read), and each scrub position is rendered at most 480 x 480
// after a 60 ms pause, so a quick drag renders only where it rests. A newer
// request, or another clip, drops every older request's thumbnail.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>

class DenoiseEngine;

class ScrubThumbnails : public QObject {
    Q_OBJECT

  public:
    static constexpr int kDebounceMs = 60;
    static constexpr int kMaxSize = 480;

    explicit ScrubThumbnails(DenoiseEngine *engine);
    ~ScrubThumbnails() override;

    void prepare(const QString &path);
    void request(qint64 frame);
    // Whether the clip's set-up has finished (requests before it render
    // nothing).
    bool isReady() const { return static_cast<bool>(generator_); }
    // No request waiting for its pause and none rendering.
    bool isIdle() const { return !debounce_.isActive() && !rendering_; }

  private:
    struct Generator;

    void render();

    DenoiseEngine *engine_;
    QTimer debounce_;
    std::uint64_t clip_ = 0;
    std::uint64_t requestId_ = 0;
    qint64 pendingFrame_ = 0;
    std::shared_ptr<Generator> generator_;
    QPointer<QObject> rendering_;
};
