// Counters for monitoring ("/metrics"): answers by route group and status,
// prompt and generated tokens, and time spent generating. Safe to update from
// every server thread; holds counts only, never request content.
#pragma once

#include <string>

// Counts one answer (status as sent) in a route group ("get", "control",
// "generation" or "other").
void metrics_count_answer(const std::string &group, int status);

// Counts one finished text generation.
void metrics_count_generation(long long prompt_tokens, long long generated_tokens, double seconds);

// The counters in the Prometheus text format, with the queue length and the
// busy flag of this moment.
std::string metrics_text(int queue_length, bool busy);
