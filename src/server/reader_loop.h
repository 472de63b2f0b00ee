// The connection reader: one thread that accepts on the listening sockets,
// runs the TLS handshakes and reads every request head and body without
// blocking (epoll), so that a server thread is taken only by a connection
// whose whole request has arrived. Slow or silent clients are bounded here:
// a head deadline, a body deadline with a minimum rate after a grace period,
// a cap on open connections and on the request bytes held in memory (one
// body at a time may read past it, so that waiting bodies always move).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/conn.h"
#include "server/http_request.h"

typedef struct ssl_ctx_st SSL_CTX;

constexpr double reader_head_timeout_s = 30;       // the whole head
constexpr double reader_tls_timeout_s = 10;        // the TLS handshake
constexpr double reader_body_timeout_s = 600;      // the whole body
constexpr double reader_body_grace_s = 10;         // before the rate is checked
constexpr double reader_body_min_rate = 4096;      // bytes per second, on average, after the grace
constexpr size_t reader_max_connections = 512;     // reading or waiting for a server thread
constexpr size_t reader_memory_budget = 256u << 20; // request bytes held (reading and being served)

// Tells, from the bytes buffered so far, whether a request has arrived whole.
// "Whole" includes a request the server threads will refuse (malformed head,
// body over the limit, broken chunking): those are handed over at once and
// answered by the ordinary reader. Feed it the growing buffer each time.
class RequestArrival {
  public:
    bool complete(std::string_view buf);
    bool head_done() const { return head_end_ > 0; }
    // An HTTP/1.1 client that asked to hear "100 Continue" before it sends its body.
    bool wants_continue() const { return wants_continue_; }
    // Bytes of the whole request when its body has a declared length, else 0.
    size_t declared_size() const { return has_length_ ? head_end_ + body_need_ : 0; }

  private:
    bool scan_chunks(std::string_view buf);
    size_t head_end_ = 0;   // bytes of the head, including its empty line
    size_t body_need_ = 0;  // content-length body: bytes expected after the head
    bool chunked_ = false;
    bool has_length_ = false;
    bool ready_ = false;
    bool wants_continue_ = false;
    size_t chunk_pos_ = 0;   // chunked body: where the next size line starts
    int chunk_lines_ = 0;
    long long chunk_total_ = 0;
};

// A connection whose request has arrived, with the bytes read so far in its
// buffer; the server thread that takes it owns it.
struct ArrivedConn {
    Conn conn;
    size_t held = 0; // bytes counted against the memory budget; give back with reader_loop_release
};

// Starts the reader thread on the listening sockets (non-negative fds only).
// With a TLS context every connection is TLS.
void reader_loop_start(const std::vector<int> &listen_fds, SSL_CTX *tls);

// Blocks until a connection has a whole request; called by the server threads.
ArrivedConn reader_loop_next();

// The server thread is done with a connection that held `held` bytes.
void reader_loop_release(size_t held);

// Open connections that are still reading (for tests and the storm tool).
size_t reader_loop_reading();
