// The session's engine operations over a DenoiseEngine: analysis, previews,
// scrub thumbnails, the queue runs and the watched folder all go to the engine.
#pragma once

#include <QPointer>

#include "app/engine/DenoiseEngine.h"
#include "app/workspace/model/EngineActions.h"

class EngineSessionActions final : public EngineActions {
  public:
    EngineSessionActions() = default;
    explicit EngineSessionActions(DenoiseEngine *engine) : engine_(engine) {}

    // The engine is made by the session model that receives these actions,
    // so it is attached once both exist.
    void attach(DenoiseEngine *engine) { engine_ = engine; }

    void analyze(const QString &path) override;
    void cancelAnalysis() override;
    void generatePreview(const QString &path, int frame, std::int32_t windowSize, float strength,
                         float spatialStrength) override;
    void showSourceFrame(const QString &path, int frame) override;
    void prepareScrubGenerator(const QString &path) override;
    void requestScrubThumbnail(qint64 frame) override;
    void processQueue() override;
    void processQueueConcurrently() override;
    void cancelQueueJobs() override;
    void setWatchFolder(const std::optional<QString> &folder, std::int32_t windowSize,
                        float strength, float spatialStrength) override;

  private:
    QPointer<DenoiseEngine> engine_;
};
