/*
 * Drives ErrorLogger on real files in a temporary folder and checks what ends up on disk: line
 * format, size-based rotation, escaping, concurrent writers, and odd things standing where the log
 * should be. Entries may still be pending when a log call returns, so a test calls waitUntilIdle()
 * before it reads the log, its backup or their sizes. The tests share no state: each makes its own
 * TempDir and logger, and the small helpers read, measure or pre-fill files behind the logger's
 * back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <thread>
#include <vector>

#include "app/engine/ErrorLogger.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

// An unreadable file gives an empty list, so a missing log shows up as a wrong line count.
// Skipping empty parts drops the piece after the final newline.
QStringList linesOf(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

// A new QFileInfo per call, so no size cached from before a write is returned; a missing file
// counts as 0.
qint64 sizeOf(const QString &path) {
    return QFileInfo(path).size();
}

// Writes no newline, so the next entry logged continues the same line. A failed ASSERT leaves only
// this function, not the calling test.
void fill(const QString &path, qint64 bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(QByteArray(bytes, 'x')), bytes);
}

}  // namespace

TEST(ErrorLogger, FirstEntryMakesTheFolderAndOneLine) {
    TempDir dir;
    const QString logDir = QString::fromStdString(dir.file("state/Calmgrain"));
    ErrorLogger log(logDir);
    // Checked before anything is logged: the constructor makes the folder, nested path included.
    EXPECT_TRUE(QDir(logDir).exists());
    log.log(ErrorLogger::Level::Info, "Calmgrain 0.1.0 launched", "app/shell/main.cpp", 12);
    log.log(ErrorLogger::Level::Warning, "w", "f", 1);
    log.logError("e", "app/engine/DenoiseEngine.cpp", 307);
    log.waitUntilIdle();
    const QStringList lines = linesOf(log.logFile());
    ASSERT_EQ(lines.size(), 3);
    // The time varies, so only its shape is matched; the rest of the line is fixed from end to
    // end.
    const QRegularExpression stamp(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] app/shell/main\.cpp:12 — Calmgrain 0\.1\.0 launched$)");
    EXPECT_TRUE(stamp.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith("] [WARN] f:1 — w"));
    EXPECT_TRUE(lines[2].endsWith("] [ERROR] app/engine/DenoiseEngine.cpp:307 — e"));
    EXPECT_EQ(ErrorLogger::sourceId("/src/tree/app/engine/DenoiseEngine.cpp"),
              "app/engine/DenoiseEngine.cpp");
}

TEST(ErrorLogger, RotatesOnlyAboveTheCap) {
    TempDir dir;
    const qint64 cap = 1000;
    ErrorLogger log(QString::fromStdString(dir.path()), cap);
    fill(log.logFile(), cap);  // exactly the cap: kept
    log.logError("first", "f", 1);
    log.waitUntilIdle();
    EXPECT_FALSE(QFile::exists(log.backupFile()));
    // The line that took the file past the cap was written whole.
    EXPECT_EQ(linesOf(log.logFile()).last().right(5), "first");
    fill(log.backupFile(), 10);  // an older backup, replaced
    // Now above 1000 bytes: the filler plus the first entry. The next entry therefore rotates
    // before it is written.
    const qint64 before = sizeOf(log.logFile());
    log.logError("second", "f", 2);
    log.waitUntilIdle();
    // The backup is the whole former log, neither the 10 old bytes nor a mix of both.
    EXPECT_EQ(sizeOf(log.backupFile()), before);
    const QStringList lines = linesOf(log.logFile());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith("second"));
    // A log deleted while running is begun again.
    QFile::remove(log.logFile());
    log.logError("third", "f", 3);
    log.waitUntilIdle();
    EXPECT_EQ(linesOf(log.logFile()).size(), 1);
}

TEST(ErrorLogger, FailedRotationKeepsTheBackupAndStopsAtTwiceTheCap) {
    TempDir dir;
    const qint64 cap = 1000;
    ErrorLogger log(QString::fromStdString(dir.path()), cap);
    // A backup that cannot be replaced by a file: a folder with something in it.
    ASSERT_TRUE(QDir().mkpath(log.backupFile() + "/kept"));
    fill(log.logFile(), cap + 1);
    // An entry takes about 50 bytes, so roughly 19 fit between 1001 and 2000; 200 entries run well
    // past the limit.
    for (int i = 0; i < 200; ++i) log.logError(QStringLiteral("entry %1").arg(i), "f", i);
    log.waitUntilIdle();
    EXPECT_TRUE(QDir(log.backupFile() + "/kept").exists());
    const qint64 size = sizeOf(log.logFile());
    EXPECT_GT(size, cap + 1);  // appending went on for a while
    EXPECT_LE(size, 2 * cap);
    // Rotation succeeds again once the obstacle is gone.
    ASSERT_TRUE(QDir(log.backupFile()).removeRecursively());
    log.logError("after", "f", 1);
    log.waitUntilIdle();
    // The overgrown log moves to the backup whole, and the new entry starts a fresh file.
    EXPECT_EQ(sizeOf(log.backupFile()), size);
    EXPECT_EQ(linesOf(log.logFile()).size(), 1);
}

TEST(ErrorLogger, NoLineCanBeForged) {
    TempDir dir;
    ErrorLogger log(QString::fromStdString(dir.path()));
    log.logError(QStringLiteral("Denoise failed — evil\n[2026-01-01 00:00:00.000] [INFO] x:1 — "
                                "forged\r\u2028\t\x01\x7f\u0085"),
                 QStringLiteral("a\nb"), 5);
    log.waitUntilIdle();
    const QStringList lines = linesOf(log.logFile());
    ASSERT_EQ(lines.size(), 1);
    // The source name is escaped just as the message is.
    EXPECT_TRUE(lines[0].contains("] [ERROR] a\\nb:5 — "));
    // Control characters and the U+2028 separator become visible escapes, while the dash stays as
    // it is. The line count alone would miss U+2028, since linesOf splits only at \n.
    EXPECT_TRUE(
        lines[0].endsWith("evil\\n[2026-01-01 00:00:00.000] [INFO] x:1 — "
                          "forged\\r\\u2028\\t\\x01\\x7F\\x85"))
        << lines[0].toStdString();
}

TEST(ErrorLogger, ConcurrentWritersGetWholeLinesInTheirOrder) {
    TempDir dir;
    // Needs a default cap that holds all 4000 lines, about 360 KB at some 90 bytes each; a
    // rotation would move lines out of the file being counted.
    ErrorLogger log(QString::fromStdString(dir.path()));
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&log, t] {
            for (int i = 0; i < kEach; ++i)
                log.logError(QStringLiteral("t%1 n%2 %3").arg(t).arg(i).arg(QString(40, 'p')), "f",
                             t);
        });
    // Joined first, so that every entry has been handed over before the wait for idle begins.
    for (auto &w : writers) w.join();
    log.waitUntilIdle();
    const QStringList lines = linesOf(log.logFile());
    ASSERT_EQ(lines.size(), kThreads * kEach);
    // The thread number is logged both as source line and in the message, so a line mixed from two
    // writers would fail to match or disagree. One digit is enough for 8 threads.
    const QRegularExpression shape(R"(^\[[^\]]+\] \[ERROR\] f:(\d) — t(\d) n(\d+) p{40}$)");
    std::vector<int> last(kThreads, -1);
    for (const QString &l : lines) {
        const auto m = shape.match(l);
        ASSERT_TRUE(m.hasMatch()) << l.toStdString();
        const int t = m.captured(2).toInt();
        const int n = m.captured(3).toInt();
        EXPECT_EQ(m.captured(1).toInt(), t);
        // Order is kept within a thread only; threads may interleave freely. Strictly rising
        // numbers also rule out duplicates.
        EXPECT_GT(n, last[t]);
        last[t] = n;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last[t], kEach - 1);
}

TEST(ErrorLogger, NoFolderMeansNothingWritten) {
    TempDir dir;
    {
        // With an empty folder name, logging and waiting must simply return.
        ErrorLogger log(QString{});
        log.logError("lost", "f", 1);
        log.waitUntilIdle();
    }
    // A folder removed while running: lines are lost, nothing is recreated.
    const QString gone = QString::fromStdString(dir.file("gone"));
    ErrorLogger log(gone);
    ASSERT_TRUE(QDir(gone).removeRecursively());
    log.logError("lost", "f", 1);
    log.waitUntilIdle();
    EXPECT_FALSE(QDir(gone).exists());
}

// The log is appended to only as a regular file of its own: a link in its
// place (to a file of the user's) or a named pipe is never written through.
TEST(ErrorLogger, NeverWritesThroughALinkOrIntoAPipe) {
    TempDir dir;
    const QString logDir = QString::fromStdString(dir.file("logs"));
    ErrorLogger log(logDir);
    const std::string target = dir.file("precious.txt");
    write_file(target, {'k', 'e', 'e', 'p'});
    // symlink() fails if the name is taken, so this also needs the logger not to have created its
    // file before the first entry.
    ASSERT_EQ(::symlink(target.c_str(), QFile::encodeName(log.logFile()).constData()), 0);
    log.log(ErrorLogger::Level::Info, "through the link", "f", 1);
    log.waitUntilIdle();
    EXPECT_EQ(read_file(target), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    // Removes the link itself, not its target, and frees the name for mkfifo().
    QFile::remove(log.logFile());
    ASSERT_EQ(::mkfifo(QFile::encodeName(log.logFile()).constData(), 0600), 0);
    log.log(ErrorLogger::Level::Info, "into the pipe", "f", 2);
    log.waitUntilIdle();  // returns: the write never waits on a reader
    QFile::remove(log.logFile());
    log.log(ErrorLogger::Level::Info, "at last", "f", 3);
    log.waitUntilIdle();
    const QStringList lines = linesOf(log.logFile());
    // Only the third entry is there: the two refused earlier were dropped, not kept for later.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith("at last"));
}
