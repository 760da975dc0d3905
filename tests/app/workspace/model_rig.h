// A real session model for widget tests: the scripted core, recorded engine
// actions, recorded desktop feedback and preferences in a temporary folder
// (remembered settings off, so a tab starts from its own values). The test
// plays the engine: analysis, previews, thumbnails, queue runs and the watched
// folder. Single runs go through the engine and the scripted core.
#pragma once

#include <QString>
#include <array>
#include <functional>
#include <map>
#include <memory>

#include "app/engine/FrameImage.h"
#include "app/engine/Preferences.h"
#include "app/workspace/model/SessionModel.h"
#include "tests/fixtures/app/FakeCore.h"
#include "tests/fixtures/app/FakeEngineActions.h"
#include "tests/fixtures/app/RecordingDesktopFeedback.h"
#include "tests/fixtures/temp_dir.h"

struct ModelRig {
    enum class Start { Hidden, Shown };

    testkit::TempDir tmp;
    QString root;
    testkit::FakeCore core;
    FakeEngineActions actions;
    testkit::RecordingDesktopFeedback feedback;
    std::unique_ptr<Preferences> prefs;
    int frames;                              // of a clip without its own count
    std::map<std::string, int> frameCounts;  // by path, from clip()
    double clock = 1000;
    // Where output goes beside an editor library; none unless a test sets it.
    std::function<std::optional<QString>()> libraryFolder;
    std::unique_ptr<SessionModel> model;

    // Shown: the tab has appeared, as a session view on screen makes it.
    explicit ModelRig(int frameCount = 100, Start start = Start::Hidden);
    ~ModelRig();
    DenoiseEngine &engine() const { return model->engine(); }

    // Loads a clip of the rig's frame count and ends its analysis.
    void loadClip();
    // A clip file of a given input kind and frame count under clips/.
    QString clip(const QString &name, int kind = 0, int count = 100);
    // Loads a clip and ends its analysis with the given motion.
    void loadReady(const QString &path, float motion = 0.5f);
    // Publishes a preview the way the engine does: the loading flag, the
    // denoised frame and (when given) the original frame.
    void publishPreview(const FrameImage &denoised, const FrameImage &original = {});
    // Writes a text file under the rig's folder and returns its path.
    QString writeFile(const QString &name, const QByteArray &bytes) const;
    // Waits until no scope measurement or LUT application is under way.
    bool settle() const;
};

// A queue job of a file under /footage in a given status.
QueueItem queueJob(const QString &file, QueueItemStatus status, int start = 0, int end = -1);

// A picture of w x h pixels in one colour.
FrameImage solidImage(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b);
// A picture of four vertical bands of the given colours (each 0xRRGGBB).
FrameImage bandsImage(int w, int h, const std::array<quint32, 4> &colours);
