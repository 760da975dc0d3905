/*
 * Runs a failing core call and a few log macros with a CoreLogSink installed, then once more after
 * its removal, and compares the log file with the captured standard error. The inner scope sets
 * how long the sink is in place, and the logger has to be idle before the file is read.
 */
#include "app/engine/CoreLogSink.h"

#include <gtest/gtest.h>

#include <QFile>

#include "app/engine/ErrorLogger.h"
#include "core/denoise/denoise.h"
#include "tests/fixtures/temp_dir.h"

// While installed, the core's lines reach the log file at their level with
// their source file and line, and standard error as before; blank lines only
// reach standard error. Once removed, the file gets no more.
TEST(CoreLogSink, TheCoresLinesJoinTheLogFileAndStandardError) {
    testkit::TempDir dir;
    ErrorLogger logger(QString::fromStdString(dir.file("logs")));
    const std::string missing = dir.file("missing.mov");
    DenoiseCConfig cfg{};
    testing::internal::CaptureStderr();
    int warned = 0;
    {
        CoreLogSink sink(logger);
        ScopedLogSink routed(sink);
        // The input does not exist, so the core itself writes the error line expected first in the
        // file.
        EXPECT_NE(
            denoise_file(missing.c_str(), dir.file("out.mov").c_str(), &cfg, nullptr, nullptr),
            DENOISE_OK);
        // Stores the line number of the warning directly below; a line put between the two would
        // break the check on the source position.
        warned = __LINE__ + 1;
        CG_LOG_WARNING("denoise_core: kept as %s", "b.mov");
        CG_LOG_INFO("%s", "");
    }
    CG_LOG_INFO("after: not in the file");
    const std::string err = testing::internal::GetCapturedStderr();
    // Lines may still be waiting to be written, and reading now could miss them.
    logger.waitUntilIdle();

    QFile f(logger.logFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("] [ERROR] denoise_file.cpp:")));
    EXPECT_TRUE(lines[0].contains(QStringLiteral(" — denoise_file: cannot open input '") +
                                  QString::fromStdString(missing) + "': "))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("] [WARN] app/engine/core_log_sink_test.cpp:%1 — "
                                                 "denoise_core: kept as b.mov")
                                      .arg(warned)))
        << lines[1].toStdString();
    EXPECT_NE(err.find("denoise_file: cannot open input '" + missing + "'"), std::string::npos);
    // The empty line between the two messages is the blank info line, which the file does not get.
    EXPECT_NE(err.find("denoise_core: kept as b.mov\n\nafter: not in the file\n"),
              std::string::npos)
        << err;
}
