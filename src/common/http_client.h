// Outgoing HTTP(S) requests: one libcurl client for every service that talks
// to another server (the horde, the search proxy, the server's own routes),
// with a time limit, a size limit, a redirect policy and, where asked, a check
// of the address each connection goes to on every request.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"

struct sockaddr;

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
    // For addresses that come from outside (a search result): connections go
    // only to public addresses. The address is checked as each connection is
    // opened (every redirect hop, every address a name resolves to), so a name
    // that resolves differently the second time gains nothing. Such requests
    // go straight to the site, never through a proxy named in the environment,
    // whose address the check would see instead.
    bool public_peers_only = false;
    bool loopback_ok = false; // with public_peers_only: this machine's loopback is allowed too
};

struct FetchResult {
    bool ok = false;        // an answer arrived (whatever its status)
    long status = 0;
    std::string body;       // raw bytes (also the error page of a failed status)
    bool truncated = false; // the body was cut at max_bytes
    std::string error;      // why no answer arrived, or why a redirect was refused
    std::string final_url;  // the address that answered
};

// What kind of network an IPv4 or IPv6 address belongs to. `local` covers
// private ranges (10/8, 172.16/12, 192.168/16, fc00::/7), carrier-grade NAT
// (100.64/10), link-local (169.254/16, fe80::/10), site-local (fec0::/10),
// "this network" (0/8, ::), multicast and reserved ranges (224/4, 240/4,
// ff00::/8). IPv4 addresses written inside IPv6 (::ffff:a.b.c.d, ::a.b.c.d,
// 64:ff9b::a.b.c.d) count as the IPv4 address they carry.
enum class AddressScope { loopback, local, public_ };
AddressScope address_scope(const sockaddr *addr);
// The same for an address in text form; nullopt when it is no IP address.
std::optional<AddressScope> address_scope(const std::string &ip);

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
