#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/console.h"
#include "common/subprocess.h"
#include "server/handler.h"
#include "server/server_state.h"
#include "settings/settings.h"

// Seconds a connection may take for its TLS handshake, and the longest a
// blocked write to a client that stopped reading may wait.
static constexpr int tls_handshake_timeout_s = 10;
static constexpr int write_timeout_s = 120;

static int sock4 = -1, sock6 = -1;
static SSL_CTX *tls_ctx = nullptr;
static int signal_pipe[2] = {-1, -1};

static void end_process() {
    exitcounter = 999;
    if (sock4 >= 0) shutdown(sock4, SHUT_RDWR);
    if (sock6 >= 0) shutdown(sock6, SHUT_RDWR);
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

bool is_port_in_use(int portNum) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo("localhost", std::to_string(portNum).c_str(), &hints, &res) != 0 || !res) return true;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        freeaddrinfo(res);
        return true;
    }
    bool used = connect(fd, res->ai_addr, res->ai_addrlen) == 0;
    close(fd);
    freeaddrinfo(res);
    return used;
}

bool is_ipv6_supported() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int one = 1;
    bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0;
    close(fd);
    return ok;
}

// Binds and listens; false on any error (name lookup included), with the
// system's reason in `why`.
static bool bind_listen(int fd, int family, const std::string &host, int port, std::string &why) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (host.empty()) {
        if (family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_ANY);
            a->sin_port = htons(uint16_t(port));
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_any;
            a->sin6_port = htons(uint16_t(port));
            len = sizeof *a;
        }
    } else {
        addrinfo hints{}, *res = nullptr;
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
        if (rc != 0 || !res) {
            why = "cannot resolve host " + host + ": " + gai_strerror(rc);
            return false;
        }
        memcpy(&ss, res->ai_addr, res->ai_addrlen);
        len = res->ai_addrlen;
        freeaddrinfo(res);
    }
    if (port < 0 || port > 65535) {
        why = "the port is out of range";
        return false;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 && listen(fd, server_pool_size) == 0) return true;
    why = strerror(errno);
    return false;
}

static std::string peer_name(const sockaddr_storage &ss) {
    char buf[INET6_ADDRSTRLEN] = "-";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, buf, sizeof buf);
    return buf;
}

// The TLS handshake within the time limit, on a non-blocking socket.
static SSL *tls_accept(int fd) {
    SSL *ssl = SSL_new(tls_ctx);
    if (!ssl) return nullptr;
    SSL_set_fd(ssl, fd);
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(tls_handshake_timeout_s);
    bool ok = false;
    for (;;) {
        int r = SSL_accept(ssl);
        if (r == 1) {
            ok = true;
            break;
        }
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
        long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p{fd, short(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (poll(&p, 1, int(left)) <= 0) break;
    }
    fcntl(fd, F_SETFL, flags);
    ERR_clear_error();
    if (!ok) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

static void serve_connection(ObxServerRequestHandler &handler, int fd, const sockaddr_storage &peer) {
    timeval wt{write_timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
    timeval rt{60, 0}; // a stalled TLS record cannot block a read for ever
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL *ssl = tls_ctx ? tls_accept(fd) : nullptr;
    Conn c(fd, ssl); // closes the socket whatever happens below
    if (tls_ctx && !ssl) return;
    c.peer = peer_name(peer);
    handler.handle(c);
}

static void server_thread(int index, std::string addr, int port) {
    int fd = (sock6 >= 0 && index >= server_pool_ipv4) ? sock6 : sock4;
    if (fd < 0) {
        // This family failed to bind: the thread has nothing to serve and waits quietly.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    ObxServerRequestHandler handler(addr, port);
    for (;;) {
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        int c = accept(fd, reinterpret_cast<sockaddr *>(&peer), &plen);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            break; // the listening socket was closed
        }
        try {
            serve_connection(handler, c, peer);
        } catch (const std::exception &e) {
            errprint(std::string("Error serving a connection: ") + e.what());
        }
    }
    end_process();
}

static std::string absolute_path(const std::string &p) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf)) return buf;
    return p;
}

ServerPool start_server_pool(const std::string &addr, int port) {
    signal(SIGPIPE, SIG_IGN);
    ServerPool pool;
    if (is_port_in_use(port)) utfprint("Warning: Port " + std::to_string(port) + " already appears to be in use by another program.");
    int one = 1;
    sock4 = socket(AF_INET, SOCK_STREAM, 0);
    if (sock4 >= 0) setsockopt(sock4, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (is_ipv6_supported()) {
        sock6 = socket(AF_INET6, SOCK_STREAM, 0);
        if (sock6 >= 0) {
            setsockopt(sock6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            setsockopt(sock6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        }
    }
    if (sslvalid && args.ssl && args.ssl->size() >= 2) {
        tls_ctx = SSL_CTX_new(TLS_server_method());
        std::string cert = absolute_path((*args.ssl)[0]), key = absolute_path((*args.ssl)[1]);
        if (!tls_ctx || SSL_CTX_use_certificate_chain_file(tls_ctx, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(tls_ctx) != 1) {
            char err[256];
            ERR_error_string_n(ERR_get_error(), err, sizeof err);
            exit_with_error(1, std::string("Could not load the SSL certificate or key: ") + err);
        }
        pool.tls = true;
    }
    if (sock4 < 0) pool.bind_error = strerror(errno);
    if (sock4 >= 0 && bind_listen(sock4, AF_INET, addr, port, pool.bind_error)) {
        pool.ipv4 = true;
    } else {
        utfprint("IPv4 Socket Failed to Bind.");
        if (sock4 >= 0) close(sock4);
        sock4 = -1;
    }
    if (sock6 >= 0) {
        std::string why6;
        if (bind_listen(sock6, AF_INET6, addr, port, why6)) {
            pool.ipv6 = true;
        } else {
            close(sock6);
            sock6 = -1;
            utfprint("IPv6 Socket Failed to Bind. IPv6 will be unavailable.");
        }
    }
    for (int i = 0; i < server_pool_size; i++) std::thread(server_thread, i, addr, port).detach();
    return pool;
}

static void on_signal(int) {
    char b = 1;
    if (signal_pipe[1] >= 0) (void)!::write(signal_pipe[1], &b, 1);
}

void RunServerMultiThreaded(const std::string &addr, int port) {
    if (pipe(signal_pipe) == 0) {
        struct sigaction sa{};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    ServerPool pool = start_server_pool(addr, port);
    if (!pool.ipv4 && !pool.ipv6) {
        // Nothing to serve on: say why and end, rather than idle.
        exit_with_error(1, "Could not listen on port " + std::to_string(port) + ": " + pool.bind_error +
                               ". Is another program using it? Choose another one with --port.");
    }
    std::string host = addr.empty() || addr == "0.0.0.0" || addr == "::" ? "localhost" : addr;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    utfprint(std::string("Ready: open ") + (pool.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port) +
             "/ in your browser.");
    for (;;) {
        pollfd p{signal_pipe[0], POLLIN, 0};
        int r = poll(&p, 1, 10000); // wakes every 10 seconds, or at once on an interrupt
        if (r > 0) end_process();
    }
}

void LaunchWebbrowser(const std::string &target_url, const std::string &failedmsg) {
    const char *display = getenv("DISPLAY");
    if (display && *display) {
        SubprocessOptions o;
        o.timeout_s = 30;
        o.env = {{"PATH", "/usr/bin:/bin"}, {"LD_LIBRARY_PATH", ""}};
        if (run_subprocess({"/usr/bin/env", "xdg-open", target_url}, o).ok()) return;
    }
    // The default-browser facility: the BROWSER variable when the user set one.
    const char *browser = getenv("BROWSER");
    if (browser && *browser) {
        SubprocessOptions o;
        o.timeout_s = 30;
        std::string b = browser;
        b = b.substr(0, b.find(':'));
        if (run_subprocess({b, target_url}, o).ok()) return;
    }
    utfprint(failedmsg, 2);
    utfprint("Please manually open your browser to " + target_url, 2);
}
