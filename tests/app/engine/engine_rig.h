// One engine over a fake core, recording feedback, preferences and a log of
// its own in a temporary folder: the rig of the engine's tests.
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/engine/DenoiseEngine.h"
#include "app/engine/ErrorLogger.h"
#include "app/engine/Preferences.h"
#include "tests/fixtures/app/FakeCore.h"
#include "tests/fixtures/app/RecordingDesktopFeedback.h"
#include "tests/fixtures/app/qt_app.h"
#include "tests/fixtures/temp_dir.h"

namespace testkit {

struct Rig {
    TempDir dir;
    FakeCore core;
    RecordingDesktopFeedback feedback;
    std::unique_ptr<Preferences> prefs;
    std::unique_ptr<ErrorLogger> logger;
    int flushes = 0;
    QStringList trace;  // feedback and flush, in order
    // The fake core's entries take no lock unless given one here.
    std::recursive_mutex *runLock = nullptr;
    std::unique_ptr<DenoiseEngine> engine;

    Rig() {
        ensure_qt_app();
        prefs = std::make_unique<Preferences>(QString::fromStdString(dir.file("prefs.ini")));
        logger = std::make_unique<ErrorLogger>(QString::fromStdString(dir.file("logs")));
        engine = make();
    }

    std::unique_ptr<DenoiseEngine> make(
        std::function<void(const QString &, const QString &, std::int32_t)> remux = {}) {
        EngineServices s;
        s.core = core.api();
        s.core.run_lock = runLock;
        s.preferences = prefs.get();
        s.feedback = &feedback;
        s.logger = logger.get();
        s.flushTrainingData = [this] {
            ++flushes;
            feedback.events << QStringLiteral("flush");
        };
        s.remux = std::move(remux);
        return std::make_unique<DenoiseEngine>(std::move(s));
    }

    // An engine over the real core with the rig's preferences, feedback and log.
    std::unique_ptr<DenoiseEngine> makeReal() {
        EngineServices s;
        s.core = CoreApi::real();
        s.preferences = prefs.get();
        s.feedback = &feedback;
        s.logger = logger.get();
        return std::make_unique<DenoiseEngine>(std::move(s));
    }

    JobSpec spec(const std::string &out = "out.mov") {
        JobSpec s;
        s.inputPath = QString::fromStdString(dir.file("in.mov"));
        s.outputPath = QString::fromStdString(dir.file(out));
        s.strength = 1.2f;
        s.windowSize = 11;
        s.spatialStrength = 0.25f;
        return s;
    }

    bool waitForEnd(DenoiseEngine &e) {
        return wait_until([&] {
            const EngineState::Kind k = e.state().kind;
            return (k == EngineState::Kind::Done || k == EngineState::Kind::Failed ||
                    k == EngineState::Kind::Cancelled) &&
                   e.canStartRun();
        });
    }

    QString log() {
        logger->waitUntilIdle();
        QFile f(logger->logFile());
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll());
    }
};

}  // namespace testkit
