// The loaded clip at the top of the sidebar: its name with a Change button,
// and a line with the frame size and frame count when they are known.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
namespace ui {
class ElidedLabel;
}

class LoadedFileCard : public QWidget {
    Q_OBJECT
  public:
    explicit LoadedFileCard(QWidget *parent = nullptr);

    // `name`: the clip's last path component (file, or CinemaDNG folder).
    void setClip(const QString &name, int width, int height, int frameCount);
    QString name() const;
    // The detail line as shown ("1920×1080 · 48 frames"), empty when hidden.
    QString detailText() const;

    // "%lld×%lld", then " · %lld frames" when there are frames; empty
    // without a size.
    static QString sizeText(qint64 width, qint64 height);
    static QString framesText(qint64 frames);

  signals:
    void changeClicked();

  private:
    ui::ElidedLabel *name_;
    QWidget *detail_;
    QLabel *size_;
    QLabel *dot_;
    QLabel *frames_;
    QPushButton *change_;
};
