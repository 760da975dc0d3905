// Stand-ins for the engine operations the session reaches through
// EngineActions, recording each call; the test plays the engine's part.
#pragma once

#include <QStringList>
#include <optional>
#include <vector>

#include "app/engine/DenoiseEngine.h"
#include "app/workspace/model/EngineActions.h"

// Calls are counted or appended in order, so a test can check both how often and with what they
// came. The engine pointer is borrowed, not owned, and may stay null while calls are only being
// recorded.
class FakeEngineActions : public EngineActions {
 public:
  struct Preview {
    QString path;
    int frame;
    std::int32_t window;
    float strength;
    float spatial;
  };
  // An empty folder records a request to stop watching.
  struct Watch {
    std::optional<QString> folder;
    std::int32_t window;
    float strength;
    float spatial;
  };

  DenoiseEngine *engine = nullptr;  // set once the session exists
  QStringList analysed;
  int analysisCancels = 0;
  std::vector<Preview> previews;
  QStringList scrubGenerators;
  std::vector<qint64> scrubRequests;
  int sequentialRuns = 0;
  int concurrentRuns = 0;
  int queueCancels = 0;
  std::vector<Watch> watches;

  void analyze(const QString &path) override;
  // Only counts: the engine keeps its analysing state until the test changes it.
  void cancelAnalysis() override { ++analysisCancels; }
  void generatePreview(const QString &path, int frame, std::int32_t window, float strength,
                       float spatial) override {
    previews.push_back({path, frame, window, strength, spatial});
  }
  void prepareScrubGenerator(const QString &path) override { scrubGenerators << path; }
  void requestScrubThumbnail(qint64 frame) override { scrubRequests.push_back(frame); }
  // Unlike the concurrent run, this leaves the engine's queue flag alone.
  void processQueue() override { ++sequentialRuns; }
  void processQueueConcurrently() override;
  void cancelQueueJobs() override { ++queueCancels; }
  void setWatchFolder(const std::optional<QString> &folder, std::int32_t window, float strength,
                      float spatial) override {
    watches.push_back({folder, window, strength, spatial});
    // The call is already recorded here, so requests made before the engine exists still show up.
    // Without a folder the engine gets an empty URL and stops watching.
    if (engine) {
      engine->setWatchFolderURL(folder ? QUrl::fromLocalFile(*folder) : QUrl());
      engine->setWatching(folder.has_value());
    }
  }

  // The analysis ends: motion found, state ready.
  void finishAnalysis(float motion = 0.5f);
};
