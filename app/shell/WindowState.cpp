/*
 * Keeps the window geometry and the recent files list in an INI file, and fits a wanted window
 * rectangle into the room on a screen. Each change is synced at once, so it does not depend on an
 * orderly exit.
 */
#include "app/shell/WindowState.h"

#include <QFileInfo>

#include <algorithm>

#include "app/engine/AppPaths.h"

namespace {
const QString kGeometry = QStringLiteral("window/geometry");
const QString kRecent = QStringLiteral("recentFiles");
}  // namespace

WindowState::WindowState(const QString &iniFile)
    : settings_(std::make_unique<QSettings>(
          iniFile.isEmpty() ? AppPaths::logDir() + QStringLiteral("/window.ini") : iniFile,
          QSettings::IniFormat)) {}

WindowState::~WindowState() = default;

QRect WindowState::fitted(const QRect &wanted, const QRect &room, const QSize &frame,
                          const QSize &minimum) {
    // The minimum is applied last, so it wins even where the room is smaller.
    const QSize size = wanted.size().boundedTo(room.size() - frame).expandedTo(minimum);
    // The frame's left and top parts; the rest of it is right and below.
    const int left = frame.width() / 2;
    // Takes the bottom border to be as thick as a side one: a 16 by 39 frame gives left 8, top 31
    // and bottom 8.
    const int top = frame.height() - frame.width() / 2;
    // QRect::right() is x + width - 1, hence the + 1. In a room 1920 wide from 0, with that frame
    // and a width of 800, a wanted x of 1900 becomes 1112. The std::max keeps the upper bound from
    // falling below the lower, which std::clamp does not allow; an oversized window then starts at
    // the left edge.
    const int x = std::clamp(
        wanted.x(), room.x() + left,
        std::max(room.x() + left, room.right() + 1 - (frame.width() - left) - size.width()));
    const int y = std::clamp(
        wanted.y(), room.y() + top,
        std::max(room.y() + top, room.bottom() + 1 - (frame.height() - top) - size.height()));
    return QRect(QPoint(x, y), size);
}

QString WindowState::fileName() const {
    return settings_->fileName();
}

QByteArray WindowState::geometry() const {
    return settings_->value(kGeometry).toByteArray();
}

void WindowState::setGeometry(const QByteArray &geometry) {
    settings_->setValue(kGeometry, geometry);
    settings_->sync();
}

QStringList WindowState::recentFiles() const {
    QStringList list;
    // Filtered on reading, so empty, repeated or surplus entries in the file never reach callers.
    for (const QString &p : settings_->value(kRecent).toStringList())
        if (!p.isEmpty() && !list.contains(p) && list.size() < kMaxRecentFiles) list << p;
    return list;
}

void WindowState::addRecentFile(const QString &path) {
    // Made absolute so that a relative path and its full form share one entry, which moves to the
    // front when added again.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QStringList list = recentFiles();
    list.removeAll(absolute);
    list.prepend(absolute);
    while (list.size() > kMaxRecentFiles) list.removeLast();
    settings_->setValue(kRecent, list);
    settings_->sync();
}

void WindowState::clearRecentFiles() {
    settings_->remove(kRecent);
    settings_->sync();
}
