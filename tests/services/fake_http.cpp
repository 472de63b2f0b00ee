/*
 * Accepts loopback connections and answers one request on each, over plain TCP or TLS. The accept
 * thread polls the listener and gives every connection its own detached thread, which parses the
 * request, records it and copies the current handler under the mutex, then runs that handler with
 * the mutex released. The stop flag and the count of active connections let the destructor wait
 * for those threads before it frees what they use. The small scoped types at the end change the
 * process environment or working directory and put it back when destroyed.
 */
#include "services/fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "common/utf8.h"

namespace fs = std::filesystem;

namespace fake {

// Names are stored in lower case, so the argument must be lower case too. A missing header and an
// empty one both give "".
std::string Request::header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

json Request::json_body() const {
    json j;
    return json_try_parse(body, j) ? j : json();
}

Reply Reply::json_reply(const json &j, int status) {
    Reply r;
    r.status = status;
    r.content_type = "application/json";
    r.body = json_dumps(j);
    return r;
}

Reply Reply::redirect(const std::string &location, int status) {
    Reply r;
    r.status = status;
    r.headers.push_back({"Location", location});
    return r;
}

namespace {

// One connection, plain or TLS.
struct Stream {
    int fd;
    SSL *ssl = nullptr;
    // A single send may take only part of the data, so this loops until all is written or the peer
    // is gone. SSL_write has no counterpart to MSG_NOSIGNAL, which is why the server's constructor
    // also ignores SIGPIPE.
    bool write_all(const char *p, size_t n) {
        while (n > 0) {
            long k = ssl ? SSL_write(ssl, p, (int)n) : ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= (size_t)k;
        }
        return true;
    }
    long read_some(char *p, size_t n) {
        pollfd pf{fd, POLLIN, 0};
        // Bytes that TLS has already decrypted sit in the SSL object, where poll on the socket
        // can't see them, so pending data skips the wait. Otherwise 10 seconds of silence count as
        // a failure.
        if (!(ssl && SSL_pending(ssl) > 0) && poll(&pf, 1, 10000) <= 0) return -1;
        return ssl ? SSL_read(ssl, p, (int)n) : ::recv(fd, p, n, 0);
    }
};

const char *reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

Server::Server(Handler handler, const std::string &cert, const std::string &key) : handler_(std::move(handler)) {
    signal(SIGPIPE, SIG_IGN);
    if (!cert.empty()) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("fake server: cannot load the certificate");
        tls_ = ctx;
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one; getsockname below reads it back for url()
    // and host_port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, (sockaddr *)&a, sizeof a) != 0 || listen(listen_fd_, 64) != 0)
        throw std::runtime_error("fake server: cannot listen");
    socklen_t len = sizeof a;
    getsockname(listen_fd_, (sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the thread reads the listener and the TLS context set up above.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: once the accept thread is joined no new connection can appear, so the active
// count can only fall. The connection threads use this object and the TLS context, so both must
// outlive them. A client that sends nothing can hold this up for the 10 seconds read_some waits.
Server::~Server() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    close(listen_fd_);
    while (active_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (tls_) SSL_CTX_free(static_cast<SSL_CTX *>(tls_));
}

std::string Server::host_port() const { return "127.0.0.1:" + std::to_string(port_); }
std::string Server::url(const std::string &path) const {
    return std::string(tls_ ? "https" : "http") + "://" + host_port() + path;
}

std::vector<Request> Server::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
}

size_t Server::count(const std::string &path) const {
    size_t n = 0;
    // Works on a copy, so the lock isn't held while counting. Queries are ignored: "/a?x=1" counts
    // for "/a".
    for (auto &r : requests()) n += r.path == path;
    return n;
}

void Server::set_handler(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
}

void Server::accept_loop() {
    while (!stop_) {
        pollfd pf{listen_fd_, POLLIN, 0};
        // The short timeout lets the loop notice stop_ even when nobody connects.
        if (poll(&pf, 1, 50) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before the thread starts, so the destructor can't miss a connection that was
        // just accepted.
        active_++;
        std::thread([this, fd] {
            serve(fd);
            close(fd);
            active_--;
        }).detach();
    }
}

void Server::serve(int fd) {
    Stream s{fd};
    if (tls_) {
        s.ssl = SSL_new(static_cast<SSL_CTX *>(tls_));
        SSL_set_fd(s.ssl, fd);
        if (SSL_accept(s.ssl) != 1) {
            SSL_free(s.ssl);
            return;
        }
    }
    std::string data;
    char buf[16384];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        long k = s.read_some(buf, sizeof buf);
        if (k <= 0 || data.size() > (1u << 20)) goto done;
        data.append(buf, (size_t)k);
    }
    {
        // The inner block keeps these variables out of the scope of the done label, since a goto
        // may not jump forward past their initialisation.
        Request req;
        std::string head = data.substr(0, head_end);
        std::string body = data.substr(head_end + 4);
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        // For "GET /a/b?x=1 HTTP/1.1" the spaces are at 3 and 12, giving the 8-character target
        // "/a/b?x=1" and the path "/a/b".
        size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        req.path = req.target.substr(0, req.target.find('?'));
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            size_t colon = line.find(':');
            // Lines without a colon are skipped, and a repeated header keeps its last value.
            if (colon != std::string::npos)
                req.headers[str_lower(line.substr(0, colon))] = str_strip(line.substr(colon + 1));
            pos = e + 2;
        }
        // Without a Content-Length the body is whatever arrived together with the head.
        size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
        while (body.size() < want) {
            long k = s.read_some(buf, sizeof buf);
            if (k <= 0) goto done;
            body.append(buf, (size_t)k);
        }
        req.body = body;
        Handler h;
        {
            // Recorded before the handler and its delay, so a test can see a request that is still
            // unanswered. Calling a copy outside the lock lets a handler use requests() or
            // set_handler() without deadlock.
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back(req);
            h = handler_;
        }
        Reply r = h(req);
        // Waits in 20 ms slices so that a long delay doesn't hold up the destructor.
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(r.delay_s);
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (stop_) goto done;
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
        out += "Content-Type: " + r.content_type + "\r\nConnection: close\r\n";
        for (auto &[k, v] : r.headers) out += k + ": " + v + "\r\n";
        // An endless reply announces no length; its body ends when the connection closes.
        if (!r.endless)
            out += "Content-Length: " + std::to_string(r.declared >= 0 ? r.declared : (long long)r.body.size()) +
                   "\r\n";
        out += "\r\n";
        if (!s.write_all(out.data(), out.size())) goto done;
        if (r.endless) {
            std::string chunk = r.body.empty() ? std::string(65536, 'x') : r.body;
            for (size_t sent = 0; !stop_ && sent < (64u << 20); sent += chunk.size())
                if (!s.write_all(chunk.data(), chunk.size())) break;
        } else {
            s.write_all(r.body.data(), r.body.size());
        }
    }
done:
    if (s.ssl) {
        SSL_shutdown(s.ssl);
        SSL_free(s.ssl);
    }
}

ToolDir::ToolDir(const std::vector<std::string> &programs) {
    char tmpl[] = "/tmp/obxtools-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
    for (auto &p : programs) fs::create_symlink("/usr/bin/" + p, path + "/" + p);
}

ToolDir::~ToolDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
}

ScopedEnv::ScopedEnv(const std::string &n, const std::string &value) : name(n) {
    const char *v = getenv(n.c_str());
    had = v != nullptr;
    // Copied before setenv, which may invalidate the pointer from getenv. The had flag tells an
    // unset variable from an empty one.
    if (v) old = v;
    setenv(n.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
}

ScopedCwd::ScopedCwd(const std::string &dir) {
    old = fs::current_path().string();
    fs::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    fs::current_path(old, ec);
}

} // namespace fake
