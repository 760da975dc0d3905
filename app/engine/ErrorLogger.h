// The application's log file. Callers on any thread queue one entry and
// return at once; one writer thread appends the entries in the order they
// were queued, one line each:
//   [yyyy-MM-dd HH:mm:ss.zzz] [ERROR] app/engine/DenoiseEngine.cpp:120 — message
// Control characters in the file identifier and the message are escaped, so an
// entry is always exactly one line. Before each line a log larger than the cap
// is renamed to calmgrain.1.log (rename(2) replaces the old backup in one
// step); when that rename fails the log goes on growing only up to twice the
// cap, then lines are dropped until a rotation succeeds. The logger reports
// nothing about itself.
//
// QtCore only, so the engine can log without the shell; the shell's services
// use the same shared instance, and in the window application the core's own
// messages come in through CoreLogSink. A headless run never touches it, so it makes
// no folder and writes no line.
#pragma once

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

class ErrorLogger {
  public:
    enum class Level { Info, Warning, Error };

    static constexpr std::int64_t kMaxLogSize = 5242880;

    // A logger writing logDir/calmgrain.log; makes logDir (with its parents)
    // now, ignoring failure. An empty logDir writes nothing.
    explicit ErrorLogger(const QString &logDir, std::int64_t maxLogSize = kMaxLogSize);
    // Writes what is still queued, then ends the writer thread.
    ~ErrorLogger();
    ErrorLogger(const ErrorLogger &) = delete;
    ErrorLogger &operator=(const ErrorLogger &) = delete;

    // The process-wide logger over AppPaths::logDir(), made on first use.
    static ErrorLogger &shared();

    void log(Level level, const QString &message, const QString &file, int line);
    void logError(const QString &message, const QString &file, int line);

    QString logDir() const { return logDir_; }
    QString logFile() const;
    QString backupFile() const;

    // Blocks until every entry queued before the call has been handled.
    void waitUntilIdle();

    // The caller's identifier from __FILE__: the path from the source tree's
    // "app/" folder on ("app/engine/DenoiseEngine.cpp"), else the file name.
    static QString sourceId(const char *file);
    // The text with every control character (C0, DEL, C1, U+2028, U+2029)
    // written as an escape: \n, \r, \t, \xHH or \uHHHH.
    static QString escapeControls(const QString &text);
    static const char *levelWord(Level level);

  private:
    struct Entry {
        Level level;
        QString message;
        QString file;
        int line;
    };

    void run();
    void write(const Entry &entry);
    // False when the log is over the cap and could not be rotated.
    bool rotateIfNeeded(std::int64_t *size);

    const QString logDir_;
    const std::int64_t maxLogSize_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Entry> pending_;
    std::uint64_t queued_ = 0;
    std::uint64_t handled_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};
