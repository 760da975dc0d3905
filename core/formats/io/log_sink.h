// The messages of the core, the accelerators and their tools: one line per
// event, "prefix: text", at a level, handed to the logger of the run they
// belong to, or else to one process-wide sink.
//
// A run's settings carry its logger and its error record; the run binds them
// (ScopedRunLog) to its own threads and, while it holds the core, to the
// thread pool's workers, so every line of the run reaches its logger and two
// runs' lines never mix. Lines outside a run (probes, tools, tests) go to the
// process-wide sink.
//
// Until a sink is installed every line goes to standard error exactly as
// written (a Success line to standard output), so the command line prints
// what it always printed. The window application installs a sink that also
// writes the lines into its log file; the command line one that shows the
// diagnostics (Info and Success) only when asked; tests one that keeps them.
//
// Lines may come from any thread. Sinks and run loggers are called under one
// lock, one line at a time, and set_log_sink takes the same lock: once it
// returns, the sink it replaced is called no more and may be destroyed. A
// sink or logger must not log itself.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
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

// Where one run's lines go: callback(cookie, level, line, origin), the line
// without its line end. A null callback: the process-wide sink.
struct RunLogger {
    void (*callback)(void *cookie, LogLevel level, std::string_view text, LogOrigin origin);
    void *cookie;
};

// What a run that failed tells: its result code and the reason of its first
// failure as the user is shown it ("cannot open input 'a.mov': No such file
// or directory"), written by the source, sink or driver that met it. code 0
// and no text: nothing failed. The run fills it; its caller reads it once
// the run has returned.
struct RunError {
    std::int32_t code = 0;
    std::string text;
};

// The sink that writes each line to standard error (a Success line to standard
// output); the default.
LogSink &stderr_log_sink();

// Installs sink (null: the default) and returns the sink it replaces (never
// null). The caller keeps sink alive while it is installed.
LogSink *set_log_sink(LogSink *sink);

// Formats one line with printf's rules and hands it to the logger of the run
// the calling thread works for, else to the installed sink. A line longer
// than the formatting buffer is written whole.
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

// A run's logger that hands each line to sink, which the caller keeps alive
// for the run.
RunLogger run_logger_to(LogSink &sink);

// Binds a run's logger and error record (either may be unset) to the calling
// thread for a scope, and puts back the binding before it. With pool set, the
// thread pool's workers take the binding too while the scope lasts: only the
// caller that holds the core's run lock binds them, so there is one such
// binding at a time.
class ScopedRunLog {
  public:
    ScopedRunLog(RunLogger logger, RunError *error, bool pool = false);
    ~ScopedRunLog();
    ScopedRunLog(const ScopedRunLog &) = delete;
    ScopedRunLog &operator=(const ScopedRunLog &) = delete;

    struct Binding {
        RunLogger logger;
        RunError *error;
    };
    // The binding of the calling thread, for a thread a run starts to take
    // on (bind_run_log_to_thread); null when the thread is bound to no run.
    static const Binding *current();

  private:
    const Binding self_;
    const Binding *previous_;
    const Binding *pool_previous_ = nullptr;
    bool pool_;
};

// Binds the calling thread, for its lifetime, to what ScopedRunLog::current()
// gave on the thread that started it (null: no run).
void bind_run_log_to_thread(const ScopedRunLog::Binding *binding);

// A failure the run ends with: logs "who: text" as an error and, when the
// calling thread is bound to a run whose record has no text yet, gives the
// record that text. Later failures are logged only.
[[gnu::format(printf, 4, 5)]] void run_fail(const char *file, int line, const char *who,
                                            const char *format, ...);

#define CG_LOG_INFO(...) log_line(LogLevel::Info, __FILE__, __LINE__, __VA_ARGS__)
#define CG_LOG_WARNING(...) log_line(LogLevel::Warning, __FILE__, __LINE__, __VA_ARGS__)
#define CG_LOG_ERROR(...) log_line(LogLevel::Error, __FILE__, __LINE__, __VA_ARGS__)
#define CG_LOG_SUCCESS(...) log_line(LogLevel::Success, __FILE__, __LINE__, __VA_ARGS__)
#define CG_RUN_FAIL(who, ...) run_fail(__FILE__, __LINE__, who, __VA_ARGS__)
