// The batch queue: a header that counts the jobs and offers Start Queue,
// Cancel All and Clear, then one row per job with its file, frame range,
// status and, while it runs, its progress. Rows are kept per job id and
// updated in place, so a running row's spinner and bar do not flicker at
// every progress step.
#pragma once

#include <QHash>
#include <QUuid>
#include <QWidget>

#include "app/engine/QueueItem.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class SessionModel;
namespace ui {
class Spinner;
}
namespace ws {
class Pill;
}

class QueueRow : public QWidget {
    Q_OBJECT
  public:
    explicit QueueRow(QWidget *parent = nullptr);
    void setItem(const QueueItem &item);
    const QueueItem &item() const { return item_; }

    QString fileName() const;
    QString rangeBadge() const;  // empty without one
    QString statusLine() const;
    QString iconName() const;  // empty while the spinner turns
    bool spinning() const;
    QPushButton *trashButton() const { return trash_; }

  signals:
    void removeClicked(const QUuid &id);

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    QueueItem item_;
    QLabel *icon_;
    ui::Spinner *spinner_;
    QLabel *name_;
    ws::Pill *range_;
    QProgressBar *bar_;
    QLabel *status_;
    QPushButton *trash_;
};

class QueueList : public QWidget {
    Q_OBJECT
  public:
    explicit QueueList(SessionModel &model, QWidget *parent = nullptr);

    QString title() const;
    QPushButton *startButton() const { return start_; }
    QPushButton *cancelAllButton() const { return cancelAll_; }
    QPushButton *clearButton() const { return clear_; }
    QList<QueueRow *> rows() const;

    void refresh();

  private:
    SessionModel &model_;
    QLabel *title_;
    QPushButton *start_;
    QPushButton *cancelAll_;
    QPushButton *clear_;
    QVBoxLayout *rowsLayout_;
    QHash<QUuid, QueueRow *> rows_;
    QList<QueueRow *> order_;
};
