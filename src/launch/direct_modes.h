// Runs without a server: the terminal chat, the one-shot prompt and the benchmark.
#pragma once

#include <istream>
#include <string>

#include "common/json.h"

// Interactive chat on the terminal; reads lines from `in` until "/quit",
// "/exit" or the end of the input.
void run_terminal_chat(std::istream &in);

// Generates once for the prompt setting and prints exactly the answer.
void run_oneshot_prompt();

// Benchmark over a context-filling text (or the prompt), with its report and
// the optional CSV record.
void run_benchmark();

// The benchmark's filler text: " 1" sixteen times, doubled 14 times.
std::string benchmark_filler_text();

// A setting's value as the flags text shows it: True/False, None, whole
// numbers, reals with a decimal point, lists in brackets with quoted texts.
std::string flag_value_text(const json &v);

struct BenchmarkTimes {
    double t_pp = 0, t_gen = 0, s_pp = 0, s_gen = 0, total = 0;
};
// Times and speeds from the library's per-token milliseconds; a zero time
// gives a speed of 0 instead of a division by zero.
BenchmarkTimes benchmark_times(double process_ms_per_token, double eval_ms_per_token, int promptlimit, int ctx);

// One CSV record appended to the benchmark file (header first when the file is
// empty). False with the reason when it cannot be written.
bool append_benchmark_record(const std::string &path, const std::string &record, std::string &err);

// The current time in UTC as "YYYY-MM-DD HH:MM:SS.ffffff+00:00".
std::string utc_timestamp_now();
