/*
 * Writes a core message to standard error first and then to the application log, translating its
 * level on the way.
 */
#include "app/engine/CoreLogSink.h"

#include "app/engine/ErrorLogger.h"

void CoreLogSink::write(LogLevel level, std::string_view text, LogOrigin origin) {
    stderr_log_sink().write(level, text, origin);
    if (text.empty()) return;
    const ErrorLogger::Level to = level == LogLevel::Error     ? ErrorLogger::Level::Error
                                  : level == LogLevel::Warning ? ErrorLogger::Level::Warning
                                                               : ErrorLogger::Level::Info;
    // The view need not end in a null byte, so its length goes along.
    logger_.log(to, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                ErrorLogger::sourceId(origin.file), origin.line);
}
