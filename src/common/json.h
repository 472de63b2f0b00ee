// JSON as the service writes it: ordered keys, ", " and ": " separators,
// every non-ASCII character as a \u escape, reals in shortest round-trip form.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

using json = nlohmann::ordered_json;

// One line, or with indent >= 0 the indented layout (each member on its own line).
std::string json_dumps(const json &v, int indent = -1);

// Shortest text that reads back as the same double, always with a decimal
// point or an exponent: 1.0, 0.1, 1e-05, 1e+16, NaN, Infinity.
std::string format_real(double d);

// Deepest nesting of arrays and objects accepted from outside: walking,
// copying and writing a value recurse once per level.
constexpr size_t json_max_depth = 256;

// Parses text as JSON; returns false (and leaves out untouched) when it is not
// valid or nests deeper than max_depth. *error, when given, gets the reason.
// Every valid document is accepted: a lone surrogate escape in a string reads
// as U+FFFD, a number beyond the range of a double as the largest double.
bool json_try_parse(const std::string &text, json &out, std::string *error = nullptr,
                    size_t max_depth = json_max_depth);

// The text with lone surrogate escapes replaced by \ufffd and numbers beyond
// the range of a double by the largest double; nullopt when nothing needed it.
std::optional<std::string> json_mend_valid_text(std::string_view text);

// True when arrays and objects in the text nest deeper than max_depth (strings are skipped).
bool json_nesting_exceeds(std::string_view text, size_t max_depth);
