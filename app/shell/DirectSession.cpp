/*
 * Every change to the session passes through one member function that updates the fields and then
 * lets the view know, either by emitting changed() directly or through the engine signals the
 * constructor forwards to it. loadInput() checks the location, probes it through the core, stores
 * count and size, and only then sets the engine ready. startDenoise() takes the clip and settings
 * from those fields, settles the output path and hands the engine a single JobSpec. Errors about
 * the input live in error_, while a refused output target becomes a failed engine state.
 */
#include "app/shell/DirectSession.h"

#include <QDir>
#include <QFileInfo>

#include "app/engine/AppPaths.h"
#include "app/engine/Preferences.h"
#include "app/workspace/model/OutputRules.h"
#include "core/formats/frame_source.h"

namespace {
// Lower case without the dot, because loadInput() compares against a lowered suffix: "A001.MOV" is
// looked up as "mov".
const QStringList kExtensions = {"mov", "dng", "braw", "crm", "ari", "mxf", "r3d", "nraw"};
}

DirectSession::DirectSession(EngineServices services, QObject *parent)
    : SessionPort(parent), core_(services.core), engine_(std::make_unique<DenoiseEngine>(services)) {
    Preferences &prefs = engine_->preferences();
    // With remembering off, the defaults from the class stand: strength 1.5, window 15, spatial
    // strength 0.
    if (prefs.rememberSettings()) {
        strength_ = float(prefs.savedStrength());
        windowSize_ = prefs.savedWindowSize();
        spatialStrength_ = float(prefs.savedSpatialStrength());
    }
    DenoiseEngine *e = engine_.get();
    connect(e, &DenoiseEngine::stateChanged, this, &SessionPort::changed);
    connect(e, &DenoiseEngine::queueChanged, this, &SessionPort::changed);
    connect(e, &DenoiseEngine::isQueueRunningChanged, this, &SessionPort::changed);
    connect(e, &DenoiseEngine::isWatchingChanged, this, &SessionPort::changed);
}

DirectSession::~DirectSession() = default;

bool DirectSession::queueShown() const {
    return !engine_->queue().isEmpty() || engine_->isWatching();
}

void DirectSession::selectFormat(const FormatItem &format) {
    // The SDK is asked about only for a format that needs it. A refusal leaves the hub, the clip
    // and the engine as they were.
    if (format.needsSDK && r3d_sdk_available() == 0) {
        sdkAlert_ = true;
        emit changed();
        return;
    }
    engine_->reset();
    clearClip();
    hub_ = false;
    emit changed();
}

void DirectSession::showHubAnimated() {
    hub_ = true;
    emit changed();
}

void DirectSession::openFilePicker() {
    picker_ = true;
    emit changed();
}

void DirectSession::filePickerClosed(const QString &chosenPath) {
    picker_ = false;
    // The view hears that the picker closed before the load begins. An empty path means nothing
    // was chosen, and the current clip stays.
    emit changed();
    if (!chosenPath.isEmpty()) loadInput(QUrl::fromLocalFile(chosenPath));
}

void DirectSession::fail(const QString &message) {
    error_ = message;
    emit changed();
}

void DirectSession::loadInput(const QUrl &url) {
    const QString path = url.toLocalFile();
    const QFileInfo info(path);
    const QString ext = info.suffix().toLower();
    // Both early refusals come before input_ is assigned, so a clip loaded earlier keeps its
    // place. A URL that is not a local file gives an empty path and ends here too.
    if (path.isEmpty() || !info.exists()) return fail(tr("File not found."));
    // A folder skips the extension test, since a DNG sequence is opened by its folder.
    if (!info.isDir() && !kExtensions.contains(ext))
        return fail(tr("Unsupported format. Use ProRes RAW .mov, CinemaDNG (.dng), BRAW, Canon "
                       "CRM, ARRIRAW (.ari), MXF, or RED R3D."));
    input_ = url;
    outputPath_.clear();
    // Held in a variable because the core calls below take pointers into its bytes.
    const QByteArray p = QFile::encodeName(path);
    const int kind = core_.detect_format(p.constData());
    const int frames = core_.probe_frame_count(p.constData());
    if (frames < 1) {
        frames_ = 0;
        return fail(kind == 1 ? tr("No .dng files found in this folder.")
                              : tr("Could not read frames from this file. Is it a ProRes RAW "
                                   "recording?"));
    }
    frames_ = frames;
    std::uint32_t w = 0, h = 0;
    if (core_.probe_dimensions(p.constData(), &w, &h) == 0) {
        width_ = int(w);
        height_ = int(h);
    } else {
        width_ = height_ = 0;
    }
    // A window cannot span more frames than a very short clip has: 15 becomes 2 for two frames and
    // 1 for one.
    if (frames_ <= 2) windowSize_ = std::min<double>(frames_, std::floor(windowSize_));
    engine_->reset();
    // This engine has no motion analysis yet: a loaded clip is ready at once.
    engine_->setState(EngineState::ready());
    emit changed();
}

void DirectSession::setDragOver(bool over) {
    if (over == dragOver_) return;
    dragOver_ = over;
    emit changed();
}

void DirectSession::startDenoise() {
    if (input_.isEmpty() || !engine_->canStartRun()) return;
    const QString in = input_.toLocalFile();
    const QByteArray p = QFile::encodeName(in);
    const int kind = core_.detect_format(p.constData());
    const int code = OutputRules::formatCode(kind, 0);
    OutputRules::Places places;
    places.moviesDir = AppPaths::moviesDir();
    places.tempDir = QDir::tempPath();
    places.defaultOutputDirectory = engine_->preferences().defaultOutputDirectory();
    const QString out =
        outputPath_.isEmpty() ? OutputRules::resolveOutputPath(in, kind, 0, places) : outputPath_;
    // A target that is refused fails the run before outputPath_ is set, so the next start resolves
    // the path again.
    if (auto problem = OutputRules::checkOutputTarget(out, OutputRules::writesFolder(kind, code))) {
        engine_->setState(EngineState::failed(*problem));
        return;
    }
    // Kept for outputPath(), and reused if the same clip is run again; loading or clearing a clip
    // empties it.
    outputPath_ = out;
    JobSpec spec;
    spec.inputPath = in;
    spec.outputPath = out;
    spec.strength = strength_;
    spec.windowSize = DenoiseEngine::windowSizeFromSetting(windowSize_);
    spec.spatialStrength = spatialStrength_;
    spec.outputFormat = code;
    engine_->startSingleRun(spec);
}

void DirectSession::cancelProcessing() { engine_->cancelSingleRun(); }

void DirectSession::cancelAnalysis() { engine_->reset(); }

void DirectSession::dismissError() { engine_->setState(EngineState::ready()); }

void DirectSession::handleFinish(const QUrl &) {}

void DirectSession::denoiseAnother() {
    engine_->reset();
    clearClip();
    emit changed();
}

void DirectSession::clearInputError() {
    error_.reset();
    emit changed();
}

void DirectSession::closeSDKAlert() {
    sdkAlert_ = false;
    emit changed();
}

// Emits nothing: callers finish their own changes first and then send one changed().
void DirectSession::clearClip() {
    input_.clear();
    outputPath_.clear();
    width_ = height_ = frames_ = 0;
    error_.reset();
}
