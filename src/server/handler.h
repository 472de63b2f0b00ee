// The request handler: one per server thread, re-initialised for every
// connection. It reads one request, answers it and closes the connection
// (HTTP/1.0). What every answer has in common lives here: status line,
// Server and Date headers, the CORS and cache headers, password checks.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "server/conn.h"
#include "server/http_request.h"
#include "translate/dialects.h"

class ObxServerRequestHandler {
  public:
    ObxServerRequestHandler(std::string addr, int port) : addr(std::move(addr)), port(port) {}

    // Serves one connection to the end (the caller closes it).
    void handle(Conn &conn);

    // Response writing. Headers are collected until end_headers sends them.
    void send_response(int code, const std::string &message = "");
    void send_header(const std::string &name, const std::string &value);
    void end_headers(const std::string &content_type = "");
    void write(std::string_view data); // throws ConnError (sent at once, nothing is buffered)

    // Common answers.
    void send_json(int code, const json &body);         // with content-length
    void send_bytes(int code, const std::string &bytes, const std::string &content_type);
    void send_json_error(int code, const std::string &msg, const std::string &type); // {"detail": {"msg", "type"}}
    // A refusal in a client family's shape: OpenAI's {"error": {"message",
    // "type" ("invalid_request_error" for a 400), "param", "code"}}, Ollama's
    // {"error": message}, or {"detail": {"msg", "type"}}; with content-length.
    void send_error(ErrorShape shape, int code, const std::string &msg, const std::string &type,
                    const std::string &param = "");
    // A refusal of this request in its route's shape (error_shape): the
    // detail shape as send_json_error writes it, or send_error's.
    void send_route_error(int code, const std::string &msg, const std::string &type);
    void send_get_not_found();
    void send_post_not_found();
    void send_redirect(const std::string &location);
    void send_error_page(int code, const std::string &message);

    bool check_header_password(const std::string &target_password) const;
    bool secure_endpoint();

    void do_GET();
    void do_POST();
    void do_OPTIONS();
    void do_HEAD();

    std::string addr;
    int port;
    HttpRequest req;
    std::string path;      // normalised: what the route tables match (never the query)
    std::string query;     // the query string, without "?" ("" when none)
    std::string body;      // POST body
    bool has_body = false;
    Conn *conn = nullptr;
    bool close_connection = true;
    std::string route_group = "other"; // counted with every answer ("get", "control", "generation")
    // The shape of this request's refusals (password, queue, body, the job's
    // own): the clients' of its route (media_engines.h), the detail shape for
    // the rest. Text requests refuse a request they cannot translate in their
    // dialect's shape.
    ErrorShape error_shape = ErrorShape::detail;

  private:
    void log_request(int code);
    std::string pending_headers_;
};

// "Tue, 15 Dec 2026 11:31:03 GMT"
std::string http_date(double t);
// Whether two texts are equal, in time that depends only on their lengths.
bool constant_time_equals(const std::string &a, const std::string &b);
