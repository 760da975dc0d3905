// A session whose fields a test sets by hand; it records every action the
// view asks for and, where the rule is simple, applies it the way the real
// session does (a format choice opens the workspace, a refused kit raises the
// SDK alert, closing alerts clears their fields).
#pragma once

#include <QStringList>

#include "app/workspace/SessionPort.h"

class FakeSession : public SessionPort {
    Q_OBJECT
  public:
    using SessionPort::SessionPort;

    bool hub = true;
    QUrl input;
    int width = 0, height = 0, frames = 0;
    std::optional<QString> error;
    QString errorTitle = QStringLiteral("Unsupported File");
    bool interrupted = false;
    bool sdkAlert = false;
    bool picker = false;
    bool dragOver = false;
    EngineState state;
    QString device = QStringLiteral("CPU compute device (8 threads)");
    bool queueRunning = false;
    bool queueVisible = false;
    QStringList calls;
    QList<QUrl> loaded;
    // The model behind the sections that bind to one (none by default).
    SessionModel *model = nullptr;

    // Applies field changes made by a test.
    void publish() { emit changed(); }

    bool showHub() const override { return hub; }
    QUrl inputURL() const override { return input; }
    int videoWidth() const override { return width; }
    int videoHeight() const override { return height; }
    int frameCount() const override { return frames; }
    std::optional<QString> inputError() const override { return error; }
    QString inputErrorTitle() const override { return errorTitle; }
    bool runInterrupted() const override { return interrupted; }
    bool showSDKAlert() const override { return sdkAlert; }
    bool showingFilePicker() const override { return picker; }
    bool isDragOver() const override { return dragOver; }
    EngineState run() const override { return state; }
    QString computeDevice() const override { return device; }
    bool isQueueRunning() const override { return queueRunning; }
    bool canDenoise() const override {
        return !input.isEmpty() && !queueRunning && state.kind != EngineState::Kind::Analyzing &&
               state.kind != EngineState::Kind::Processing;
    }
    bool queueShown() const override { return queueVisible; }

    void selectFormat(const FormatItem &format) override;
    void showHubAnimated() override;
    void openFilePicker() override;
    void filePickerClosed(const QString &chosenPath) override;
    void loadInput(const QUrl &url) override;
    void setDragOver(bool over) override;
    void startDenoise() override;
    void cancelProcessing() override;
    void cancelAnalysis() override;
    void dismissError() override;
    void handleFinish(const QUrl &outputURL) override;
    void denoiseAnother() override;
    void clearInputError() override;
    void closeSDKAlert() override;
    SessionModel *sessionModel() const override { return model; }
};
