// The one-frame preview: the untouched frame read from the clip, and the same
// frame denoised by the core into a one-frame movie in a private temporary
// folder and read back; with subject protection on, a person-mask overlay of
// the denoised frame. The newest request wins: every older request's results
// are dropped when they arrive.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>

#include "app/engine/EngineJob.h"
#include "app/engine/FrameImage.h"

class DenoiseEngine;
class QTemporaryDir;

// The overlay of a person mask (mw x mh bytes, 255 = person, row stride
// maskStride) over a width x height picture: every pixel R 50, G 120, B 255,
// alpha the mask's share of 100, taken from the mask sample under the pixel.
FrameImage maskOverlay(const std::uint8_t *mask, int mw, int mh, int maskStride, int width,
                       int height, bool invert);

class FramePreview : public QObject {
    Q_OBJECT

  public:
    explicit FramePreview(DenoiseEngine *engine);
    ~FramePreview() override;

    void generate(const QString &path, int frame, std::int32_t windowSize, float strength,
                  float spatialStrength);
    // The untouched frame alone, as the original picture (no denoised one):
    // what a clip looks like before anything is rendered.
    void showSource(const QString &path, int frame);
    // Drops the results of every request still on its way (the engine's
    // reset has cleared what they would publish).
    void invalidate();

    // The private folder of this engine's preview movies (made on first use,
    // owner-only); empty before the first preview.
    QString temporaryFolder() const;

  private:
    std::shared_ptr<QTemporaryDir> folder();
    // Reads the frame in a job and publishes it while `generation` is the
    // newest request.
    void readSource(const QString &absolute, int frame, std::uint64_t generation);

    DenoiseEngine *engine_;
    std::uint64_t generation_ = 0;
    QPointer<EngineJob> job_;
    std::shared_ptr<QTemporaryDir> folder_;
};
