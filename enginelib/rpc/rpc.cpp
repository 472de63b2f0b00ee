// Model layers on other machines over llama.cpp's RPC backend (libggml-rpc.so).
//
// ggml's RPC client ends the whole process when a worker's connection fails.
// So ggml never talks to a worker directly: it talks to a relay on loopback in
// this process, which forwards each request and its answer. When the worker's
// side breaks, the relay answers what ggml still asks with zeroed replies of
// the expected size and marks the worker lost; the generation in flight then
// ends with an error and the server carries on. The relay knows only the
// framing: a request is | cmd (1) | size (8) | payload |, and the commands that
// expect one are answered | size (8) | payload |, one request at a time.
#include "rpc/rpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/engine_log.h"
#include "ggml-backend.h"
#include "ggml-rpc.h"

namespace {

// Commands of the pinned protocol (ggml-rpc.cpp) that expect an answer, and its size.
enum : uint8_t {
    CMD_ALLOC_BUFFER = 0, CMD_GET_ALIGNMENT = 1, CMD_GET_MAX_SIZE = 2, CMD_BUFFER_GET_BASE = 3,
    CMD_SET_TENSOR_HASH = 7, CMD_GET_TENSOR = 8, CMD_COPY_TENSOR = 9, CMD_GET_DEVICE_MEMORY = 11,
    CMD_GET_ALLOC_SIZE = 13, CMD_HELLO = 14, CMD_DEVICE_COUNT = 15, CMD_COUNT = 19,
};
constexpr size_t hello_request_size = 24, hello_answer_size = 28;
constexpr uint64_t no_answer = UINT64_MAX;

// The answer size of a request; GET_TENSOR asks for the size in its last 8 bytes.
uint64_t answer_size(uint8_t cmd, uint64_t tail) {
    switch (cmd) {
    case CMD_HELLO: return hello_answer_size;
    case CMD_DEVICE_COUNT: return 4;
    case CMD_ALLOC_BUFFER: case CMD_GET_DEVICE_MEMORY: return 16;
    case CMD_GET_ALIGNMENT: case CMD_GET_MAX_SIZE: case CMD_BUFFER_GET_BASE: case CMD_GET_ALLOC_SIZE: return 8;
    case CMD_SET_TENSOR_HASH: case CMD_COPY_TENSOR: return 1;
    case CMD_GET_TENSOR: return tail;
    default: return no_answer;
    }
}

std::atomic<bool> lost{false};
std::mutex lost_mutex;
std::string lost_text;

void mark_lost(const std::string &worker, const std::string &why) {
    std::lock_guard<std::mutex> lock(lost_mutex);
    if (lost) return;
    lost_text = "the RPC worker " + worker + " stopped answering (" + why +
                "); the model layers it held are gone. Restart the worker and reload the model.";
    lost = true;
    engine_log(LogLevel::notice, "\nError: %s\n", lost_text.c_str());
}

bool write_all(int fd, const void *data, size_t n) {
    const char *p = (const char *)data;
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}

bool read_all(int fd, void *data, size_t n) {
    char *p = (char *)data;
    while (n > 0) {
        ssize_t k = recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}

struct Endpoint {
    std::string text; // as the user wrote it
    std::string host;
    int port = 0;
};

bool parse_endpoint(std::string s, Endpoint &out) {
    while (!s.empty() && isspace((unsigned char)s.front())) s.erase(0, 1);
    while (!s.empty() && isspace((unsigned char)s.back())) s.pop_back();
    size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
    std::string host = s.substr(0, colon), port = s.substr(colon + 1);
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    for (char c : port)
        if (!isdigit((unsigned char)c)) return false;
    if (port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) return false;
    out = {s, host, std::stoi(port)};
    return true;
}

// A TCP connection to a worker, given up after timeout_ms; -1 with `why` on failure.
// Dead peers are noticed within about half a minute, even with nothing to send.
int connect_worker(const Endpoint &ep, int timeout_ms, std::string &why) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(ep.host.c_str(), std::to_string(ep.port).c_str(), &hints, &res);
    if (rc != 0) {
        why = std::string("unknown host: ") + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    why = "no address";
    for (addrinfo *a = res; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int c = connect(fd, a->ai_addr, a->ai_addrlen);
        if (c < 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            c = poll(&p, 1, timeout_ms) == 1 ? 0 : -1;
            if (c < 0) errno = ETIMEDOUT;
            int err = 0;
            socklen_t len = sizeof err;
            if (c == 0 && (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0)) {
                errno = err;
                c = -1;
            }
        }
        if (c < 0) {
            why = strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0) return -1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1, idle = 10, intvl = 5, cnt = 3;
    unsigned user_timeout_ms = 30000;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
    return fd;
}

void set_receive_timeout(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Checks that a worker answers the protocol's greeting, in its own short session.
bool probe(const Endpoint &ep, std::string &why) {
    int fd = connect_worker(ep, 5000, why);
    if (fd < 0) return false;
    set_receive_timeout(fd, 5000);
    uint8_t request[1 + 8 + hello_request_size] = {CMD_HELLO};
    uint64_t size = hello_request_size;
    memcpy(request + 1, &size, 8);
    uint8_t answer[8 + hello_answer_size];
    bool ok = write_all(fd, request, sizeof request) && read_all(fd, answer, sizeof answer);
    close(fd);
    memcpy(&size, answer, 8);
    if (!ok || size != hello_answer_size) {
        why = ok ? "it does not speak the RPC protocol"
                 : "no answer to the greeting within 5 seconds (a worker serves one main program at a time)";
        return false;
    }
    if (answer[8] != RPC_PROTO_MAJOR_VERSION || answer[9] > RPC_PROTO_MINOR_VERSION) {
        why = "it speaks protocol " + std::to_string(answer[8]) + "." + std::to_string(answer[9]) + ", we speak " +
              std::to_string(RPC_PROTO_MAJOR_VERSION) + "." + std::to_string(RPC_PROTO_MINOR_VERSION) +
              "; run the same build on both machines";
        return false;
    }
    return true;
}

// One ggml connection, relayed to a fresh connection to the worker.
void relay_session(int client, Endpoint ep) {
    std::string why;
    int worker = lost ? -1 : connect_worker(ep, 10000, why);
    if (worker < 0 && !lost) mark_lost(ep.text, why);
    std::vector<uint8_t> buf(1 << 20);
    auto worker_failed = [&](const char *what) {
        if (worker < 0) return;
        close(worker);
        worker = -1;
        mark_lost(ep.text, what);
    };
    for (;;) {
        uint8_t head[9];
        if (!read_all(client, head, sizeof head)) break; // ggml closed the connection
        uint64_t size;
        memcpy(&size, head + 1, 8);
        if (head[0] >= CMD_COUNT) break;
        if (worker >= 0 && !write_all(worker, head, sizeof head)) worker_failed("the connection broke");
        uint8_t last8[8] = {}; // the payload's last 8 bytes: GET_TENSOR's answer size
        bool client_ok = true;
        for (uint64_t left = size; left > 0;) {
            size_t n = (size_t)std::min<uint64_t>(left, buf.size());
            if (!read_all(client, buf.data(), n)) {
                client_ok = false;
                break;
            }
            if (worker >= 0 && !write_all(worker, buf.data(), n)) worker_failed("the connection broke");
            const size_t k = std::min<size_t>(n, 8);
            memmove(last8, last8 + k, 8 - k);
            memcpy(last8 + 8 - k, buf.data() + n - k, k);
            left -= n;
        }
        if (!client_ok) break;
        uint64_t tail;
        memcpy(&tail, last8, 8);
        const uint64_t want = answer_size(head[0], tail);
        if (want == no_answer) continue;

        uint64_t sent = 0;
        if (worker >= 0) {
            uint64_t got;
            if (!read_all(worker, &got, 8)) worker_failed("the connection broke");
            else if (got != want) worker_failed("it sent an answer of an unexpected size");
        }
        if (!write_all(client, &want, 8)) break;
        while (worker >= 0 && sent < want) {
            size_t n = (size_t)std::min<uint64_t>(want - sent, buf.size());
            if (!read_all(worker, buf.data(), n)) {
                worker_failed("the connection broke");
                break;
            }
            if (!write_all(client, buf.data(), n)) {
                client_ok = false;
                break;
            }
            sent += n;
        }
        if (!client_ok) break;
        // Stand-in answers for a lost worker: zeros, with a greeting and an
        // alignment that keep ggml going until the generation ends.
        std::fill(buf.begin(), buf.end(), 0);
        if (sent == 0 && head[0] == CMD_HELLO) buf[0] = RPC_PROTO_MAJOR_VERSION;
        if (sent == 0 && head[0] == CMD_GET_ALIGNMENT) buf[0] = 64;
        while (sent < want) {
            size_t n = (size_t)std::min<uint64_t>(want - sent, buf.size());
            if (!write_all(client, buf.data(), n)) break;
            sent += n;
        }
        if (sent < want) break;
    }
    if (worker >= 0) close(worker);
    close(client);
}

// A loopback port in this process that ggml connects to instead of the worker.
std::string start_relay(const Endpoint &ep) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) < 0 || listen(fd, 4) < 0 ||
        getsockname(fd, (sockaddr *)&a, &len) < 0) {
        if (fd >= 0) close(fd);
        return {};
    }
    std::thread([fd, ep] {
        for (;;) {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread(relay_session, c, ep).detach();
        }
    }).detach();
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

std::mutex servers_mutex;
std::vector<Endpoint> pending; // set by rpc_set_servers for the next load
std::set<std::string> added;   // workers are registered once per process

} // namespace

bool rpc_set_servers(const char *list) {
    std::vector<Endpoint> eps;
    const std::string s = list ? list : "";
    for (size_t start = 0; !s.empty() && start <= s.size();) {
        size_t comma = s.find(',', start);
        std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        Endpoint ep;
        if (!parse_endpoint(item, ep)) {
            engine_log(LogLevel::notice, "Error: --rpc takes HOST:PORT entries separated by commas; '%s' is not one.\n", item.c_str());
            return false;
        }
        eps.push_back(ep);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::lock_guard<std::mutex> lock(servers_mutex);
    pending = std::move(eps);
    return true;
}

bool rpc_add_servers() {
    std::lock_guard<std::mutex> lock(servers_mutex);
    if (pending.empty()) return true;
    const std::vector<Endpoint> eps = pending;
    ggml_backend_reg_t rpc = ggml_backend_reg_by_name("RPC");
    auto add_server = rpc ? (ggml_backend_reg_t (*)(const char *))ggml_backend_reg_get_proc_address(
                                rpc, "ggml_backend_rpc_add_server")
                          : nullptr;
    if (!add_server) {
        engine_log(LogLevel::notice, "Error: the RPC backend (libggml-rpc.so) is missing beside the engine library; --rpc needs it.\n");
        return false;
    }
    for (const Endpoint &ep : eps) {
        if (added.count(ep.text)) continue;
        std::string why;
        if (!probe(ep, why)) {
            engine_log(LogLevel::notice, "Error: the RPC worker %s cannot be reached: %s.\n", ep.text.c_str(), why.c_str());
            return false;
        }
        const std::string local = start_relay(ep);
        ggml_backend_reg_t reg = local.empty() ? nullptr : add_server(local.c_str());
        if (!reg || ggml_backend_reg_dev_count(reg) == 0) {
            engine_log(LogLevel::notice, "Error: the RPC worker %s offers no device.\n", ep.text.c_str());
            return false;
        }
        ggml_backend_register(reg);
        added.insert(ep.text);
        engine_log(LogLevel::notice, "RPC worker %s: %zu device(s).\n", ep.text.c_str(), ggml_backend_reg_dev_count(reg));
    }
    return true;
}

bool rpc_worker_lost() { return lost; }

std::string rpc_lost_message() {
    std::lock_guard<std::mutex> lock(lost_mutex);
    return lost_text;
}
