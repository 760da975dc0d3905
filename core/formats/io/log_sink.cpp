#include "core/formats/io/log_sink.h"

#include <tbb/task_scheduler_observer.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

class StderrSink final : public LogSink {
  public:
    void write(LogLevel level, std::string_view text, LogOrigin) override {
        // One write per line, so lines from several threads never interleave.
        std::string out;
        out.reserve(text.size() + 1);
        out.append(text);
        out.push_back('\n');
        std::FILE *to = level == LogLevel::Success ? stdout : stderr;
        std::fwrite(out.data(), 1, out.size(), to);
        // Standard output is buffered: flushed, a success line keeps its
        // place among the lines on standard error.
        if (to == stdout) std::fflush(stdout);
    }
};

constinit std::mutex g_mutex;
constinit LogSink *g_sink = nullptr;  // null: the default

// The run the calling thread works for; null: none.
thread_local const ScopedRunLog::Binding *t_binding = nullptr;
// Whether the calling thread is one of the thread pool's workers, which
// serve whichever run holds the core; set as each worker enters the pool.
thread_local bool t_pool_worker = false;
// The run the pool's workers work for, under g_mutex.
constinit const ScopedRunLog::Binding *g_pool_binding = nullptr;

// Marks the pool's workers as they join it; never destroyed, so a worker
// that leaves while the process exits finds it.
class PoolWorkers final : public tbb::task_scheduler_observer {
  public:
    PoolWorkers() { observe(true); }
    void on_scheduler_entry(bool is_worker) override {
        if (is_worker) t_pool_worker = true;
    }
};

void watch_pool_workers() {
    static PoolWorkers *const workers = new PoolWorkers;
    (void)workers;
}

// The binding a line of the calling thread goes to, under g_mutex.
const ScopedRunLog::Binding *line_binding() {
    if (t_binding) return t_binding;
    return t_pool_worker ? g_pool_binding : nullptr;
}

// Hands one line to the run's logger, else to the installed sink, under
// g_mutex.
void write_line(const ScopedRunLog::Binding *run, LogLevel level, std::string_view text,
                LogOrigin origin) {
    if (run && run->logger.callback) {
        run->logger.callback(run->logger.cookie, level, text, origin);
        return;
    }
    (g_sink ? *g_sink : stderr_log_sink()).write(level, text, origin);
}

// printf's rules into small, or into large when small is too short; the
// text made.
[[gnu::format(printf, 3, 0)]] std::string_view format_line(char (&small)[512], std::string &large,
                                                           const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    std::string_view text;
    if (n < 0) {
        text = format;
    } else if (static_cast<std::size_t>(n) < sizeof small) {
        text = std::string_view(small, static_cast<std::size_t>(n));
    } else {
        large.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        large.resize(static_cast<std::size_t>(n));
        text = large;
    }
    va_end(again);
    return text;
}

}  // namespace

ScopedRunLog::ScopedRunLog(RunLogger logger, RunError *error, bool pool)
    : self_{logger, error}, previous_(t_binding), pool_(pool) {
    t_binding = &self_;
    if (!pool_) return;
    watch_pool_workers();
    std::lock_guard<std::mutex> lock(g_mutex);
    pool_previous_ = g_pool_binding;
    g_pool_binding = &self_;
}

ScopedRunLog::~ScopedRunLog() {
    t_binding = previous_;
    if (pool_) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_pool_binding = pool_previous_;
    }
}

const ScopedRunLog::Binding *ScopedRunLog::current() {
    return t_binding;
}

void bind_run_log_to_thread(const ScopedRunLog::Binding *binding) {
    t_binding = binding;
}

RunLogger run_logger_to(LogSink &sink) {
    return RunLogger{[](void *cookie, LogLevel level, std::string_view text, LogOrigin origin) {
                         static_cast<LogSink *>(cookie)->write(level, text, origin);
                     },
                     &sink};
}

LogSink &stderr_log_sink() {
    // Never destroyed: a line written while the process exits still finds it.
    static StderrSink *const sink = new StderrSink;
    return *sink;
}

LogSink *set_log_sink(LogSink *sink) {
    LogSink &fallback = stderr_log_sink();
    std::lock_guard<std::mutex> lock(g_mutex);
    LogSink *previous = g_sink ? g_sink : &fallback;
    g_sink = sink == &fallback ? nullptr : sink;
    return previous;
}

void vlog_line(LogLevel level, const char *file, int line, const char *format, va_list args) {
    char small[512];
    std::string large;
    const std::string_view text = format_line(small, large, format, args);
    std::lock_guard<std::mutex> lock(g_mutex);
    write_line(line_binding(), level, text, LogOrigin{file, line});
}

void log_line(LogLevel level, const char *file, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vlog_line(level, file, line, format, args);
    va_end(args);
}

void run_fail(const char *file, int line, const char *who, const char *format, ...) {
    char small[512];
    std::string large;
    va_list args;
    va_start(args, format);
    const std::string_view text = format_line(small, large, format, args);
    va_end(args);
    const std::string whole = std::string(who) + ": " + std::string(text);
    std::lock_guard<std::mutex> lock(g_mutex);
    const ScopedRunLog::Binding *run = line_binding();
    if (run && run->error && run->error->text.empty()) run->error->text = text;
    write_line(run, LogLevel::Error, whole, LogOrigin{file, line});
}
