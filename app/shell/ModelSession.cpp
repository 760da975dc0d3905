/*
 * A SessionModel is presented through the SessionPort interface: reads are taken from the model or
 * its engine and converted to the port's types, and commands are passed on to the model. Changes
 * in the model, the engine and the library detector all arrive as the one changed() signal, so a
 * view listens in a single place. Only the picker and drag flags are kept here, and the functions
 * that set them emit changed() themselves.
 */
#include "app/shell/ModelSession.h"

#include "accel/metal_tf.h"

namespace {

// The deps with the tab's library finder unless they bring their own.
SessionModel::Deps withLibraries(SessionModel::Deps deps, FCPLibraryDetector *libraries) {
    // A finder supplied by the caller wins. The default asks the detector at each call, so it
    // gives the folder known at that moment; it holds a plain pointer, so the detector must
    // outlive the model's use of it.
    if (!deps.libraryFolder)
        deps.libraryFolder = [libraries] { return libraries->libraryFolder(); };
    return deps;
}

}  // namespace

ModelSession::ModelSession(SessionModel::Deps deps, DenoisingSession session, QObject *parent)
    : SessionPort(parent),
      libraries_(std::make_unique<FCPLibraryDetector>()),
      model_(std::make_unique<SessionModel>(withLibraries(std::move(deps), libraries_.get()),
                                            std::move(session))) {
    connect(model_.get(), &SessionModel::fieldsChanged, this, &SessionPort::changed);
    // run() and the queue reads go to the engine directly, so its signals are forwarded beside the
    // model's fieldsChanged.
    DenoiseEngine *engine = &model_->engine();
    connect(engine, &DenoiseEngine::stateChanged, this, &SessionPort::changed);
    connect(engine, &DenoiseEngine::queueChanged, this, &SessionPort::changed);
    connect(engine, &DenoiseEngine::isQueueRunningChanged, this, &SessionPort::changed);
    connect(libraries_.get(), &FCPLibraryDetector::changed, this, &SessionPort::changed);
}

ModelSession::~ModelSession() = default;

bool ModelSession::showHub() const {
    return model_->showHub();
}
QUrl ModelSession::inputURL() const {
    // No clip gives an empty URL, which callers can test with isEmpty().
    return model_->inputPath() ? QUrl::fromLocalFile(*model_->inputPath()) : QUrl();
}
int ModelSession::videoWidth() const {
    return int(model_->videoWidth());
}
int ModelSession::videoHeight() const {
    return int(model_->videoHeight());
}
int ModelSession::frameCount() const {
    return int(model_->frameCount());
}
std::optional<QString> ModelSession::inputError() const {
    return model_->inputError();
}
bool ModelSession::showSDKAlert() const {
    return model_->showSDKAlert();
}

EngineState ModelSession::run() const {
    return model_->engine().state();
}

bool ModelSession::canDenoise() const {
    return model_->appActions().canDenoise;
}
QString ModelSession::computeDevice() const {
    // An empty name tells the caller that there is no GPU to show.
    if (!model_->engine().isGPUAvailable()) return {};
    const QString name = QString::fromStdString(metal_tf_device_name());
    // An engine whose core reports a device the accelerators do not name.
    return name.isEmpty() ? QStringLiteral("Compute device") : name;
}
bool ModelSession::isQueueRunning() const {
    return model_->engine().isQueueRunning();
}
bool ModelSession::queueShown() const {
    return !model_->engine().queue().isEmpty() || model_->engine().isWatching();
}

void ModelSession::selectFormat(const FormatItem &format) {
    // Only the SDK need is passed on; whether the SDK is present is left to the model.
    model_->selectFormat(format.needsSDK);
}
void ModelSession::showHubAnimated() {
    model_->showFormatHub();
}
void ModelSession::openFilePicker() {
    picker_ = true;
    emit changed();
}
void ModelSession::filePickerClosed(const QString &chosenPath) {
    // Cleared before the load, so a changed() sent while the model loads already shows the picker
    // closed. The one at the end covers a picker closed without a choice.
    picker_ = false;
    if (!chosenPath.isEmpty()) model_->loadInput(chosenPath);
    emit changed();
}
void ModelSession::loadInput(const QUrl &url) {
    model_->loadInput(url.toLocalFile());
}
void ModelSession::setDragOver(bool over) {
    // Repeated drag events with the same value send no signal, which spares the view needless
    // updates.
    if (dragOver_ == over) return;
    dragOver_ = over;
    emit changed();
}
void ModelSession::startDenoise() {
    model_->startDenoise();
}
void ModelSession::cancelProcessing() {
    model_->cancelProcessing();
}
void ModelSession::cancelAnalysis() {
    model_->cancelAnalysis();
}
void ModelSession::dismissError() {
    model_->dismissError();
}
void ModelSession::handleFinish(const QUrl &outputURL) {
    model_->handleFinish(outputURL.toLocalFile());
}
void ModelSession::denoiseAnother() {
    model_->denoiseAnother();
}
void ModelSession::clearInputError() {
    model_->clearInputError();
}
void ModelSession::closeSDKAlert() {
    model_->dismissSDKAlert();
}
