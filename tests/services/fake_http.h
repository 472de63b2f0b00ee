// A small HTTP(S) server on 127.0.0.1 that stands in for outside services in
// the network service tests: each request is answered by the test's handler,
// with optional delays, cut transfers and endless bodies.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace fake {

struct Request {
    std::string method, target, path, body;
    std::map<std::string, std::string> headers; // lower-case names
    std::string header(const std::string &name) const;
    json json_body() const; // null when the body is not JSON
};

struct Reply {
    int status = 200;
    std::string content_type = "text/html";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    double delay_s = 0;        // waits this long before answering
    long long declared = -1;   // Content-Length to announce (more than the body: a cut transfer)
    bool endless = false;      // the body repeats until the client leaves (or 64 MiB)

    static Reply json_reply(const json &j, int status = 200);
    static Reply redirect(const std::string &location, int status = 302);
};

class Server {
  public:
    using Handler = std::function<Reply(const Request &)>;
    // With cert and key files the server speaks TLS.
    explicit Server(Handler handler, const std::string &cert = "", const std::string &key = "");
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int port() const { return port_; }
    std::string url(const std::string &path = "") const; // "http(s)://127.0.0.1:port" + path
    std::string host_port() const;                         // "127.0.0.1:port"
    std::vector<Request> requests() const;
    size_t count(const std::string &path) const; // requests whose path is `path`
    void set_handler(Handler h);

  private:
    void accept_loop();
    void serve(int fd);
    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    void *tls_ = nullptr; // SSL_CTX
    std::atomic<bool> stop_{false};
    std::atomic<int> active_{0};
    mutable std::mutex mu_;
    std::vector<Request> seen_;
    std::thread acceptor_;
};

// A folder of links to chosen programs, to put on PATH alone.
struct ToolDir {
    std::string path;
    explicit ToolDir(const std::vector<std::string> &programs);
    ~ToolDir();
};

// Sets an environment variable for the life of the object (restoring the old value).
struct ScopedEnv {
    std::string name;
    bool had = false;
    std::string old;
    ScopedEnv(const std::string &name, const std::string &value);
    ~ScopedEnv();
};

// Changes the working directory for the life of the object.
struct ScopedCwd {
    std::string old;
    explicit ScopedCwd(const std::string &dir);
    ~ScopedCwd();
};

} // namespace fake
