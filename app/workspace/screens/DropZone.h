// The drop zone of an empty session: a dashed box that lights up while a file
// is dragged over it, takes a dropped file or folder, and opens the input
// chooser on a click. It reports; the session decides what a file means.
#pragma once

#include <QUrl>
#include <QWidget>
#include <optional>

#include "app/ui/Motion.h"

class QMimeData;

class DropZone : public QWidget {
    Q_OBJECT
  public:
    explicit DropZone(QWidget *parent = nullptr);

    bool isDragOver() const { return dragOver_; }
    // Set by the session from the drop target's reports.
    void setDragOver(bool over);
    // The drawn highlight, 0 (rest) to 1 (a drag is over), following a spring.
    double highlight() const { return hover_.value(); }
    QRectF boxRect() const;

    // The first file URL of a drop: the URL list first, then the raw
    // file-URL bytes; none when the drop carries neither.
    static std::optional<QUrl> droppedURL(const QMimeData *data);

  signals:
    void dragOverChanged(bool over);
    void fileDropped(const QUrl &url);
    void clicked();

  protected:
    void paintEvent(QPaintEvent *) override;
    void dragEnterEvent(QDragEnterEvent *) override;
    void dragLeaveEvent(QDragLeaveEvent *) override;
    void dropEvent(QDropEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mousePressEvent(QMouseEvent *) override;

  private:
    bool dragOver_ = false;
    bool pressed_ = false;
    ui::AnimatedValue hover_;
};
