// A lenient reader for object literals typed by hand (an inline chat adapter,
// a preloaded story): JSON, where strings may also be enclosed in single
// quotes, True/False/None stand for true/false/null, and a list or an object
// may end with a trailing comma. The result is plain JSON.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

// Parses the whole text as one value. On failure returns false, leaves out
// untouched and puts a one-line complaint (with the position) into error.
bool parse_object_literal(std::string_view text, json &out, std::string &error);
