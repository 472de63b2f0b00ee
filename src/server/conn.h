// One accepted connection: a socket (optionally under TLS) or, for tests and
// the fuzzer, an in-memory input with the output captured. A Conn owns its
// socket and TLS session and closes them when it goes away; it moves but does
// not copy, so whoever holds it (the connection reader, then a server thread,
// then for a WebSocket the WebSocket thread) owns the connection. Reads are
// buffered and bounded by an idle time limit; a failed write throws ConnError.
// A connection kept open after its request (a WebSocket) is read and written
// in pieces, without waiting.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

struct ConnError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Conn {
  public:
    Conn() = default;
    // Takes over the socket and, when given, the TLS session running on it.
    explicit Conn(int fd, SSL *ssl = nullptr) : fd_(fd), ssl_(ssl) {}
    Conn(Conn &&o) noexcept { *this = std::move(o); }
    Conn &operator=(Conn &&o) noexcept;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    ~Conn() { close(); }

    // Ends the TLS session (if any) and closes the socket; later calls do nothing.
    void close();
    // Frees the TLS session and closes the socket without a goodbye: no TLS
    // close alert and no orderly end of the stream. For a client given up on
    // before it was answered.
    void abandon();

    // Puts a server-side TLS session, not yet handshaken, on a plain socket;
    // false (the connection stays plain) when none could be made.
    bool start_tls(SSL_CTX *ctx);

    int fd() const { return fd_; }
    SSL *tls() const { return ssl_; }

    bool in_memory = false;
    std::string mem_out;  // what was written, in memory mode
    std::string peer;     // client address for the access log
    double read_timeout = 30; // seconds of silence before a read gives up
    double write_timeout = 120; // seconds a TLS write may wait for a client that stopped reading
    double deadline = 0;      // monotonic time after which reads give up (0: none)
    std::string buf;      // read but not yet consumed
    size_t pos = 0;
    bool eof = false;

  private:
    int fd_ = -1;
    SSL *ssl_ = nullptr;
};

// A connection that reads the given bytes and records what is written.
Conn conn_from_memory(std::string input);

enum class ReadLine {
    line,     // a line was read (the last one may lack its "\n")
    end,      // end of input, nothing read
    too_long, // the line exceeds the limit
    failed,   // read error or time-out
};

// Reads one line ending in "\n" (kept) into `line`, at most max_len bytes.
ReadLine conn_readline(Conn &c, std::string &line, size_t max_len);

// Appends up to n bytes (fewer only at end of input); false on a read error or time-out.
bool conn_read(Conn &c, size_t n, std::string &out);

// Frees the buffered bytes already consumed.
void conn_drop_consumed(Conn &c);

// Writes everything or throws ConnError.
void conn_write(Conn &c, std::string_view data);

// Reads give up `seconds` from now (0 removes the limit).
void conn_set_deadline(Conn &c, double seconds);

// A connection kept open after its request (a WebSocket) is served without
// waiting: its socket made non-blocking, then read and written in pieces.
void conn_set_nonblocking(Conn &c);
// Bytes read into buf (more than 0), 0 when nothing more has arrived yet, -1
// at the end of input or on a failure. Bytes the request reader had already
// buffered come first.
long conn_read_some(Conn &c, char *buf, size_t n);
// Bytes written (more than 0), 0 when the socket takes nothing now, -1 on a failure.
long conn_write_some(Conn &c, const char *data, size_t n);
