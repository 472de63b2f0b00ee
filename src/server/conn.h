// One accepted connection: a socket (optionally under TLS) or, for tests and
// the fuzzer, an in-memory input with the output captured. Reads are buffered
// and bounded by an idle time limit; a failed write throws ConnError.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;

struct ConnError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Conn {
    int fd = -1;
    SSL *ssl = nullptr;
    bool in_memory = false;
    std::string mem_out;  // what was written, in memory mode
    std::string peer;     // client address for the access log
    double read_timeout = 30; // seconds of silence before a read gives up
    double write_timeout = 120; // seconds a TLS write may wait for a client that stopped reading
    double deadline = 0;      // monotonic time after which reads give up (0: none)
    std::string buf;      // read but not yet consumed
    size_t pos = 0;
    bool eof = false;
};

// A connection that reads the given bytes and records what is written.
Conn conn_from_memory(std::string input);

// Reads one line ending in "\n" (kept) into `line`. Returns 1 on success, 0 at
// end of input with nothing read, -1 when the line exceeds max_len bytes,
// -2 on a read error or time-out. A last line without "\n" counts as a line.
int conn_readline(Conn &c, std::string &line, size_t max_len);

// Appends up to n bytes (fewer only at end of input); false on a read error or time-out.
bool conn_read(Conn &c, size_t n, std::string &out);

// Writes everything or throws ConnError.
void conn_write(Conn &c, std::string_view data);

// Reads give up `seconds` from now (0 removes the limit).
void conn_set_deadline(Conn &c, double seconds);

// Ends the TLS session (if any) and closes the socket.
void conn_close(Conn &c);
