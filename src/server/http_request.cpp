/*
 * Reads a request from a connection in two steps: read_request_head splits the request line and
 * collects the headers, then read_request_body uses those headers to take the body by length or in
 * chunks. Both keep to fixed limits and report a status instead of answering, so the caller
 * decides what the client sees. framing_conflict runs before any body byte is read, since the
 * length must be certain first. normalize_path and query_string cut the target into the parts used
 * for routing.
 */
#include "server/http_request.h"

#include <algorithm>
#include <cctype>

#include "common/utf8.h"
#include "common/values.h"

// The casts matter: tolower on a negative char is undefined, and header bytes above 127 can be
// negative.
static bool iequals(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i])) return false;
    return true;
}

static std::string trim_ascii(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) e--;
    return s.substr(b, e - b);
}

// The pointer leads into headers and is good only until that vector changes.
const std::string *HttpRequest::header(const std::string &name) const {
    for (auto &h : headers)
        if (iequals(h.first, name)) return &h.second;
    return nullptr;
}

// Removes at most one "\n" and then one "\r", so a line ending in "\r\r\n" keeps a "\r".
static std::string chomp(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

// err is filled only together with bad_request; closed and timeout leave it alone.
HeadStatus read_request_head(Conn &c, HttpRequest &req, std::string &err) {
    std::string line;
    ReadLine r = conn_readline(c, line, max_request_line);
    if (r == ReadLine::end) return HeadStatus::closed;
    if (r == ReadLine::failed) return HeadStatus::timeout;
    if (r == ReadLine::too_long) {
        err = "Request line too long";
        return HeadStatus::bad_request;
    }
    // Starts with the request line, so max_head_bytes covers that line and the headers together.
    size_t total = line.size();
    req.requestline = chomp(line);
    std::vector<std::string> words;
    size_t i = 0;
    const std::string &rl = req.requestline;
    // Runs of blanks count as one separator, so "GET  /api " gives two words.
    while (i < rl.size()) {
        while (i < rl.size() && (rl[i] == ' ' || rl[i] == '\t')) i++;
        size_t s = i;
        while (i < rl.size() && rl[i] != ' ' && rl[i] != '\t') i++;
        if (i > s) words.push_back(rl.substr(s, i - s));
    }
    if (words.size() == 3) {
        req.version = words[2];
        if (req.version.rfind("HTTP/", 0) != 0 || req.version.size() < 8) {
            err = "Bad request version";
            return HeadStatus::bad_request;
        }
    } else if (words.size() == 2 && words[0] == "GET") {
        // Only GET may leave out the version; any other two-word line is refused as bad syntax.
        req.version = "HTTP/0.9";
    } else {
        err = "Bad request syntax";
        return HeadStatus::bad_request;
    }
    req.method = words[0];
    req.path = words[1];
    for (;;) {
        r = conn_readline(c, line, max_header_line);
        if (r == ReadLine::failed) return HeadStatus::timeout;
        if (r == ReadLine::too_long) {
            err = "Header line too long";
            return HeadStatus::bad_request;
        }
        if (r == ReadLine::end) break; // end of input ends the head
        total += line.size();
        if (total > max_head_bytes) {
            err = "Request head too large";
            return HeadStatus::bad_request;
        }
        std::string l = chomp(line);
        if (l.empty()) break;
        // A continuation joins the last header with one space: "a" followed by a line "  b"
        // becomes "a b". It adds no header to the count, but its bytes still count towards the
        // total.
        if ((l[0] == ' ' || l[0] == '\t') && !req.headers.empty()) { // folded continuation
            std::string &value = req.headers.back().second;
            value += ' ';
            value += trim_ascii(l);
            continue;
        }
        // Only the first colon separates, so "Host: a:80" keeps "a:80" as its value. An empty name
        // is refused.
        size_t colon = l.find(':');
        if (colon == std::string::npos || colon == 0) {
            err = "Bad header line";
            return HeadStatus::bad_request;
        }
        // Checked before adding, so 100 headers pass and the 101st is refused.
        if (req.headers.size() >= max_header_count) {
            err = "Too many headers";
            return HeadStatus::bad_request;
        }
        req.headers.emplace_back(l.substr(0, colon), trim_ascii(l.substr(colon + 1)));
    }
    return HeadStatus::ok;
}

// Lengths are compared as text: two headers with "5" agree, while "5" and "05" conflict. Chunked
// transfer without a content-length is no conflict.
const char *framing_conflict(const HttpRequest &req) {
    const std::string *cl = nullptr;
    for (auto &h : req.headers) {
        if (!iequals(h.first, "content-length") || h.second.empty()) continue;
        if (cl && *cl != h.second) return "Conflicting Content-Length headers";
        cl = &h.second;
    }
    if (!cl) return nullptr;
    for (auto &h : req.headers)
        if (iequals(h.first, "transfer-encoding") && str_lower(h.second).find("chunked") != std::string::npos)
            return "Content-Length together with chunked transfer";
    return nullptr;
}

BodyStatus read_request_body(Conn &c, const HttpRequest &req, std::string &body) {
    body.clear();
    if (framing_conflict(req)) return BodyStatus::bad_framing;
    const std::string *cl = req.header("content-length");
    if (cl && !cl->empty()) {
        long long n;
        bool overflow;
        if (!parse_int_literal(*cl, 10, n, overflow)) return BodyStatus::bad_length;
        // The overflow flag is tested first because n means nothing once it is set. A length of
        // exactly max_body_bytes passes.
        if (overflow || n > (long long)max_body_bytes) return BodyStatus::too_big;
        if (n < 0) return BodyStatus::bad_length;
        // A client that announces 40 MiB but has sent 1000 bytes makes this reserve 1000, so
        // memory grows with what arrives rather than with what is promised.
        body.reserve(std::min(size_t(n), c.buf.size() - c.pos)); // what has arrived, without regrowth
        if (!conn_read(c, size_t(n), body)) return BodyStatus::io_error;
        // A body the client stopped sending before its end is not the body it meant.
        return body.size() < size_t(n) ? BodyStatus::short_body : BodyStatus::ok;
    }
    const std::string *te = req.header("transfer-encoding");
    // Only the bare word, in any case, selects chunked reading; a list of codings counts as
    // absent.
    if (!te || str_lower(*te) != "chunked") return BodyStatus::absent;
    long long total = 0;
    int lines = 0;
    std::string line;
    // Each turn reads a size line, the chunk and the line after it. For sizes 5 and 0, the first
    // turn appends five bytes and the second reads the closing line and returns ok.
    for (;;) {
        // Counts size lines, the final zero included, so at most 511 chunks with data fit under
        // max_chunk_lines.
        lines++;
        ReadLine r = conn_readline(c, line, 1024);
        if (r == ReadLine::failed) return BodyStatus::io_error;
        if (r == ReadLine::too_long) return BodyStatus::chunk_error;
        if (r == ReadLine::end) return BodyStatus::short_body; // no last chunk
        std::string s = str_strip(line);
        long long size = 0;
        if (!s.empty()) {
            bool overflow;
            if (!parse_int_literal(s, 16, size, overflow)) return BodyStatus::chunk_error;
            if (overflow) return BodyStatus::too_big;
            if (size < 0) size = 0;
            total += size;
        }
        if (s.empty() || lines > max_chunk_lines || total > (long long)max_body_bytes) return BodyStatus::too_big;
        // body already holds the earlier chunks, so shortness is measured from its size before
        // this one.
        const size_t had = body.size();
        if (size != 0 && !conn_read(c, size_t(size), body)) return BodyStatus::io_error;
        if (body.size() - had < size_t(size)) return BodyStatus::short_body;
        r = conn_readline(c, line, 1024); // the line ending after the chunk
        if (r == ReadLine::failed) return BodyStatus::io_error;
        if (r == ReadLine::too_long) return BodyStatus::chunk_error;
        if (size == 0) return BodyStatus::ok;
    }
}

std::string normalize_path(const std::string &target) {
    // With no "?" find gives npos, and min turns that into the whole length.
    size_t e = std::min(target.find('?'), target.size());
    while (e > 0 && target[e - 1] == '/') e--;
    return target.substr(0, e);
}

std::string query_string(const std::string &target) {
    const size_t q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
}
