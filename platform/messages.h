// The stand-ins' messages, one line per event ("prefix: text"). Platform is a
// leaf and cannot reach the core's log itself: the accelerators point these
// lines at it at start-up (accel_install_bridge), and until then they go to
// standard error, as the core's own lines do.
#pragma once

#include <cstdarg>

enum class PlatformLevel { Info, Warning, Error };

using PlatformLogFn = void (*)(PlatformLevel level, const char *file, int line, const char *format,
                               va_list args);

// Where lines go from now on; null: standard error.
void platform_set_log(PlatformLogFn fn);

[[gnu::format(printf, 4, 5)]] void platform_log(PlatformLevel level, const char *file, int line,
                                                const char *format, ...);

#define PLATFORM_LOG_INFO(...) platform_log(PlatformLevel::Info, __FILE__, __LINE__, __VA_ARGS__)
#define PLATFORM_LOG_WARNING(...) \
    platform_log(PlatformLevel::Warning, __FILE__, __LINE__, __VA_ARGS__)
#define PLATFORM_LOG_ERROR(...) platform_log(PlatformLevel::Error, __FILE__, __LINE__, __VA_ARGS__)
