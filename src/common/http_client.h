// Outgoing HTTP(S) requests with JSON bodies and answers.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/json.h"

// Sends `data` as a JSON body (for POST; other methods send no body) and
// returns the parsed JSON answer, or nothing on any failure (which is printed
// with the time). Answers larger than 64 MiB count as failures. With
// verify_certificates false, TLS peers are not checked (the nocertify setting).
std::optional<json> make_url_request(const std::string &url, const json &data, const std::string &method = "POST",
                                     const std::map<std::string, std::string> &headers = {}, double timeout_s = 300,
                                     bool verify_certificates = true);

// Prints "[HH:MM:SS] text" in local time and flushes.
void print_with_time(const std::string &text);
