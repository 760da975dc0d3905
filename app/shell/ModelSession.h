// One tab's session as its view sees it: the SessionPort over a SessionModel
// (which owns the tab's engine). The picker and drag flags are view state the
// model does not keep, so they live here.
#pragma once

#include <memory>

#include "app/engine/FCPLibraryDetector.h"
#include "app/workspace/SessionPort.h"
#include "app/workspace/model/SessionModel.h"

class ModelSession : public SessionPort {
    Q_OBJECT
  public:
    ModelSession(SessionModel::Deps deps, DenoisingSession session, QObject *parent = nullptr);
    ~ModelSession() override;

    SessionModel &model() const { return *model_; }

    bool showHub() const override;
    QUrl inputURL() const override;
    int videoWidth() const override;
    int videoHeight() const override;
    int frameCount() const override;
    std::optional<QString> inputError() const override;
    QString inputErrorTitle() const override { return model_->inputErrorTitle(); }
    bool runInterrupted() const override { return model_->runInterrupted(); }
    bool showSDKAlert() const override;
    bool showingFilePicker() const override { return picker_; }
    bool isDragOver() const override { return dragOver_; }
    EngineState run() const override;
    QString computeDevice() const override;
    bool isQueueRunning() const override;
    bool canDenoise() const override;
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
    SessionModel *sessionModel() const override { return model_.get(); }
    FCPLibraryDetector *libraryDetector() const override { return libraries_.get(); }

  private:
    // The editor libraries output may go beside. Refreshed by the view that
    // offers them; the session's output rules ask it for the folder unless
    // the deps bring a libraryFolder of their own.
    std::unique_ptr<FCPLibraryDetector> libraries_;
    std::unique_ptr<SessionModel> model_;
    bool picker_ = false;
    bool dragOver_ = false;
};
