// The one-frame preview: the untouched frame read from the clip, and the same
// frame denoised by the core into a one-frame movie in a private temporary
// folder and read back; with subject protection on, a person-mask overlay of
// the denoised frame. The newest request wins: every older request's results
// are dropped when they arrive. The pictures are published by signals, all
// of one request together; until then the previous ones stay.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>

#include "app/engine/EngineJob.h"
#include "app/engine/FrameImage.h"
#include "app/engine/JobHost.h"
#include "app/engine/PersonMask.h"

class QTemporaryDir;

// The overlay of a person mask (mw x mh bytes, 255 = person, row stride
// maskStride) over a width x height picture: every pixel R 50, G 120, B 255,
// alpha the mask's share of 100, taken from the mask sample under the pixel.
FrameImage maskOverlay(const std::uint8_t *mask, int mw, int mh, int maskStride, int width,
                       int height, bool invert);

class FramePreview : public QObject {
    Q_OBJECT

  public:
    // masker: the people in a denoised picture, for the subject-protection
    // overlay (empty: no overlay).
    FramePreview(JobHost &host, PersonMasker masker, QObject *parent);
    ~FramePreview() override;

    // Renders frame of path before and after denoising. job: what a run of
    // the clip would be prepared as; the preview keeps its filter settings
    // and runs one frame with windowSize, writing no training data.
    // protect and invert: the subject-protection overlay and its sense.
    void generate(const QString &path, int frame, std::int32_t windowSize, PreparedJob job,
                  bool protect, bool invert);
    // The untouched frame alone, as the original picture (no denoised one):
    // what a clip looks like before anything is rendered.
    void showSource(const QString &path, int frame);
    // Drops the results of every request still on its way (the engine's
    // reset has cleared what they would publish).
    void invalidate();

    // The private folder of this engine's preview movies (made on first use,
    // owner-only); empty before the first preview.
    QString temporaryFolder() const;

  signals:
    void loadingChanged(bool loading);
    // The newest request's render waits for another job's use of the core.
    void waitingChanged(bool waiting);
    void denoisedReady(const FrameImage &image);
    void originalReady(const FrameImage &image);
    void overlayReady(const FrameImage &image);
    // The newest request failed: the user's text of its result (the failure
    // is in the log already).
    void failed(const QString &text);

  private:
    std::shared_ptr<QTemporaryDir> folder();
    // Reads the frame in a job and publishes it while `generation` is the
    // newest request.
    void readSource(const QString &absolute, int frame, std::uint64_t generation);

    JobHost &host_;
    PersonMasker masker_;
    std::uint64_t generation_ = 0;
    QPointer<EngineJob> job_;
    std::shared_ptr<QTemporaryDir> folder_;
};
