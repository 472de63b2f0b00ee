// UTF-8 helpers. Text stays UTF-8 in memory; lengths and cuts that the service
// specifies in characters count code points and never split one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Decodes the well-formed sequence starting at s[i]; returns its length, or 0
// when the bytes there are not a complete, well-formed sequence.
size_t utf8_decode_one(std::string_view s, size_t i, uint32_t &cp);

// Keeps the well-formed sequences and drops every invalid byte.
std::string utf8_drop_invalid(std::string_view s);

// Number of code points (invalid bytes count one each).
size_t utf8_length(std::string_view s);

// The first n code points.
std::string utf8_prefix(std::string_view s, size_t n);

// The code points from n on.
std::string utf8_suffix_from(std::string_view s, size_t n);

// The code points of the text; an invalid byte becomes U+FFFD.
std::u32string utf8_to_u32(std::string_view s);

// Appends the UTF-8 form of one code point.
void utf8_append(std::string &out, uint32_t cp);

// True when the text ends inside a multi-byte sequence that more bytes could complete.
bool is_incomplete_utf8_sequence(std::string_view s);

// Python-style strip(): removes Unicode white space at both ends.
std::string str_strip(std::string_view s);

// Lower-cases ASCII letters and the common Latin, Greek and Cyrillic ranges.
std::string str_lower(std::string_view s);

// Keeps letters and digits of any script, "_", "." and "-"; drops the rest
// (file names made safe for display names).
std::string sanitize_string(std::string_view s);
