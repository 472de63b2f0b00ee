// The connection reader thread: accept, TLS handshake and request reading for
// every connection in one epoll loop; whole requests go to the server threads
// through a queue. See reader_loop.h for the limits.
#include "server/reader_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/utf8.h"
#include "common/values.h"

// ---- arrival of one request -------------------------------------------------

// Longest head the reader could still be reading: beyond it the head is handed
// over and refused by the ordinary reader's limits.
static constexpr size_t head_scan_limit = max_request_line + max_head_bytes + 2;
static constexpr size_t chunk_line_limit = 1024;

// End of the head (just past its empty line), or 0 while it has not arrived.
static size_t find_head_end(std::string_view b) {
    size_t nl = b.find('\n');
    if (nl == std::string_view::npos) return 0;
    if (nl == 0 || (nl == 1 && b[0] == '\r')) return nl + 1; // empty request line: refused
    size_t pos = nl + 1;
    for (;;) {
        size_t e = b.find('\n', pos);
        if (e == std::string_view::npos) return 0;
        if (e == pos || (e == pos + 1 && b[pos] == '\r')) return e + 1;
        pos = e + 1;
    }
}

bool RequestArrival::complete(std::string_view buf) {
    if (ready_) return true;
    if (!head_end_) {
        head_end_ = find_head_end(buf.substr(0, std::min(buf.size(), head_scan_limit)));
        if (!head_end_) return ready_ = buf.size() >= head_scan_limit;
        Conn c = conn_from_memory(std::string(buf.substr(0, head_end_)));
        HttpRequest req;
        std::string err;
        if (read_request_head(c, req, err) != HeadStatus::ok || req.method != "POST" || framing_conflict(req))
            return ready_ = true;
        const std::string *cl = req.header("content-length");
        const std::string *te = req.header("transfer-encoding");
        if (cl && !cl->empty()) {
            long long n;
            bool overflow;
            if (!parse_int_literal(*cl, 10, n, overflow) || overflow || n < 0 || n > (long long)max_body_bytes)
                return ready_ = true; // refused before any body is read
            has_length_ = true;
            body_need_ = size_t(n);
        } else if (te && str_lower(*te) == "chunked") {
            chunked_ = true;
            chunk_pos_ = head_end_;
        } else {
            return ready_ = true; // no body
        }
        const std::string *expect = req.header("expect");
        wants_continue_ = req.version == "HTTP/1.1" && expect && str_lower(*expect) == "100-continue";
    }
    if (has_length_) return ready_ = buf.size() - head_end_ >= body_need_;
    return ready_ = scan_chunks(buf);
}

// Follows the chunked framing as the ordinary reader will; true when it ends
// or when the reader will refuse it.
bool RequestArrival::scan_chunks(std::string_view buf) {
    for (;;) {
        size_t e = buf.find('\n', chunk_pos_);
        if (e == std::string_view::npos) return buf.size() - chunk_pos_ > chunk_line_limit;
        if (e + 1 - chunk_pos_ > chunk_line_limit) return true;
        std::string s = str_strip(buf.substr(chunk_pos_, e + 1 - chunk_pos_));
        int lines = chunk_lines_ + 1;
        long long size = 0, total = chunk_total_;
        if (!s.empty()) {
            bool overflow;
            if (!parse_int_literal(s, 16, size, overflow) || overflow) return true;
            if (size < 0) size = 0;
            total += size;
        }
        if (s.empty() || lines > max_chunk_lines || total > (long long)max_body_bytes) return true;
        size_t after = e + 1 + size_t(size);
        if (buf.size() < after) return false;
        size_t e2 = buf.find('\n', after);
        if (e2 == std::string_view::npos) return buf.size() - after > chunk_line_limit;
        if (e2 + 1 - after > chunk_line_limit) return true;
        chunk_pos_ = e2 + 1;
        chunk_lines_ = lines;
        chunk_total_ = total;
        if (size == 0) return true;
    }
}

// ---- the loop ------------------------------------------------------------------

namespace {

double mono_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A connection being read. Its Conn holds the socket, the TLS session, the
// peer's address and the bytes read so far, and moves on to a server thread
// when the request is whole. A connection given up before that (dropped, or
// refused on accept) goes without a goodbye: no TLS close alert, no answer.
struct Reading {
    explicit Reading(int fd) : conn(fd) {}
    ~Reading() { conn.abandon(); }
    Reading(const Reading &) = delete;
    Reading &operator=(const Reading &) = delete;

    Conn conn;
    bool handshaking = false;
    bool paused = false; // not read while the memory budget is spent
    bool want_write = false; // TLS asked for a writable socket
    RequestArrival arrival;
    double started = 0;      // accepted
    double body_started = 0; // head complete
    size_t body_from = 0;    // buffer size when the head completed
    double paused_total = 0, paused_since = 0;
};

std::mutex queue_mu;
std::condition_variable queue_cv;
std::deque<ArrivedConn> arrived;
std::atomic<size_t> held_bytes{0};
std::atomic<size_t> reading_count{0};
int wake_fd = -1;

class Loop {
  public:
    Loop(std::vector<int> listen, SSL_CTX *tls) : listen_(std::move(listen)), tls_(tls) {}
    void run();

  private:
    void watch(int fd, uint32_t events, int op) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        epoll_ctl(ep_, op, fd, &ev);
    }
    void accept_all(int lfd);
    void on_event(Reading &r, uint32_t ev);
    void read_more(Reading &r);
    void drop(int fd);
    void hand_over(int fd, bool eof);
    void sweep(double now);
    void resume_paused();
    void keep_one_going();
    size_t queued() {
        std::lock_guard<std::mutex> lk(queue_mu);
        return arrived.size();
    }

    std::vector<int> listen_;
    SSL_CTX *tls_;
    int ep_ = -1;
    std::map<int, std::unique_ptr<Reading>> conns_;
};

std::string peer_name(const sockaddr_storage &ss) {
    char buf[INET6_ADDRSTRLEN] = "-";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, buf, sizeof buf);
    return buf;
}

void Loop::drop(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    held_bytes -= it->second->conn.buf.size();
    conns_.erase(it); // closes the connection
    ERR_clear_error();
    reading_count = conns_.size();
}

void Loop::hand_over(int fd, bool eof) {
    auto it = conns_.find(fd);
    Reading &r = *it->second;
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    // The server threads read and write blocking, within time limits.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
    timeval wt{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
    timeval rt{60, 0}; // a stalled TLS record cannot block a read for ever
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    r.conn.eof = eof;
    size_t held = r.conn.buf.size();
    ArrivedConn a{std::move(r.conn), held}; // the server thread owns it from here
    conns_.erase(it);
    reading_count = conns_.size();
    {
        std::lock_guard<std::mutex> lk(queue_mu);
        arrived.push_back(std::move(a));
    }
    queue_cv.notify_one();
}

void Loop::accept_all(int lfd) {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        int fd = accept4(lfd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return; // EAGAIN, or out of descriptors: the next wake tries again
        }
        auto r = std::make_unique<Reading>(fd); // a `continue` below closes it
        if (conns_.size() + queued() >= reader_max_connections) {
            // Full: the connection that has been reading longest makes room.
            int oldest = -1;
            double t = 1e300;
            for (auto &[cfd, c] : conns_)
                if (c->started < t) t = c->started, oldest = cfd;
            if (oldest < 0) continue;
            drop(oldest);
        }
        r->conn.peer = peer_name(peer);
        r->started = mono_now();
        if (tls_) {
            if (!r->conn.start_tls(tls_)) continue;
            r->handshaking = true;
        }
        conns_[fd] = std::move(r);
        reading_count = conns_.size();
        watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
    }
}

void Loop::read_more(Reading &r) {
    const int fd = r.conn.fd();
    SSL *const ssl = r.conn.tls();
    std::string &buf = r.conn.buf;
    if (r.handshaking) {
        int rc = SSL_accept(ssl);
        if (rc != 1) {
            int e = SSL_get_error(ssl, rc);
            if (e == SSL_ERROR_WANT_READ) watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
            else if (e == SSL_ERROR_WANT_WRITE) watch(fd, EPOLLOUT | EPOLLRDHUP, EPOLL_CTL_MOD);
            else drop(fd);
            return;
        }
        r.handshaking = false;
        watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
    } else if (r.want_write) {
        r.want_write = false;
        watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
    }
    char tmp[65536];
    size_t round = 0;
    bool eof = false;
    // At most 1 MiB per wake keeps the loop fair; level-triggered epoll calls again.
    while (round < (1u << 20)) {
        long n;
        if (ssl) {
            n = SSL_read(ssl, tmp, sizeof tmp);
            if (n <= 0) {
                int e = SSL_get_error(ssl, int(n));
                if (e == SSL_ERROR_WANT_READ) break;
                if (e == SSL_ERROR_WANT_WRITE) {
                    r.want_write = true;
                    watch(fd, EPOLLOUT | EPOLLRDHUP, EPOLL_CTL_MOD);
                    break;
                }
                if (e == SSL_ERROR_ZERO_RETURN) {
                    eof = true;
                    break;
                }
                drop(fd);
                return;
            }
        } else {
            n = recv(fd, tmp, sizeof tmp, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                drop(fd);
                return;
            }
            if (n == 0) {
                eof = true;
                break;
            }
        }
        buf.append(tmp, size_t(n));
        held_bytes += size_t(n);
        round += size_t(n);
    }
    bool had_head = r.arrival.head_done();
    bool whole = r.arrival.complete(buf);
    if (!had_head && r.arrival.head_done()) {
        r.body_started = mono_now();
        r.body_from = buf.size();
        // One allocation of the declared size, not a doubling buffer with copies.
        if (r.arrival.declared_size() > buf.size()) buf.reserve(r.arrival.declared_size());
        // A client waiting for leave to send its body would otherwise wait a
        // second or so before sending it anyway. Over TLS a write that could
        // not finish now would have to be resumed, so only plain connections
        // are told.
        if (!whole && !ssl && r.arrival.wants_continue()) {
            static const char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!send(fd, go_on, sizeof go_on - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    if (whole || (eof && !buf.empty())) return hand_over(fd, eof);
    if (eof) return drop(fd);
    if (r.arrival.head_done() && held_bytes >= reader_memory_budget) {
        r.paused = true;
        r.paused_since = mono_now();
        watch(fd, EPOLLRDHUP, EPOLL_CTL_MOD);
        keep_one_going();
    }
}

// Paused bodies that together fill the budget would wait for each other for
// ever: one of them, the furthest along, always goes on reading.
void Loop::keep_one_going() {
    Reading *best = nullptr;
    for (auto &[fd, r] : conns_) {
        if (!r->arrival.head_done() || r->handshaking) continue;
        if (!r->paused) return; // a body is still being read
        if (!best || r->conn.buf.size() > best->conn.buf.size()) best = r.get();
    }
    if (!best) return;
    best->paused = false;
    best->paused_total += mono_now() - best->paused_since;
    watch(best->conn.fd(), EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
}

void Loop::on_event(Reading &r, uint32_t ev) {
    if (r.paused) {
        if (ev & (EPOLLHUP | EPOLLERR)) drop(r.conn.fd());
        else if (ev & EPOLLRDHUP) watch(r.conn.fd(), 0, EPOLL_CTL_MOD); // read the rest when resumed
        return;
    }
    read_more(r);
}

void Loop::resume_paused() {
    double now = mono_now();
    for (auto &[fd, r] : conns_) {
        if (!r->paused || held_bytes >= reader_memory_budget) continue;
        r->paused = false;
        r->paused_total += now - r->paused_since;
        watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
    }
    keep_one_going();
}

void Loop::sweep(double now) {
    std::vector<int> late;
    for (auto &[fd, r] : conns_) {
        double age = now - r->started;
        if (r->handshaking) {
            if (age > reader_tls_timeout_s) late.push_back(fd);
        } else if (!r->arrival.head_done()) {
            if (age > reader_head_timeout_s) late.push_back(fd);
        } else {
            double body_age = now - r->body_started;
            double active = body_age - r->paused_total - (r->paused ? now - r->paused_since : 0);
            double got = double(r->conn.buf.size() - r->body_from);
            if (body_age > reader_body_timeout_s ||
                (active > reader_body_grace_s && got / active < reader_body_min_rate))
                late.push_back(fd);
        }
    }
    for (int fd : late) drop(fd); // closed without an answer, as a silent client always was
    if (!late.empty()) keep_one_going();
}

void Loop::run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    for (int l : listen_) {
        fcntl(l, F_SETFL, fcntl(l, F_GETFL, 0) | O_NONBLOCK);
        watch(l, EPOLLIN, EPOLL_CTL_ADD);
    }
    watch(wake_fd, EPOLLIN, EPOLL_CTL_ADD);
    double last_sweep = mono_now();
    epoll_event evs[64];
    for (;;) {
        int n = epoll_wait(ep_, evs, 64, 200);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == wake_fd) {
                uint64_t v;
                (void)!::read(wake_fd, &v, sizeof v);
                resume_paused();
                continue;
            }
            bool is_listen = false;
            for (int l : listen_) is_listen |= l == fd;
            if (is_listen) {
                accept_all(fd);
                continue;
            }
            auto it = conns_.find(fd);
            if (it != conns_.end()) on_event(*it->second, evs[i].events);
        }
        double now = mono_now();
        if (now - last_sweep >= 0.2) {
            sweep(now);
            last_sweep = now;
        }
    }
}

} // namespace

void reader_loop_start(const std::vector<int> &listen_fds, SSL_CTX *tls) {
    // Room for the connection cap besides the program's own files.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = std::min<rlim_t>(4096, rl.rlim_max);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::vector<int> fds;
    for (int f : listen_fds)
        if (f >= 0) fds.push_back(f);
    std::thread([fds, tls] {
        Loop loop(fds, tls);
        loop.run();
    }).detach();
}

ArrivedConn reader_loop_next() {
    std::unique_lock<std::mutex> lk(queue_mu);
    queue_cv.wait(lk, [] { return !arrived.empty(); });
    ArrivedConn a = std::move(arrived.front());
    arrived.pop_front();
    return a;
}

void reader_loop_release(size_t held) {
    held_bytes -= held;
    uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
}

size_t reader_loop_reading() { return reading_count; }
