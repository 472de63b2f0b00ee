/*
 * Answers one HTTP request per connection. handle resets the handler's state, reads the head and
 * picks a do_ method; do_GET and do_POST look the path up in the route tables, check the password
 * where the route asks for it and call the route, while a POST path with no table entry goes on to
 * serve_generation. An answer has to be built in the order send_response, send_header,
 * end_headers, write, because the headers gather in pending_headers_ and leave in one piece. A
 * ConnError from any write unwinds to handle, which ends the request quietly.
 */
#include "server/handler.h"

#include <ctime>
#include <semaphore>

#include "common/console.h"
#include "common/html.h"
#include "common/utf8.h"
#include "server/jobs.h"
#include "server/metrics.h"
#include "server/routes.h"
#include "server/server_state.h"

// Bodies of 1048576 bytes or more pass through heavy_gate in do_POST; one byte less skips it.
static constexpr size_t heavy_body_bytes = 1u << 20;
// Shared by all server threads, so at most two large immediate requests run at once and a third
// waits in acquire.
static std::counting_semaphore<> heavy_gate(2);

// A code that is not listed gets an empty reason phrase, so a new code used by an answer should be
// added here.
static const char *status_text(int code) {
    switch (code) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
    }
}

// Uses gmtime_r with a local struct because several server threads format dates at once. The
// fraction of a second is cut off. strftime gives the English day and month names HTTP needs only
// while the process keeps the C time locale.
std::string http_date(double t) {
    time_t tt = time_t(t);
    struct tm g;
    gmtime_r(&tt, &g);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
    return buf;
}

// Walks the longer text to its end and collects differences in diff instead of stopping at the
// first one. The shorter text is padded with zero bytes, so the size comparison must seed diff:
// without it "ab" and "ab" plus a zero byte would count as equal.
bool constant_time_equals(const std::string &a, const std::string &b) {
    size_t n = std::max(a.size(), b.size());
    unsigned diff = unsigned(a.size() != b.size());
    for (size_t i = 0; i < n; i++) {
        unsigned char x = i < a.size() ? (unsigned char)a[i] : 0;
        unsigned char y = i < b.size() ? (unsigned char)b[i] : 0;
        diff |= unsigned(x ^ y);
    }
    return diff == 0;
}

// Runs from send_response, so a connection closed without an answer leaves no line here.
void ObxServerRequestHandler::log_request(int code) {
    if (!showdebug) return;
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    char ts[64];
    strftime(ts, sizeof ts, "%d/%b/%Y %H:%M:%S", &lt);
    errprint(std::string(conn ? conn->peer.c_str() : "-") + " - - [" + ts + "] \"" + req.requestline.c_str() + "\" " +
             std::to_string(code) + " -");
}

// Logs and counts the answer as soon as its status is known, so route_group has to be set before
// this call. A GET for an unknown path, for example, is still counted as "other", because do_GET
// sets "get" only after the route is found.
void ObxServerRequestHandler::send_response(int code, const std::string &message) {
    log_request(code);
    metrics_count_answer(route_group, code);
    // Assigns rather than appends, which drops the headers of an answer that was begun but never
    // sent.
    pending_headers_ = "HTTP/1.0 " + std::to_string(code) + " " + (message.empty() ? status_text(code) : message) + "\r\n";
    send_header("Server", "TobrinLlamaForQuessaServer ");
    send_header("Date", http_date(time_now()));
}

// Name and value go out as given, so callers must pass text without line breaks; a line break
// would end the header early.
void ObxServerRequestHandler::send_header(const std::string &name, const std::string &value) {
    pending_headers_ += name + ": " + value + "\r\n";
}

void ObxServerRequestHandler::end_headers(const std::string &content_type) {
    send_header("access-control-allow-origin", "*");
    send_header("access-control-allow-methods", "*");
    send_header("access-control-allow-headers",
                "*, Accept, Content-Type, Content-Length, Cache-Control, Accept-Encoding, X-CSRF-Token, Client-Agent, "
                "X-Fields, Content-Type, Authorization, X-Requested-With, X-HTTP-Method-Override, apikey, genkey");
    send_header("cache-control", "no-store");
    if (!content_type.empty()) send_header("content-type", content_type);
    pending_headers_ += "\r\n";
    // The swap empties pending_headers_ before the write, so a write that throws leaves no old
    // head behind.
    std::string out;
    out.swap(pending_headers_);
    write(out);
}

void ObxServerRequestHandler::write(std::string_view data) { conn_write(*conn, data); }

// The length counts bytes, not characters: a body of "é" in UTF-8 has content-length 2.
void ObxServerRequestHandler::send_bytes(int code, const std::string &bytes, const std::string &content_type) {
    send_response(code);
    send_header("content-length", std::to_string(bytes.size()));
    end_headers(content_type);
    write(bytes);
}

void ObxServerRequestHandler::send_json(int code, const json &body) {
    send_bytes(code, json_dumps(body), "application/json");
}

// Sends no content-length; the client finds the end of the body when the connection closes.
void ObxServerRequestHandler::send_json_error(int code, const std::string &msg, const std::string &type) {
    send_response(code);
    end_headers("application/json");
    write(json_dumps(json{{"detail", {{"msg", msg}, {"type", type}}}}));
}

// In the OpenAI shape a 400 replaces the caller's type with "invalid_request_error", and an empty
// param becomes null. The Ollama shape carries only the message and drops type and param.
void ObxServerRequestHandler::send_error(ErrorShape shape, int code, const std::string &msg, const std::string &type,
                                         const std::string &param) {
    switch (shape) {
    case ErrorShape::openai:
        send_json(code, json{{"error",
                              {{"message", msg},
                               {"type", code == 400 ? "invalid_request_error" : type},
                               {"param", param.empty() ? json(nullptr) : json(param)},
                               {"code", nullptr}}}});
        break;
    case ErrorShape::ollama: send_json(code, json{{"error", msg}}); break;
    case ErrorShape::detail: send_json(code, json{{"detail", {{"msg", msg}, {"type", type}}}}); break;
    }
}

void ObxServerRequestHandler::send_route_error(int code, const std::string &msg, const std::string &type) {
    if (error_shape == ErrorShape::detail) send_json_error(code, msg, type);
    else send_error(error_shape, code, msg, type);
}

void ObxServerRequestHandler::send_get_not_found() {
    send_response(404);
    end_headers("text/html");
    write("Error: Ombrel HTTP Server is running, but this endpoint does not exist. Please check the URL.");
}

void ObxServerRequestHandler::send_post_not_found() {
    send_response(404);
    end_headers("text/html");
}

void ObxServerRequestHandler::send_redirect(const std::string &location) {
    send_response(302);
    send_header("location", location);
    end_headers("text/html");
}

// The message may quote the client's own text, such as an unknown method name, so it is escaped
// before it enters the page. A HEAD request gets the same headers, length included, but no page.
void ObxServerRequestHandler::send_error_page(int code, const std::string &message) {
    std::string safe = html_escape(message);
    std::string page = "<!DOCTYPE HTML>\n<html>\n<head><title>Error response</title></head>\n<body>\n<h1>Error response</h1>\n"
                       "<p>Error code: " + std::to_string(code) + "</p>\n<p>Message: " + safe +
                       ".</p>\n</body>\n</html>\n";
    send_response(code);
    send_header("Connection", "close");
    send_header("content-length", std::to_string(page.size()));
    end_headers("text/html;charset=utf-8");
    if (req.method != "HEAD") write(page);
}

// An empty target password leaves the route open. Otherwise the header must start with exactly
// "Bearer ", whose 7 characters are cut off before the rest is stripped and compared, so extra
// blanks around the key do no harm.
bool ObxServerRequestHandler::check_header_password(const std::string &target_password) const {
    if (target_password.empty()) return true;
    const std::string *auth = req.header("Authorization");
    if (!auth || auth->rfind("Bearer ", 0) != 0) return false;
    return constant_time_equals(str_strip(auth->substr(7)), target_password);
}

// When this returns false the 401 is already sent, so the caller must return without writing
// anything more.
bool ObxServerRequestHandler::secure_endpoint() {
    if (check_header_password(password)) return true;
    if (error_shape != ErrorShape::detail) {
        send_error(error_shape, 401, "Authentication key is missing or invalid.", "unauthorized");
        return false;
    }
    send_response(401);
    end_headers("application/json");
    write(json_dumps(json{{"detail",
                           {{"error", "Unauthorized"},
                            {"msg", "Authentication key is missing or invalid."},
                            {"type", "unauthorized"}}}}));
    return false;
}

void ObxServerRequestHandler::do_OPTIONS() {
    send_response(200);
    end_headers("text/html");
}

// Answers 200 for every path, as no route is looked up.
void ObxServerRequestHandler::do_HEAD() {
    send_response(200);
    end_headers("text/html");
}

void ObxServerRequestHandler::do_GET() {
    // Both members are set before the route runs because route functions receive only the handler
    // and read them from it.
    path = normalize_path(req.path);
    query = query_string(req.path);
    RouteHit hit = match_get_route(path);
    if (!hit.serve) {
        send_get_not_found();
        return;
    }
    route_group = "get";
    if (hit.guard == Guard::password && !secure_endpoint()) return;
    hit.serve(*this);
}

// The body is read before the route is looked up and the password checked. A bad content-length or
// a read error ends the request with no answer; the other body errors are answered here, before
// any route runs.
void ObxServerRequestHandler::do_POST() {
    // Replaces the one-minute limit that handle set for the head, which would cut off slow
    // uploads.
    conn_set_deadline(*conn, 600); // the whole body within ten minutes
    BodyStatus bs = read_request_body(*conn, req, body);
    conn_drop_consumed(*conn); // the body is in `body` now
    switch (bs) {
    case BodyStatus::ok: has_body = true; break;
    case BodyStatus::absent: has_body = false; break;
    case BodyStatus::too_big:
        send_json_error(500, "Payload is too big. Max payload size is 48MB.", "bad_input");
        return;
    case BodyStatus::chunk_error:
        send_json_error(500, "Failed to parse chunked request.", "bad_input");
        return;
    case BodyStatus::bad_length:
        errprint(std::string("Error: invalid content-length header from ") + conn->peer.c_str());
        return;
    case BodyStatus::io_error: return;
    // read_request_body returns bad_framing only when framing_conflict gives a reason, so the
    // second call on the same request cannot return null here.
    case BodyStatus::bad_framing: send_error_page(400, framing_conflict(req)); return;
    case BodyStatus::short_body: send_error_page(400, "Request body cut short"); return;
    }
    path = normalize_path(req.path);
    query = query_string(req.path);
    RouteHit hit = match_post_route(path);
    if (hit.serve) {
        // Set before the password check, so that a refusal is counted under this group too.
        route_group = "control";
        if (hit.guard == Guard::password && !secure_endpoint()) return;
        if (body.size() < heavy_body_bytes) {
            hit.serve(*this);
            return;
        }
        // Immediate requests with a large body (token counting, saves, the shared
        // story) hold several copies of it while they work: a few at a time.
        heavy_gate.acquire();
        // The destructor gives the place back even when the route throws, for instance because the
        // client left. Without it two such exceptions would block all later large requests for
        // good.
        struct Release {
            ~Release() { heavy_gate.release(); }
        } release;
        hit.serve(*this);
        return;
    }
    route_group = "generation";
    serve_generation(*this);
}

void ObxServerRequestHandler::handle(Conn &c) {
    conn = &c;
    req = HttpRequest();
    path.clear();
    query.clear();
    body.clear();
    has_body = false;
    route_group = "other";
    error_shape = ErrorShape::detail;
    pending_headers_.clear();
    // The body goes with its request: a server thread that kept the capacity of
    // the largest body it ever read would hold it for good (memory_return.h).
    struct ForgetBody {
        std::string &body;
        ~ForgetBody() { std::string().swap(body); }
    } forget_body{body};
    std::string err;
    conn_set_deadline(c, 60); // the whole head within a minute
    HeadStatus hs = read_request_head(c, req, err);
    if (hs == HeadStatus::closed || hs == HeadStatus::timeout) return;
    try {
        if (hs == HeadStatus::bad_request) {
            // The request line can be thousands of bytes long, and send_error_page passes it to
            // the log through send_response.
            if (req.requestline.size() > 200) req.requestline = req.requestline.substr(0, 200);
            send_error_page(400, err);
            return;
        }
        // Methods are compared with their case, so "get" falls through to the 501.
        if (req.method == "GET") do_GET();
        else if (req.method == "POST") do_POST();
        else if (req.method == "OPTIONS") do_OPTIONS();
        else if (req.method == "HEAD") do_HEAD();
        else send_error_page(501, "Unsupported method ('" + utf8_prefix(req.method, 64) + "')");
    } catch (const ConnError &) {
        // the client went away; nothing more to send
    } catch (const std::exception &e) {
        // Only logged: part of an answer may already be on the wire, and a second status line
        // would corrupt it.
        errprint(std::string("Exception occurred during processing of request from ") + c.peer.c_str() + ": " + e.what());
    }
}
