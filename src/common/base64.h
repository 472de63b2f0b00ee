// Base64 (standard alphabet, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::string base64_encode(std::string_view data);
// Decodes; white space is skipped; returns nothing for malformed input.
std::optional<std::string> base64_decode(std::string_view text);
