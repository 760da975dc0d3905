// A real session model over the scripted core and recorded engine actions,
// with a clip loaded and analysed, for widgets that bind to the model. The
// test plays the engine: it publishes preview pictures and thumbnails.
#pragma once

#include <QString>
#include <memory>

#include "app/engine/FrameImage.h"
#include "app/engine/Preferences.h"
#include "app/workspace/model/SessionModel.h"
#include "tests/fixtures/app/FakeCore.h"
#include "tests/fixtures/app/FakeEngineActions.h"
#include "tests/fixtures/temp_dir.h"

struct ModelRig {
    testkit::TempDir tmp;
    QString root;
    testkit::FakeCore core;
    FakeEngineActions actions;
    std::unique_ptr<Preferences> prefs;
    std::unique_ptr<SessionModel> model;
    int frames;

    explicit ModelRig(int frameCount = 100);
    DenoiseEngine &engine() const { return model->engine(); }
    // Loads a clip of the rig's frame count and ends its analysis.
    void loadClip();
    // Publishes a preview the way the engine does: the loading flag, the
    // denoised frame and (when given) the original frame.
    void publishPreview(const FrameImage &denoised, const FrameImage &original = {});
    // Writes a text file under the rig's folder and returns its path.
    QString writeFile(const QString &name, const QByteArray &bytes) const;
    // Waits until no scope measurement or LUT application is under way.
    bool settle() const;
};

// A picture of w x h pixels in one colour.
FrameImage solidImage(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b);
// A picture of four vertical bands of the given colours (each 0xRRGGBB).
FrameImage bandsImage(int w, int h, const std::array<quint32, 4> &colours);
