/*
 * Builds a real session model on a scripted core and records the engine operations it asks for.
 * The constructor prepares folders and preferences, hands them over as dependencies and gives
 * `ops` its engine pointer only once the model, which owns the engine, exists. A test then
 * registers a file with clip() and plays the end of its analysis with loadReady(). The destructor
 * shuts the engine down while the model and everything it points to are still alive.
 */
#include "tests/app/workspace/model_harness.h"

#include <QDir>
#include <QFile>

void RecordedEngineOps::analyze(const QString &path) {
    analysed << path;
    // The analysis stays at zero progress until the test moves the engine on, as loadReady() does.
    if (engine) engine->setState(EngineState::analyzing(0));
}

void RecordedEngineOps::processQueueConcurrently() {
    ++concurrentRuns;
    if (engine) engine->setQueueRunning(true);
}

void RecordedEngineOps::setWatchFolder(const std::optional<QString> &folder, std::int32_t window,
                                       float strength, float spatial) {
    watches.push_back({folder, window, strength, spatial});
    if (engine) {
        engine->setWatchFolderURL(folder ? QUrl::fromLocalFile(*folder) : QUrl());
        engine->setWatching(folder.has_value());
    }
}

QueueItem queueJob(const QString &file, QueueItemStatus status, int start, int end) {
    QueueItem q;
    q.id = QUuid::createUuid();
    q.inputURL = QUrl::fromLocalFile("/footage/" + file);
    q.outputURL = QUrl::fromLocalFile("/footage/out_" + file);
    q.status = status;
    q.startFrame = start;
    q.endFrame = end;
    return q;
}

ModelHarness::ModelHarness() {
    root = QString::fromStdString(tmp.path());
    QDir(root).mkpath("Movies");
    QDir(root).mkpath("clips");
    prefs = std::make_unique<Preferences>(root + "/prefs.ini");
    // Start from the session's own defaults (strength 1.5, window 15).
    prefs->setRememberSettings(false);
    CoreApi api = core.api();
    // Counts are looked up when the core is asked, so clips added after construction are found.
    // Any other path has 100 frames.
    api.probe_frame_count = [this](const char *path) {
        auto it = frames.find(path);
        return it != frames.end() ? it->second : 100;
    };
    SessionModel::Deps deps;
    deps.engineServices.core = api;
    deps.engineServices.preferences = prefs.get();
    deps.engineServices.feedback = &feedback;
    deps.actions = &ops;
    deps.preferences = prefs.get();
    deps.moviesDir = root + "/Movies";
    deps.tempDir = root + "/tmp";
    deps.now = [this] { return clock; };
    deps.sdkAvailable = [] { return false; };
    deps.libraryFolder = [] { return std::nullopt; };
    DenoisingSession session;
    session.id = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    model = std::make_unique<SessionModel>(std::move(deps), std::move(session));
    // Must come before appear(), so that operations called from there already reach an engine.
    ops.engine = &model->engine();
    model->appear();
}

ModelHarness::~ModelHarness() {
    model->engine().shutdown();
    model.reset();
}

QString ModelHarness::clip(const QString &name, int kind, int count) {
    const QString path = root + "/clips/" + name;
    // An input of kind 1 is a folder unless its name is that of a single .dng file.
    if (kind == 1 && !name.endsWith(".dng")) {
        QDir(root).mkpath("clips/" + name);
    } else {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
    }
    core.setFormat(path.toStdString(), kind);
    frames[path.toStdString()] = count;
    return path;
}

void ModelHarness::loadReady(const QString &path, float motion) {
    model->loadInput(path);
    // The motion goes in before the ready state, so that whatever reacts to ready reads the new
    // value.
    model->engine().setMotionAvg(motion);
    model->engine().setState(EngineState::ready());
}
