// What a session view reads and asks of its session: the fields its screens
// draw and the actions its buttons, drops and panels start. The session
// (model and engine) implements it; the view keeps no state of its own beyond
// what is on screen. `changed` fires after any of the read fields changed.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>

#include "app/engine/EngineState.h"
#include "app/workspace/model/FormatCarousel.h"

class FCPLibraryDetector;
class SessionModel;

class SessionPort : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    // --- read ---
    virtual bool showHub() const = 0;
    virtual QUrl inputURL() const = 0;  // empty: no clip
    virtual int videoWidth() const = 0;
    virtual int videoHeight() const = 0;
    virtual int frameCount() const = 0;
    virtual std::optional<QString> inputError() const = 0;
    // The title of the alert that shows inputError.
    virtual QString inputErrorTitle() const { return QStringLiteral("Unsupported File"); }
    // The tab came back after a crash that cut its run off.
    virtual bool runInterrupted() const { return false; }
    virtual bool showSDKAlert() const = 0;
    virtual bool showingFilePicker() const = 0;
    virtual bool isDragOver() const = 0;
    virtual EngineState run() const = 0;  // the engine's published state
    // The device the temporal filter runs on ("CPU compute device (8
    // threads)"); empty when the engine has none.
    virtual QString computeDevice() const = 0;
    virtual bool isQueueRunning() const = 0;
    // Denoise would start a run now (a readable clip, nothing analysed or
    // run).
    virtual bool canDenoise() const = 0;
    // The queue list shows: a non-empty queue or a watched folder.
    virtual bool queueShown() const = 0;

    // --- act ---
    virtual void selectFormat(const FormatItem &format) = 0;
    virtual void showHubAnimated() = 0;
    virtual void openFilePicker() = 0;
    virtual void filePickerClosed(const QString &chosenPath) = 0;  // empty: cancelled
    virtual void loadInput(const QUrl &url) = 0;
    virtual void setDragOver(bool over) = 0;
    virtual void startDenoise() = 0;
    virtual void cancelProcessing() = 0;
    virtual void cancelAnalysis() = 0;
    virtual void dismissError() = 0;
    virtual void handleFinish(const QUrl &outputURL) = 0;
    virtual void denoiseAnother() = 0;
    virtual void clearInputError() = 0;
    virtual void closeSDKAlert() = 0;

    // The whole session model, for the sections that edit its many settings
    // directly (sidebar, preview, trim); null where a view runs without one.
    virtual SessionModel *sessionModel() const { return nullptr; }
    // The tab's editor-library finder, which the view scans with when it
    // first shows; null where a view runs without one.
    virtual FCPLibraryDetector *libraryDetector() const { return nullptr; }

  signals:
    void changed();
};
