// Conversions of request and setting values the way Python's int(), float(),
// bool() and str() read them, for every part that takes loosely typed JSON.
// A conversion that fails answers false (or null); the caller words the error.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

// The member `key` of an object when it counts as given: present and not null.
const json *request_value(const json &obj, const char *key);

// The member `key` of an object when it is a text; "" otherwise.
std::string text_value(const json &obj, const char *key);

// bool(value): null, false, zero, "", [] and {} are false; everything else true.
bool is_truthy(const json &v);

// str() of a value for a text field: a text as it is, anything else as its JSON.
std::string text_or_json(const json &v);

// int(text) for decimal text: surrounding white space, an optional sign and
// digits only. Beyond the long long range the value saturates.
bool digits_to_whole(std::string_view text, long long &out);

// int(text, base) as a permissive protocol reader takes it (base 10 or 16):
// surrounding white space, an optional sign, digits with single underscores
// between them, and for base 16 an optional "0x" prefix. `overflow` tells a
// value beyond the range of a long long (out is then meaningless).
bool parse_int_literal(std::string_view text, int base, long long &out, bool &overflow);

// int(value): booleans as 1 and 0, numbers truncated toward zero (saturating;
// not finite fails), decimal text as digits_to_whole.
bool to_whole(const json &v, long long &out);

// float(value): booleans as 1 and 0, numbers, and decimal text with
// surrounding white space (hexadecimal text fails).
bool to_real(const json &v, double &out);

// int(value) and float(value) where they succeed, else the value unchanged,
// so that a caller can still tell what was sent.
json tryparseint(const json &v);
json tryparsefloat(const json &v);
