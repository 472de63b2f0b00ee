// The engine library's one way to print. Our own messages and llama.cpp's
// (its log callback comes here too) pass through engine_log, which honours the
// quiet and debug settings of the last load record.
#pragma once

enum class LogLevel {
    debug,       // timings and the like: debug mode only, never when quiet
    info,        // progress and summaries: hidden when quiet
    notice,      // errors, warnings and notes: always shown
    llama,       // llama.cpp's own messages, on standard error: debug mode only
    llama_error, // llama.cpp's errors, on standard error: always shown
};

// Takes the settings of a load record; they hold until the next load.
void engine_log_settings(bool quiet, int debugmode);

void engine_log(LogLevel level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
