/*
 * Formats printf-style messages and passes them to one process-wide sink, kept in an atomic
 * pointer so it can be replaced while other threads log.
 */
#include "platform/messages.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

constinit std::atomic<PlatformLogFn> g_log{nullptr};

void to_stderr(PlatformLevel, const char *, int, const char *format, va_list args) {
    // One write per line, as the core's default sink does.
    va_list again;
    // The measuring vsnprintf uses up args, so the one that writes needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    // Five characters get six bytes, the last for the terminator that then becomes the newline;
    // empty text still prints a newline.
    std::string text(n > 0 ? static_cast<std::size_t>(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.back() = '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

void platform_set_log(PlatformLogFn fn) {
    g_log.store(fn);
}

void platform_log(PlatformLevel level, const char *file, int line, const char *format, ...) {
    // Loaded once, so the null test and the call see the same pointer.
    const PlatformLogFn fn = g_log.load();
    va_list args;
    va_start(args, format);
    (fn ? fn : to_stderr)(level, file, line, format, args);
    va_end(args);
}
