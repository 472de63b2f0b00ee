// The listening sockets and TLS, the server pool and its supervisor, the
// ready line that names an address where this server answers, and the
// browser opener.
#include "server/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/console.h"
#include "common/subprocess.h"
#include "server/handler.h"
#include "server/memory_return.h"
#include "server/reader_loop.h"
#include "server/server_state.h"
#include "settings/settings.h"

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

// A TCP connection to the address: 1 when something accepts it, 0 when nothing
// does (refused, unreachable, or no answer within timeout_ms), -1 when no
// socket could be made.
static int try_connect(const sockaddr *a, socklen_t len, int timeout_ms) {
    int fd = socket(a->sa_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int ok = 0;
    if (connect(fd, a, len) == 0) {
        ok = 1;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t n = sizeof err;
        if (poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0) ok = 1;
    }
    close(fd);
    return ok;
}

bool is_port_in_use(int portNum) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo("localhost", std::to_string(portNum).c_str(), &hints, &res) != 0 || !res) return true;
    bool used = try_connect(res->ai_addr, res->ai_addrlen, 2000) != 0;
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

static void server_thread(std::string addr, int port) {
    ObxServerRequestHandler handler(addr, port);
    for (;;) {
        ArrivedConn a = reader_loop_next();
        try {
            handler.handle(a.conn);
        } catch (const std::exception &e) {
            errprint(std::string("Error serving a connection: ") + e.what());
        }
        a.conn.close();
        reader_loop_release(a.held);
        memory_return_after_request(a.held);
    }
}

static std::string absolute_path(const std::string &p) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf)) return buf;
    return p;
}

ServerPool start_server_pool(const std::string &addr, int port) {
    signal(SIGPIPE, SIG_IGN);
    memory_return_setup();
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
    // One reader thread reads every request whole; the pool serves them.
    reader_loop_start({sock4, sock6}, tls_ctx);
    for (int i = 0; i < server_pool_size; i++) std::thread(server_thread, addr, port).detach();
    return pool;
}

// The addresses a client may reach for a host name: what it resolves to, and
// for "localhost" both loopback addresses, which browsers use whatever the
// resolver says.
static std::vector<std::string> addresses_of(const std::string &host) {
    std::vector<std::string> out;
    if (host == "localhost") out = {"127.0.0.1", "::1"};
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
        for (addrinfo *r = res; r; r = r->ai_next) {
            char ip[INET6_ADDRSTRLEN + 16];
            if (getnameinfo(r->ai_addr, r->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST) != 0) continue;
            if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
        }
        freeaddrinfo(res);
    }
    return out;
}

enum class Answerer { nobody, us, other };

// Who answers on the port at an IP address. This server tells itself by its
// own clock: the uptime it reports lies between this process's uptime before
// and after the question (another program, another instance of this one
// included, reports its own or none). The slack only covers a clock step.
static Answerer who_answers(const std::string &ip, int port) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return Answerer::nobody;
    const bool listening = try_connect(res->ai_addr, res->ai_addrlen, 2000) == 1;
    freeaddrinfo(res);
    if (!listening) return Answerer::nobody;
    const double before = time_now() - start_time;
    const std::optional<json> perf = ask_own_server("/api/extra/perf", nullptr, 5, ip);
    const double after = time_now() - start_time;
    const double slack = 0.25;
    if (perf && perf->is_object() && perf->contains("uptime") && (*perf)["uptime"].is_number()) {
        const double uptime = (*perf)["uptime"].get<double>();
        if (uptime >= before - slack && uptime <= after + slack) return Answerer::us;
    }
    return Answerer::other;
}

static std::string joined(const std::vector<std::string> &items) {
    std::string out;
    for (const std::string &s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// Prints the address to open once this server answers there. The usual one
// ("localhost" when listening on all interfaces) can lead to another program:
// one that holds the port on an address this server could not bind (the
// other family's loopback, say), where a client may go first. Then the line
// names an address where this server answers, and the line before says why.
static void announce_ready(const std::string &addr, int port, const ServerPool &pool) {
    const bool all = addr.empty() || addr == "0.0.0.0" || addr == "::";
    const std::string url = own_endpoint(!all) + "/";
    std::vector<std::string> ours, others;
    for (const std::string &ip : addresses_of(all ? "localhost" : addr)) {
        const Answerer w = who_answers(ip, port);
        if (w == Answerer::us) ours.push_back(ip);
        if (w == Answerer::other) others.push_back(ip);
    }
    const std::string p = std::to_string(port);
    if (ours.empty()) {
        utfprint("Warning: this server does not answer at " + url + " (" +
                 (others.empty() ? std::string("nothing answers there")
                                 : "another program answers on port " + p + " at " + joined(others)) +
                 "); it listens on port " + p + " of " + (all ? std::string("all interfaces") : addr) +
                 (pool.ipv4 ? " over IPv4" : "") + (pool.ipv4 && pool.ipv6 ? " and" : "") +
                 (pool.ipv6 ? " over IPv6" : "") + ".");
        return;
    }
    if (!others.empty())
        utfprint(url + " may lead to another program, which answers on port " + p + " at " + joined(others) +
                 "; this server answers at " + joined(ours) + ".");
    utfprint("Ready: open " + (others.empty() ? url : own_endpoint_at(ours.front()) + "/") + " in your browser.");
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
    announce_ready(addr, port, pool);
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
