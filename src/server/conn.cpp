// Reading and writing one connection (socket, TLS or memory) within its time
// limits, and closing what it owns.
#include "server/conn.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include <openssl/ssl.h>

// Moves bytes between a Conn and its socket, TLS session or memory strings, and closes what it
// owns. The waiting readers, conn_readline and conn_read, consume buf from pos and call fill for
// more, which waits under the idle limit and the deadline. The piecewise calls never wait once
// conn_set_nonblocking has run: they return 0 when the socket is not ready and -1 on failure,
// where conn_write throws. Deadlines are absolute times on the steady clock, so changes of the
// system clock do not move them.
static double mono_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The limit spans all later reads together, unlike read_timeout, which starts anew with each wait.
void conn_set_deadline(Conn &c, double seconds) { c.deadline = seconds > 0 ? mono_now() + seconds : 0; }

Conn conn_from_memory(std::string input) {
    Conn c;
    c.in_memory = true;
    c.buf = std::move(input);
    // With eof set from the start, fill returns before it would poll a socket that does not exist.
    c.eof = true;
    return c;
}

// Waits until the socket is readable (or TLS has buffered bytes); false on time-out.
static bool wait_readable(Conn &c) {
    // Bytes already decrypted inside OpenSSL are invisible to poll, which could otherwise wait on
    // a silent socket while data is at hand.
    if (c.tls() && SSL_pending(c.tls()) > 0) return true;
    pollfd p{c.fd(), POLLIN, 0};
    for (;;) {
        // 1e9 stands for no limit and becomes poll's -1. The remaining deadline is computed again
        // after each interrupted poll.
        double limit = c.read_timeout > 0 ? c.read_timeout : 1e9;
        if (c.deadline > 0) limit = std::min(limit, c.deadline - mono_now());
        if (limit <= 0) return false;
        // Adding 1 rounds up: 0.4 ms left becomes a 1 ms wait rather than a poll that returns at
        // once.
        int r = poll(&p, 1, limit >= 1e9 ? -1 : int(limit * 1000) + 1);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

enum class Fill { more, end, failed };

// Moves more bytes into the buffer.
static Fill fill(Conn &c) {
    if (c.eof) return Fill::end;
    if (c.pos > 0 && c.pos == c.buf.size()) {
        c.buf.clear();
        c.pos = 0;
    }
    char tmp[16384];
    for (;;) {
        if (!wait_readable(c)) return Fill::failed;
        long n;
        if (c.tls()) {
            n = SSL_read(c.tls(), tmp, sizeof tmp);
            if (n <= 0) {
                int e = SSL_get_error(c.tls(), int(n));
                // A readable socket may hold only part of a TLS record, so this goes back to
                // wait_readable, where the limits still apply.
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                // Only the peer's close alert counts as an orderly end; a TLS stream cut off
                // without one is a failure.
                if (e == SSL_ERROR_ZERO_RETURN) {
                    c.eof = true;
                    return Fill::end;
                }
                return Fill::failed;
            }
        } else {
            n = recv(c.fd(), tmp, sizeof tmp, 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return Fill::failed;
            }
            if (n == 0) {
                c.eof = true;
                return Fill::end;
            }
        }
        c.buf.append(tmp, size_t(n));
        return Fill::more;
    }
}

ReadLine conn_readline(Conn &c, std::string &line, size_t max_len) {
    line.clear();
    size_t scanned = c.pos;
    for (;;) {
        size_t nl = c.buf.find('\n', scanned);
        if (nl != std::string::npos) {
            size_t len = nl + 1 - c.pos;
            // The limit includes the newline: with max_len 5, "abcd\n" passes and "abcde\n" does
            // not. The line stays unconsumed in that case.
            if (len > max_len) return ReadLine::too_long;
            line.assign(c.buf, c.pos, len);
            c.pos = nl + 1;
            return ReadLine::line;
        }
        // Stops a line that never ends from growing the buffer without bound.
        if (c.buf.size() - c.pos > max_len) return ReadLine::too_long;
        scanned = c.buf.size();
        Fill r = fill(c);
        if (r == Fill::failed) return ReadLine::failed;
        if (r == Fill::end) {
            // Leftover bytes without a newline are returned once as the last line; the next call
            // then reports the end.
            if (c.pos == c.buf.size()) return ReadLine::end;
            line.assign(c.buf, c.pos, std::string::npos);
            c.pos = c.buf.size();
            return ReadLine::line;
        }
    }
}

bool conn_read(Conn &c, size_t n, std::string &out) {
    while (n > 0) {
        if (c.pos == c.buf.size()) {
            Fill r = fill(c);
            if (r == Fill::failed) return false;
            // A short read at the end of input is still true, so the caller has to compare the
            // size of `out` with what it asked for.
            if (r == Fill::end) return true;
        }
        size_t take = std::min(n, c.buf.size() - c.pos);
        out.append(c.buf, c.pos, take);
        c.pos += take;
        n -= take;
    }
    return true;
}

void conn_drop_consumed(Conn &c) {
    c.buf.erase(0, c.pos);
    c.pos = 0;
    c.buf.shrink_to_fit();
}

void conn_write(Conn &c, std::string_view data) {
    if (c.in_memory) {
        c.mem_out.append(data);
        return;
    }
    while (!data.empty()) {
        long n;
        if (c.tls()) {
            // SSL_write takes an int length, so large data goes out in pieces of at most 1 MiB.
            n = SSL_write(c.tls(), data.data(), int(std::min<size_t>(data.size(), 1 << 20)));
            if (n <= 0) {
                int e = SSL_get_error(c.tls(), int(n));
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    // A socket send time-out also lands here: wait for the socket
                    // within the limit, so a client that never reads cannot hold
                    // this thread (and the busy lock of a stream) for ever.
                    pollfd p{c.fd(), short(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
                    int r;
                    // The time limit starts anew with each wait, so it bounds one stall and not
                    // the whole write.
                    do r = poll(&p, 1, int(c.write_timeout * 1000)); while (r < 0 && errno == EINTR);
                    if (r <= 0) throw ConnError("TLS write timed out");
                    // `data` has not advanced, so the retry passes the same pointer and length, as
                    // OpenSSL requires by default.
                    continue;
                }
                throw ConnError("TLS write failed");
            }
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE, which would by default end the process.
            n = send(c.fd(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw ConnError(std::string("write failed: ") + strerror(errno));
            }
        }
        data.remove_prefix(size_t(n));
    }
}

void conn_set_nonblocking(Conn &c) {
    if (c.fd() >= 0) fcntl(c.fd(), F_SETFL, fcntl(c.fd(), F_GETFL, 0) | O_NONBLOCK);
    // A write that could not finish is offered again from where it stopped.
    if (c.tls()) SSL_set_mode(c.tls(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

long conn_read_some(Conn &c, char *buf, size_t n) {
    if (c.pos < c.buf.size()) {
        // Buffered bytes are returned alone, without trying the socket for more: 10 left with n at
        // 4096 gives 10.
        const size_t take = std::min(n, c.buf.size() - c.pos);
        memcpy(buf, c.buf.data() + c.pos, take);
        c.pos += take;
        if (c.pos == c.buf.size()) {
            c.buf.clear();
            c.pos = 0;
        }
        return long(take);
    }
    if (c.in_memory || c.eof) return -1;
    // Must come before recv, whose 0 for an empty request would be taken for the end of input
    // below.
    if (n == 0) return 0;
    for (;;) {
        if (c.tls()) {
            const int r = SSL_read(c.tls(), buf, int(std::min<size_t>(n, 1 << 20)));
            if (r > 0) return r;
            const int e = SSL_get_error(c.tls(), r);
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
        }
        const long r = recv(c.fd(), buf, n, 0);
        if (r > 0) return r;
        if (r < 0 && errno == EINTR) continue;
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

long conn_write_some(Conn &c, const char *data, size_t n) {
    if (c.in_memory) {
        c.mem_out.append(data, n);
        return long(n);
    }
    if (n == 0) return 0;
    for (;;) {
        if (c.tls()) {
            // After a 0 the caller must offer the same bytes again; the mode set in
            // conn_set_nonblocking allows them to have moved in memory.
            const int r = SSL_write(c.tls(), data, int(std::min<size_t>(n, 1 << 20)));
            if (r > 0) return r;
            const int e = SSL_get_error(c.tls(), r);
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
        }
        const long r = send(c.fd(), data, n, MSG_NOSIGNAL);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

Conn &Conn::operator=(Conn &&o) noexcept {
    if (this != &o) {
        // Closes the socket held so far before taking the other one. The self-assignment check
        // matters here, as this would close the very socket being kept.
        close();
        in_memory = o.in_memory;
        mem_out = std::move(o.mem_out);
        peer = std::move(o.peer);
        read_timeout = o.read_timeout;
        write_timeout = o.write_timeout;
        deadline = o.deadline;
        buf = std::move(o.buf);
        pos = o.pos;
        eof = o.eof;
        // The source is left with -1 and null, so its destructor closes nothing.
        fd_ = std::exchange(o.fd_, -1);
        ssl_ = std::exchange(o.ssl_, nullptr);
    }
    return *this;
}

void Conn::close() {
    // The close alert has to go out before SHUT_WR ends the sending side; abandon then frees both.
    if (ssl_) SSL_shutdown(ssl_);
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
    abandon();
}

void Conn::abandon() {
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        // Resetting the handles makes a repeated close or the destructor do nothing.
        fd_ = -1;
    }
}

bool Conn::start_tls(SSL_CTX *ctx) {
    if (ssl_ || fd_ < 0) return false;
    SSL *s = SSL_new(ctx);
    if (!s) return false;
    SSL_set_fd(s, fd_);
    // Chooses the server role only; the handshake itself runs inside the first SSL_read or
    // SSL_write.
    SSL_set_accept_state(s);
    ssl_ = s;
    return true;
}
