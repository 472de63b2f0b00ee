// The log filter and writer (see engine_log.h).
#include "common/engine_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<bool> log_quiet{false};
std::atomic<int> log_debugmode{0};

bool shown(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return !log_quiet && log_debugmode >= 1;
    case LogLevel::info: return !log_quiet;
    // Quiet plays no part here: with quiet set and debugmode 1, these messages still reach
    // standard error while debug lines stay hidden.
    case LogLevel::llama: return log_debugmode >= 1;
    case LogLevel::notice:
    case LogLevel::llama_error: return true;
    }
    return true;
}
} // namespace

void engine_log_settings(bool quiet, int debugmode) {
    log_quiet = quiet;
    log_debugmode = debugmode;
}

void engine_log(LogLevel level, const char *fmt, ...) {
    if (!shown(level)) return;
    FILE *out = level == LogLevel::llama || level == LogLevel::llama_error ? stderr : stdout;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out, fmt, ap);
    va_end(ap);
    // Flushing after each message gets a line without a newline out at once, and keeps it if the
    // process dies soon after.
    fflush(out);
}
