/*
 * Assembles a real session model with scripted core and recorded engine actions, and makes the
 * clips and pictures that widget tests feed it. The folders, preferences and callbacks are set up
 * first because the model receives pointers to them, and teardown runs the other way, engine
 * first. Loading goes through the model, then `actions` ends the analysis; previews skip the
 * actions and are set on the engine directly. Work the model does in the background must be
 * awaited with settle() before its results are read.
 */
#include "tests/app/workspace/model_rig.h"

#include <QDir>
#include <QFile>

#include "core/formats/frame_source.h"
#include "tests/fixtures/app/qt_app.h"

ModelRig::ModelRig(int frameCount, Start start) : frames(frameCount) {
    testkit::ensure_qt_app();
    root = QString::fromStdString(tmp.path());
    QDir(root).mkpath("Movies");
    QDir(root).mkpath("clips");
    prefs = std::make_unique<Preferences>(root + "/prefs.ini");
    // A tab that starts from the Strong preset (strength 1.5, 15 frames).
    prefs->setRememberSettings(false);
    prefs->setDefaultWindowSize(15);
    CoreApi api = core.api();
    // Looked up at each call, so a clip registered after construction reports its own count, and
    // other paths report the rig's.
    api.probe_frame_count = [this](const char *path) {
        auto it = frameCounts.find(path);
        return it != frameCounts.end() ? it->second : frames;
    };
    SessionModel::Deps deps;
    deps.engineServices.core = api;
    deps.engineServices.preferences = prefs.get();
    deps.engineServices.feedback = &feedback;
    deps.makeEngine = actions.engineMaker();
    deps.preferences = prefs.get();
    deps.moviesDir = root + "/Movies";
    deps.tempDir = root + "/tmp";
    deps.now = [this] { return clock; };
    deps.sdkAvailable = [] { return false; };
    // Wrapped so that a test can set `libraryFolder` after the model has been built; an unset
    // function must not be called.
    deps.libraryFolder = [this] { return libraryFolder ? libraryFolder() : std::nullopt; };
    DenoisingSession session;
    session.id = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    model = std::make_unique<SessionModel>(std::move(deps), std::move(session));
    if (start == Start::Shown) model->appear();
}

ModelRig::~ModelRig() {
    model->engine().shutdown();
    model.reset();
}

void ModelRig::loadClip() {
    const QString path = writeFile("A001.mov", "clip");
    // The format has to be known to the core before the model loads the path.
    core.setFormat(path.toStdString(), INPUT_FORMAT_PRORES_RAW_MOV);
    model->loadInput(path);
    actions.finishAnalysis();
}

QString ModelRig::clip(const QString &name, int kind, int count) {
    const QString path = root + "/clips/" + name;
    if (kind == 1 && !name.endsWith(".dng")) {
        QDir(root).mkpath("clips/" + name);
    } else {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
    }
    core.setFormat(path.toStdString(), kind);
    frameCounts[path.toStdString()] = count;
    return path;
}

void ModelRig::loadReady(const QString &path, float motion) {
    model->loadInput(path);
    actions.finishAnalysis(motion);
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

void ModelRig::publishPreview(const FrameImage &denoised, const FrameImage &original) {
    DenoiseEngine &e = engine();
    e.setPreviewLoading(true);
    // Both old pictures go first, so a preview without an original cannot be compared with the
    // previous one's. The original is set before the denoised frame, and loading ends last, when
    // the pair is complete.
    e.setPreviewImage({});
    e.setOriginalPreviewImage({});
    if (!original.isNull()) e.setOriginalPreviewImage(original);
    e.setPreviewImage(denoised);
    e.setPreviewLoading(false);
}

QString ModelRig::writeFile(const QString &name, const QByteArray &bytes) const {
    const QString path = root + "/" + name;
    QFile f(path);
    // The path is returned even if the file could not be opened.
    if (f.open(QIODevice::WriteOnly)) f.write(bytes);
    return path;
}

bool ModelRig::settle() const {
    return testkit::wait_until([this] { return !model->backgroundBusy(); });
}

FrameImage solidImage(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Widened before multiplying, so that large pictures do not overflow int.
    FrameImage img{w, h, QByteArray(qsizetype(w) * h * 4, '\0')};
    auto *p = reinterpret_cast<std::uint8_t *>(img.rgba.data());
    for (qsizetype i = 0; i < qsizetype(w) * h; ++i) {
        p[i * 4] = r;
        p[i * 4 + 1] = g;
        p[i * 4 + 2] = b;
        p[i * 4 + 3] = 255;
    }
    return img;
}

FrameImage bandsImage(int w, int h, const std::array<quint32, 4> &colours) {
    FrameImage img{w, h, QByteArray(qsizetype(w) * h * 4, '\0')};
    auto *p = reinterpret_cast<std::uint8_t *>(img.rgba.data());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // At width 400, x 99 gives band 0 and x 100 gives band 1; the last column, 399, gives
            // 3.
            const quint32 c = colours[std::min(3, x * 4 / w)];
            std::uint8_t *px = p + (qsizetype(y) * w + x) * 4;
            // The colour is unpacked from the top byte down: 0x805020 becomes 128, 80, 32.
            px[0] = std::uint8_t(c >> 16);
            px[1] = std::uint8_t(c >> 8);
            px[2] = std::uint8_t(c);
            px[3] = 255;
        }
    return img;
}
