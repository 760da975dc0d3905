/*
 * Checks that a session's queue controls act on its engine: one queued item is run to completion
 * on a fake core, then a folder is watched and released. The engine is observed directly, while
 * the starting and stopping go through the model.
 */
#include <gtest/gtest.h>

#include <QDir>

#include <filesystem>
#include <fstream>

#include "app/engine/Preferences.h"
#include "app/shell/ModelSession.h"
#include "tests/fixtures/app/FakeCore.h"
#include "tests/fixtures/app/qt_app.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

// A tab's session reaches the engine's queue runs and watched folder.
TEST(ModelSession, QueueAndWatchedFolderReachTheEngine) {
    ensure_qt_app();
    TempDir dir;
    FakeCore core;
    core.frames = 3;
    // Declared before the session, so it is destroyed after it; deps holds plain pointers to it.
    Preferences prefs(QString::fromStdString(dir.file("prefs.ini")));
    SessionModel::Deps deps;
    deps.engineServices.core = core.api();
    deps.engineServices.preferences = &prefs;
    // The model and the engine services share one preferences object.
    deps.preferences = &prefs;
    deps.moviesDir = QString::fromStdString(dir.path());
    deps.tempDir = QString::fromStdString(dir.path());
    deps.now = [] { return 0.0; };
    ModelSession session(std::move(deps), DenoisingSession{});
    SessionModel &model = session.model();
    DenoiseEngine &engine = model.engine();

    QueueItem item;
    item.inputURL = QUrl::fromLocalFile(QString::fromStdString(dir.file("a.mov")));
    item.outputURL = QUrl::fromLocalFile(QString::fromStdString(dir.file("a_out.mov")));
    engine.setQueue({item});
    model.queue().startQueue();
    // Both conditions are needed: the queue must have stopped and no job may remain before the
    // item's status is read.
    ASSERT_TRUE(wait_until([&] { return !engine.isQueueRunning() && engine.jobs().isEmpty(); }));
    EXPECT_EQ(engine.queue()[0].status, QueueItemStatus::done());
    // One item, so exactly one run: a second would mean the item was started twice.
    EXPECT_EQ(core.runsStarted(), 1);

    const std::string folder = dir.file("watched");
    // The folder is created before it is chosen, so the watch starts on an existing, empty
    // directory.
    std::filesystem::create_directory(folder);
    model.queue().chooseWatchFolder(QString::fromStdString(folder));
    EXPECT_TRUE(engine.isWatching());
    model.queue().stopWatchFolder();
    EXPECT_FALSE(engine.isWatching());
}
