// Routes the core's messages into the application's log file: each line
// becomes an entry at its level with its source file and line, and still goes
// to standard error, so a window run started from a terminal shows them as
// before. Blank lines, which only space out a terminal, stay out of the file.
// The wiring place installs it (ScopedLogSink) for the window application.
#pragma once

#include "core/formats/io/log_sink.h"

class ErrorLogger;

class CoreLogSink final : public LogSink {
  public:
    explicit CoreLogSink(ErrorLogger &logger) : logger_(logger) {}

    void write(LogLevel level, std::string_view text, LogOrigin origin) override;

  private:
    ErrorLogger &logger_;
};
