/*
 * Records actions in calls, edits the plain fields that the getters return, and emits changed()
 * last, so a directly connected view reads the new values. Starting, cancelling or finishing a run
 * only logs. The test then sets state itself and calls publish().
 */
#include "tests/app/workspace/fake_session.h"

void FakeSession::selectFormat(const FormatItem &format) {
    calls << "selectFormat:" + format.name;
    // A format that needs the SDK leaves hub as it was.
    if (format.needsSDK)
        sdkAlert = true;
    else
        hub = false;
    emit changed();
}

void FakeSession::showHubAnimated() {
    calls << "showHub";
    hub = true;
    emit changed();
}

void FakeSession::openFilePicker() {
    calls << "openFilePicker";
    picker = true;
    emit changed();
}

void FakeSession::filePickerClosed(const QString &chosenPath) {
    calls << "filePickerClosed:" + chosenPath;
    picker = false;
    emit changed();
}

// Leaves input alone: if it was empty, canDenoise() stays false until the test sets it.
void FakeSession::loadInput(const QUrl &url) {
    calls << "loadInput";
    loaded << url;
    emit changed();
}

void FakeSession::setDragOver(bool over) {
    // A repeated value emits nothing.
    if (over == dragOver) return;
    dragOver = over;
    emit changed();
}

void FakeSession::startDenoise() {
    calls << "startDenoise";
}
void FakeSession::cancelProcessing() {
    calls << "cancelProcessing";
}

void FakeSession::cancelAnalysis() {
    calls << "cancelAnalysis";
    state = {};
    emit changed();
}

void FakeSession::dismissError() {
    calls << "dismissError";
    // Message and progress survive here, while cancelAnalysis() resets the whole state.
    state.kind = EngineState::Kind::Ready;
    emit changed();
}

void FakeSession::handleFinish(const QUrl &outputURL) {
    // Drops the folder: /a/b.mov logs "handleFinish:b.mov".
    calls << "handleFinish:" + outputURL.fileName();
}

void FakeSession::denoiseAnother() {
    calls << "denoiseAnother";
}

void FakeSession::clearInputError() {
    calls << "clearInputError";
    error.reset();
    emit changed();
}

void FakeSession::closeSDKAlert() {
    calls << "closeSDKAlert";
    sdkAlert = false;
    emit changed();
}
