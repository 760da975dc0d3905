#include "core/formats/io/log_sink.h"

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

}  // namespace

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
    std::string_view text;
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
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
    LogSink &fallback = stderr_log_sink();
    std::lock_guard<std::mutex> lock(g_mutex);
    (g_sink ? *g_sink : fallback).write(level, text, LogOrigin{file, line});
}

void log_line(LogLevel level, const char *file, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vlog_line(level, file, line, format, args);
    va_end(args);
}
