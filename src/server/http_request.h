// The bounded request reader: the request line and headers with fixed limits,
// and the POST body by content-length or chunked transfer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/conn.h"

constexpr size_t max_request_line = 16384;
constexpr size_t max_header_line = 16384;
constexpr size_t max_header_count = 100;
constexpr size_t max_head_bytes = 65536;
constexpr size_t max_body_bytes = 50331648; // 48 MiB
constexpr int max_chunk_lines = 512;

struct HttpRequest {
    std::string method;
    std::string path;     // as sent, query string included
    std::string version;  // "HTTP/1.1", or "HTTP/0.9" when the line has no version
    std::string requestline;
    std::vector<std::pair<std::string, std::string>> headers; // in order, values trimmed
    // The first header of that name (any case), or null.
    const std::string *header(const std::string &name) const;
};

enum class HeadStatus {
    ok,
    closed,      // nothing was sent before the end of input
    bad_request, // malformed or over a limit: answer 400
    timeout,     // silent client or read error: close without an answer
};

HeadStatus read_request_head(Conn &c, HttpRequest &req, std::string &err);

enum class BodyStatus {
    ok,
    absent,       // neither a content-length nor chunked transfer
    too_big,      // answer 500 "Payload is too big"
    chunk_error,  // answer 500 "Failed to parse chunked request."
    bad_length,   // content-length that is not a whole number: close without an answer
    io_error,     // read error or time-out: close without an answer
    bad_framing,  // ambiguous body length (see framing_conflict): answer 400 and close
    short_body,   // the input ended before the body did: answer 400 and close
};

// Why the body length of a request is ambiguous, or null when it is not:
// Content-Length headers that disagree, or one together with chunked transfer.
// Behind a proxy such a request could be read as two.
const char *framing_conflict(const HttpRequest &req);

BodyStatus read_request_body(Conn &c, const HttpRequest &req, std::string &body);

// Path as matched by the route tables: the request target without its query
// string, trailing "/" removed ("/" becomes "", "/api/?json=x" "/api").
std::string normalize_path(const std::string &target);
// The query string of a request target: the text after its first "?", "" when none.
std::string query_string(const std::string &target);
