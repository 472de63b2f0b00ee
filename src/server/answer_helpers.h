// Helpers that shape generation answers: tool-call extraction, log-probability
// conversion, caption trimming, log truncation and time stamps.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/values.h"
#include "engine/records.h"

// The first JSON value found in the text (whole, as an array body, or the first
// parsable {...}/[...] span), else an empty array.
json extract_json_from_string(const std::string &input_string);

// The engine's last log-probabilities as {"content", "tokens", "token_logprobs",
// "top_logprobs", "text_offset"}.
json parse_last_logprobs(const last_logprobs_outputs &record);

// The text up to and including its last sentence end, stripped.
std::string end_trim_to_sentence(const std::string &input_text);

// Copy of a JSON value with strings longer than max_length characters cut and "..." added.
json truncate_long_json(const json &data, size_t max_length);

// UTC time as 2026-12-15T11:31:03.123456+00:00 (the fraction left out when zero).
std::string format_created_at(double t);
