/*
 * Appends timestamped records to a log file from one background thread, so that log itself does
 * not wait for the disk. log queues an entry under mutex_ and wakes run, which takes entries in
 * order and hands each to write with the lock released. The counters queued_ and handled_, guarded
 * by the same mutex, let waitUntilIdle tell when the entries queued before its call are through.
 * write rotates an oversized file to a single backup first, then opens, checks and closes the log
 * anew for each entry.
 */
#include "app/engine/ErrorLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>

#include "app/engine/AppPaths.h"

ErrorLogger::ErrorLogger(const QString &logDir, std::int64_t maxLogSize)
    : logDir_(logDir), maxLogSize_(maxLogSize) {
    if (!logDir_.isEmpty()) QDir().mkpath(logDir_);
    // Started in the body, not the initializer list, so the members run uses are already
    // constructed.
    worker_ = std::thread([this] { run(); });
}

ErrorLogger::~ErrorLogger() {
    {
        // Set under the lock so the worker cannot miss it between testing its condition and going
        // to sleep. The join then lasts until run has emptied pending_.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

ErrorLogger &ErrorLogger::shared() {
    // Torn down at exit after writing what is queued.
    static ErrorLogger instance(AppPaths::logDir());
    return instance;
}

QString ErrorLogger::logFile() const {
    return logDir_ + QStringLiteral("/calmgrain.log");
}

QString ErrorLogger::backupFile() const {
    return logDir_ + QStringLiteral("/calmgrain.1.log");
}

void ErrorLogger::log(Level level, const QString &message, const QString &file, int line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(Entry{level, message, file, line});
        ++queued_;
    }
    wake_.notify_one();
}

void ErrorLogger::logError(const QString &message, const QString &file, int line) {
    log(Level::Error, message, file, line);
}

void ErrorLogger::waitUntilIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A snapshot, so later entries do not prolong the wait: with queued_ at 5 it ends once
    // handled_ reaches 5, even if queued_ has grown to 9.
    const std::uint64_t target = queued_;
    idle_.wait(lock, [&] { return handled_ >= target; });
}

void ErrorLogger::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (pending_.empty()) return;  // stopping, everything written
        Entry e = std::move(pending_.front());
        pending_.pop_front();
        // The entry is already moved out of the queue, so other threads can go on logging during
        // the file work.
        lock.unlock();
        write(e);
        lock.lock();
        // Counts entries that write dropped as well; otherwise waitUntilIdle would never return
        // after a failure.
        ++handled_;
        idle_.notify_all();
    }
}

const char *ErrorLogger::levelWord(Level level) {
    switch (level) {
        case Level::Info:
            return "INFO";
        case Level::Warning:
            return "WARN";
        case Level::Error:
            break;
    }
    return "ERROR";
}

QString ErrorLogger::sourceId(const char *file) {
    const QString path = QString::fromUtf8(file);
    // The last match wins, so a parent folder also named app does no harm:
    // "/app/src/app/engine/A.cpp" gives "app/engine/A.cpp". Without a match only the file name is
    // left.
    const qsizetype app = path.lastIndexOf(QStringLiteral("/app/"));
    if (app >= 0) return path.mid(app + 1);
    if (path.startsWith(QStringLiteral("app/"))) return path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 ? path.mid(slash + 1) : path;
}

QString ErrorLogger::escapeControls(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (QChar ch : text) {
        const char16_t c = ch.unicode();
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
        if (!control) {
            out += ch;
        } else if (c == u'\n') {
            out += QStringLiteral("\\n");
        } else if (c == u'\r') {
            out += QStringLiteral("\\r");
        } else if (c == u'\t') {
            out += QStringLiteral("\\t");
        } else if (c < 0x100) {
            out +=
                QStringLiteral("\\x") + QStringLiteral("%1")
                                            .arg(static_cast<unsigned>(c), 2, 16, QLatin1Char('0'))
                                            .toUpper();
        } else {
            out +=
                QStringLiteral("\\u") + QStringLiteral("%1")
                                            .arg(static_cast<unsigned>(c), 4, 16, QLatin1Char('0'))
                                            .toUpper();
        }
    }
    return out;
}

// False only when the rename fails; *size then still holds the current file's size, which write
// needs for its limit. A failed stat counts as an empty log.
bool ErrorLogger::rotateIfNeeded(std::int64_t *size) {
    const QByteArray path = QFile::encodeName(logFile());
    struct stat st;
    if (::stat(path.constData(), &st) != 0) {
        *size = 0;
        return true;
    }
    *size = st.st_size;
    if (*size <= maxLogSize_) return true;
    // rename(2) replaces the backup in one step: the old backup stays until
    // the new one is in place.
    if (::rename(path.constData(), QFile::encodeName(backupFile()).constData()) == 0) {
        *size = 0;
        return true;
    }
    return false;
}

void ErrorLogger::write(const Entry &e) {
    if (logDir_.isEmpty()) return;
    std::int64_t size = 0;
    // With a cap of 1000 and a failed rotation at 1500 bytes, a 400-byte entry is still written
    // (1900), while a 600-byte one is dropped (2100).
    const bool rotated = rotateIfNeeded(&size);
    const QString stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const QString text = QLatin1Char('[') + stamp + QStringLiteral("] [") +
                         QLatin1String(levelWord(e.level)) + QStringLiteral("] ") +
                         escapeControls(e.file) + QLatin1Char(':') + QString::number(e.line) +
                         QStringLiteral(" \u2014 ") + escapeControls(e.message) + QLatin1Char('\n');
    const QByteArray bytes = text.toUtf8();
    // A log that cannot be rotated stops at twice the cap instead of growing
    // without bound.
    if (!rotated && size + bytes.size() > 2 * maxLogSize_) return;
    // Never through a link, and only into a regular file: the log must not
    // append to whatever a link in its place points to, nor wait on a pipe.
    const int fd =
        ::open(QFile::encodeName(logFile()).constData(),
               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return;
    struct stat st {};
    // Checks the open descriptor, not the path, so the file tested is the very one written to.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    // A write may take only part of the bytes, so the loop goes on from where it stopped. An
    // interrupted call is retried; another error leaves the rest unwritten.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= n;
    }
    ::close(fd);
}
