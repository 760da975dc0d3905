// The engine operations the session needs that the engine does not offer
// yet: analysis, previews, scrub thumbnails, queue runs and the watched
// folder. The session calls them through this interface; the engine's own
// implementation plugs in here, and tests use a fake. Every call is made on
// the main thread and returns at once; results arrive through the engine's
// published fields.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

class EngineActions {
 public:
  virtual ~EngineActions() = default;

  // Starts the analysis of a clip (motion probe and camera lookup); the
  // engine's state is analyzing until it ends ready.
  virtual void analyze(const QString &path) = 0;
  // Stops the analysis only, whatever else runs.
  virtual void cancelAnalysis() = 0;
  virtual void generatePreview(const QString &path, int frame, std::int32_t windowSize, float strength,
                               float spatialStrength) = 0;
  // Reads one frame as shot and publishes it as the original picture, with
  // no denoised one.
  virtual void showSourceFrame(const QString &path, int frame) = 0;
  virtual void prepareScrubGenerator(const QString &path) = 0;
  // Debounced: only the latest of quick requests is rendered.
  virtual void requestScrubThumbnail(qint64 frame) = 0;
  // Runs the pending items one after another (the queue-running flag is set
  // by the caller first).
  virtual void processQueue() = 0;
  // Runs every pending item at once unless a queue run is under way.
  virtual void processQueueConcurrently() = 0;
  // Raises the cancel flag of every running queue job (sequential or all at
  // once); the items then end failed with "Cancelled.".
  virtual void cancelQueueJobs() = 0;
  virtual void setWatchFolder(const std::optional<QString> &folder, std::int32_t windowSize,
                              float strength, float spatialStrength) = 0;
};
