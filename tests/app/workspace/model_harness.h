// A real session model for widget tests: the scripted core, recording engine
// operations, recording desktop feedback and preferences in a temporary
// folder. Single runs go through the engine and the scripted core; analysis,
// queue runs and the watched folder are played by the test through `ops`.
#pragma once

#include <QStringList>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/engine/Preferences.h"
#include "app/workspace/model/EngineActions.h"
#include "app/workspace/model/SessionModel.h"
#include "tests/fixtures/app/FakeCore.h"
#include "tests/fixtures/app/RecordingDesktopFeedback.h"
#include "tests/fixtures/temp_dir.h"

// The engine operations the session model calls, recorded.
class RecordedEngineOps : public EngineActions {
public:
    struct Watch {
        std::optional<QString> folder;
        std::int32_t window;
        float strength;
        float spatial;
    };
    DenoiseEngine *engine = nullptr;
    QStringList analysed;
    int sequentialRuns = 0;
    int concurrentRuns = 0;
    int queueCancels = 0;
    std::vector<Watch> watches;

    void analyze(const QString &path) override;
    void cancelAnalysis() override {}
    void generatePreview(const QString &, int, std::int32_t, float, float) override {}
    void prepareScrubGenerator(const QString &) override {}
    void requestScrubThumbnail(qint64) override {}
    void processQueue() override { ++sequentialRuns; }
    void processQueueConcurrently() override;
    void cancelQueueJobs() override { ++queueCancels; }
    void setWatchFolder(const std::optional<QString> &folder, std::int32_t window, float strength,
                        float spatial) override;
};

// A queue job of a file under /footage in a given status.
QueueItem queueJob(const QString &file, QueueItemStatus status, int start = 0, int end = -1);

struct ModelHarness {
    ModelHarness();
    ~ModelHarness();

    // A clip file of a given input kind and frame count.
    QString clip(const QString &name, int kind = 0, int frames = 100);
    // Loads a clip and ends its analysis with the given motion.
    void loadReady(const QString &path, float motion = 0.5f);

    testkit::TempDir tmp;
    QString root;
    testkit::FakeCore core;
    RecordedEngineOps ops;
    testkit::RecordingDesktopFeedback feedback;
    std::unique_ptr<Preferences> prefs;
    std::map<std::string, int> frames;
    double clock = 1000;
    std::unique_ptr<SessionModel> model;
};
