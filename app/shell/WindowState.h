// What the window application remembers of itself between starts, apart
// from the user's preferences: where its window was and how large, and the
// clips opened lately (File > Open Recent). Kept as state data, in
// $XDG_STATE_HOME/Calmgrain/window.ini, so resetting the preferences leaves
// it alone.
#pragma once

#include <QByteArray>
#include <QRect>
#include <QSettings>
#include <QStringList>
#include <memory>

class WindowState {
  public:
    static constexpr int kMaxRecentFiles = 10;

    // `iniFile` empty: the state folder's window.ini.
    explicit WindowState(const QString &iniFile = {});
    ~WindowState();

    // The main window's saved geometry (QWidget::saveGeometry); empty when
    // none was saved.
    QByteArray geometry() const;
    void setGeometry(const QByteArray &geometry);

    // Newest first, without repeats, at most kMaxRecentFiles.
    QStringList recentFiles() const;
    // Puts `path` (made absolute) first.
    void addRecentFile(const QString &path);
    void clearRecentFiles();

    QString fileName() const;

    // Where a window of `wanted` geometry (client area) goes on a screen
    // whose available area is `room`, with `frame` the window manager's
    // title bar and borders: as wanted where it fits, else shrunk (not below
    // `minimum`) and moved until the whole frame is on the screen.
    static QRect fitted(const QRect &wanted, const QRect &room, const QSize &frame,
                        const QSize &minimum);

  private:
    std::unique_ptr<QSettings> settings_;
};
