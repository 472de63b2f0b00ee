// Outgoing HTTP(S) requests: one libcurl client for every service that talks
// to another server (the horde, the search proxy, the server's own routes),
// with a time limit, a size limit and a redirect policy on every request.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"

// Which redirects a request follows (each hop is checked before it is taken;
// only http and https are ever spoken).
enum class RedirectPolicy {
    none,      // a redirect answer is returned as it is
    same_host, // same host and port; the scheme stays or goes from http to https
};

struct FetchOptions {
    std::string method = "GET";
    std::map<std::string, std::string> headers;
    std::string body;             // sent when not empty (and always for POST)
    double timeout_s = 300;       // the whole exchange, redirects included
    size_t max_bytes = 64u << 20; // answer bodies are cut here
    bool truncate_ok = false;     // true: a cut answer counts as a success, false: as a failure
    bool verify_certificates = true; // false with the nocertify setting
    RedirectPolicy redirects = RedirectPolicy::none;
    int max_redirects = 5;
};

struct FetchResult {
    bool ok = false;        // an answer arrived (whatever its status)
    long status = 0;
    std::string body;       // raw bytes (also the error page of a failed status)
    bool truncated = false; // the body was cut at max_bytes
    std::string error;      // why no answer arrived, or why a redirect was refused
    std::string final_url;  // the address that answered
};

// Sends one request (following redirects as the policy allows).
FetchResult http_fetch(const std::string &url, const FetchOptions &req);

// Sends `data` as a JSON body (for POST; other methods send no body) and
// returns the parsed JSON answer, or nothing on any failure (which is printed
// with the time). Answers larger than 64 MiB count as failures. With
// verify_certificates false, TLS peers are not checked (the nocertify setting).
std::optional<json> make_url_request(const std::string &url, const json &data, const std::string &method = "POST",
                                     const std::map<std::string, std::string> &headers = {}, double timeout_s = 300,
                                     bool verify_certificates = true);

// Points TLS at the system's certificates when nothing else does (before the
// first verified request).
void use_system_certificates(bool verify_certificates);

// Prints "[HH:MM:SS] text" in local time and flushes.
void print_with_time(const std::string &text);
