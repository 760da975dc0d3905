// A session straight over one DenoiseEngine and the core's probes: the
// program's single-session window uses it until the workspace's session model
// takes its place. It loads a clip (location, kind, frame count and size),
// starts and cancels the single run with the output placed by the output
// rules, and keeps the hub, alert and panel flags the view draws.
#pragma once

#include <QUrl>
#include <memory>

#include "app/engine/DenoiseEngine.h"
#include "app/workspace/SessionPort.h"

class DirectSession : public SessionPort {
    Q_OBJECT
public:
    explicit DirectSession(EngineServices services = {}, QObject *parent = nullptr);
    ~DirectSession() override;

    DenoiseEngine &engine() { return *engine_; }
    QString outputPath() const { return outputPath_; }

    bool showHub() const override { return hub_; }
    QUrl inputURL() const override { return input_; }
    int videoWidth() const override { return width_; }
    int videoHeight() const override { return height_; }
    int frameCount() const override { return frames_; }
    std::optional<QString> inputError() const override { return error_; }
    bool showSDKAlert() const override { return sdkAlert_; }
    bool showingFilePicker() const override { return picker_; }
    bool isDragOver() const override { return dragOver_; }
    EngineState run() const override { return engine_->state(); }
    bool isGPUAvailable() const override { return engine_->isGPUAvailable(); }
    bool isQueueRunning() const override { return engine_->isQueueRunning(); }
    bool queueShown() const override;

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

private:
    void clearClip();
    void fail(const QString &message);

    CoreApi core_;
    std::unique_ptr<DenoiseEngine> engine_;
    bool hub_ = true;
    QUrl input_;
    QString outputPath_;
    int width_ = 0, height_ = 0, frames_ = 0;
    std::optional<QString> error_;
    bool sdkAlert_ = false;
    bool picker_ = false;
    bool dragOver_ = false;
    float strength_ = 1.5f;
    double windowSize_ = 15;
    float spatialStrength_ = 0;
};
