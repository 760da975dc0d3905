// The messages of the core, the accelerators and their tools: one line per
// event, "prefix: text", at a level, handed to one process-wide sink.
//
// Until a sink is installed every line goes to standard error exactly as
// written (a Success line to standard output), so the command line prints
// what it always printed. The window application installs a sink that also
// writes the lines into its log file; the command line one that shows the
// diagnostics (Info and Success) only when asked; tests one that keeps them.
//
// Lines may come from any thread. The sink is called under one lock, one line
// at a time, and set_log_sink takes the same lock: once it returns, the sink
// it replaced is called no more and may be destroyed.
#pragma once

#include <cstdarg>
#include <string_view>

// Info: a diagnostic of the run's course. Success: a diagnostic that a step
// finished, which goes to standard output rather than standard error.
// Warning and Error: what the user of a run needs to know.
enum class LogLevel { Info, Warning, Error, Success };

// Where one line came from: the source file (as __FILE__ gives it) and line.
struct LogOrigin {
    const char *file;
    int line;
};

class LogSink {
  public:
    virtual ~LogSink() = default;
    // One line, without its line end.
    virtual void write(LogLevel level, std::string_view text, LogOrigin origin) = 0;
};

// The sink that writes each line to standard error (a Success line to standard
// output); the default.
LogSink &stderr_log_sink();

// Installs sink (null: the default) and returns the sink it replaces (never
// null). The caller keeps sink alive while it is installed.
LogSink *set_log_sink(LogSink *sink);

// Formats one line with printf's rules and hands it to the installed sink. A
// line longer than the formatting buffer is written whole.
[[gnu::format(printf, 4, 5)]] void log_line(LogLevel level, const char *file, int line,
                                            const char *format, ...);
[[gnu::format(printf, 4, 0)]] void vlog_line(LogLevel level, const char *file, int line,
                                             const char *format, va_list args);

// Installs a sink for a scope and puts back the one before it.
class ScopedLogSink {
  public:
    explicit ScopedLogSink(LogSink &sink) : previous_(set_log_sink(&sink)) {}
    ~ScopedLogSink() { set_log_sink(previous_); }
    ScopedLogSink(const ScopedLogSink &) = delete;
    ScopedLogSink &operator=(const ScopedLogSink &) = delete;

  private:
    LogSink *previous_;
};

#define CG_LOG_INFO(...) log_line(LogLevel::Info, __FILE__, __LINE__, __VA_ARGS__)
#define CG_LOG_WARNING(...) log_line(LogLevel::Warning, __FILE__, __LINE__, __VA_ARGS__)
#define CG_LOG_ERROR(...) log_line(LogLevel::Error, __FILE__, __LINE__, __VA_ARGS__)
#define CG_LOG_SUCCESS(...) log_line(LogLevel::Success, __FILE__, __LINE__, __VA_ARGS__)
