// The right-hand side of the workspace: one screen at a time, chosen by the
// engine's state through the session view: the drop zone, the analysing
// screen, the run's progress, the completion screen, or the file and status
// panel (error row, preview, trim, queue and watch-folder sections).
#pragma once

#include <QWidget>
#include <optional>

#include "app/engine/RunProgress.h"

class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class AnalyzingView;
class CompletionScreen;
class DropZone;
class ErrorRow;
class ProcessingScreen;

class MainArea : public QWidget {
    Q_OBJECT
  public:
    enum class Screen { DropZone, Analyzing, Processing, Completion, Panel };
    explicit MainArea(QWidget *parent = nullptr);

    void showDropZone();
    void showAnalyzing(double progress);
    void showProcessing(const RunProgress &run);
    // notice: what the run had to replace, shown under the output's name;
    // empty for none.
    void showCompletion(const QString &outputPath, const QString &notice = {});
    // The panel of a ready, cancelled or failed clip; `error` only when failed.
    void showPanel(const std::optional<QString> &error);
    // Sections of the panel that come and go with the session's fields.
    void setTrimVisible(bool visible);
    void setQueueVisible(bool visible);
    // The queue below the drop zone, while clips wait and no clip is loaded.
    void setDropQueueVisible(bool visible);
    bool dropQueueVisible() const;

    Screen screen() const { return screen_; }
    DropZone *dropZone() const { return dropZone_; }
    AnalyzingView *analyzingView() const { return analyzing_; }
    ProcessingScreen *processingScreen() const { return processing_; }
    CompletionScreen *completionScreen() const { return completion_; }
    ErrorRow *errorRow() const { return errorRow_; }
    // Where the panel's sections are placed by the widgets that draw them.
    QVBoxLayout *previewSection() const { return preview_; }
    QVBoxLayout *trimSection() const { return trim_; }
    QVBoxLayout *queueSection() const { return queue_; }
    QVBoxLayout *dropQueueSection() const { return dropQueue_; }
    QVBoxLayout *watchFolderSection() const { return watch_; }
    bool trimVisible() const;
    bool queueVisible() const;

  private:
    void setScreen(Screen s);
    QStackedWidget *stack_;
    Screen screen_ = Screen::DropZone;
    DropZone *dropZone_;
    AnalyzingView *analyzing_;
    ProcessingScreen *processing_;
    CompletionScreen *completion_;
    ErrorRow *errorRow_;
    QWidget *trimBox_;
    QWidget *queueBox_;
    QVBoxLayout *preview_;
    QVBoxLayout *trim_;
    QVBoxLayout *queue_;
    QScrollArea *dropQueueBox_;
    QVBoxLayout *dropQueue_;
    QVBoxLayout *watch_;
};
