// The connection layer over a real socket pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <openssl/ssl.h>

#include "server/conn.h"
#include "support/test_support.h"

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A server context over a fresh test certificate, and a client context.
struct TlsContexts {
    obxtest::TempDir dir;
    SSL_CTX *server = SSL_CTX_new(TLS_server_method());
    SSL_CTX *client = SSL_CTX_new(TLS_client_method());
    TlsContexts() { obxtest::make_test_certificate(dir.file("cert.pem"), dir.file("key.pem")); }
    ~TlsContexts() {
        SSL_CTX_free(client);
        SSL_CTX_free(server);
    }
    bool loaded() {
        return SSL_CTX_use_certificate_chain_file(server, dir.file("cert.pem").c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(server, dir.file("key.pem").c_str(), SSL_FILETYPE_PEM) == 1;
    }
};

TEST(Conn, OwnsItsSocketAndClosesItOnce) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    {
        Conn a(sv[0]);
        Conn b = std::move(a);
        EXPECT_EQ(a.fd(), -1);
        EXPECT_EQ(b.fd(), sv[0]);
        { Conn gone = std::move(a); } // a moved-from connection closes nothing
        EXPECT_TRUE(is_open(sv[0]));
        conn_write(b, "hi");
    }
    EXPECT_FALSE(is_open(sv[0]));
    char got[8];
    EXPECT_EQ(read(sv[1], got, sizeof got), 2);
    EXPECT_EQ(read(sv[1], got, sizeof got), 0); // the peer sees the end
    close(sv[1]);
}

TEST(Conn, ReadLineResults) {
    struct Case {
        std::string input;
        size_t max_len;
        std::vector<ReadLine> want;
    };
    std::vector<Case> cases = {
        {"a\nbc", 16, {ReadLine::line, ReadLine::line, ReadLine::end}},
        {"", 16, {ReadLine::end}},
        {"abcdef\n", 4, {ReadLine::too_long}},
        {"abcdef", 4, {ReadLine::too_long}},
    };
    for (auto &c : cases) {
        Conn conn = conn_from_memory(c.input);
        std::string line;
        for (size_t i = 0; i < c.want.size(); i++)
            EXPECT_EQ(conn_readline(conn, line, c.max_len), c.want[i]) << c.input << " read " << i;
    }
    // A silent socket gives up after its idle limit.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Conn quiet(sv[0]);
    quiet.read_timeout = 0.05;
    std::string line;
    EXPECT_EQ(conn_readline(quiet, line, 16), ReadLine::failed);
    close(sv[1]);
}

// Ending a connection: close() says goodbye (a TLS close alert, the end of the
// stream even for a copy of the socket held elsewhere); abandon() only lets go.
TEST(Conn, CloseSaysGoodbyeAbandonDoesNot) {
    signal(SIGPIPE, SIG_IGN); // as the server pool does
    TlsContexts ctx;
    ASSERT_TRUE(ctx.loaded());
    SSL_CTX *sctx = ctx.server, *cctx = ctx.client;
    for (bool tls : {false, true}) {
        for (bool abandon : {false, true}) {
            SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + (abandon ? "abandon" : "close"));
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            Conn c(sv[0]);
            SSL *cs = nullptr;
            int copy = -1;
            if (tls) {
                // The session start_tls puts on the socket answers a client's handshake.
                ASSERT_TRUE(c.start_tls(sctx));
                SSL *first = c.tls();
                EXPECT_FALSE(c.start_tls(sctx)); // one session per connection
                EXPECT_EQ(c.tls(), first);
                cs = SSL_new(cctx);
                SSL_set_fd(cs, sv[1]);
                std::thread client([&] { SSL_connect(cs); });
                EXPECT_EQ(SSL_accept(c.tls()), 1);
                client.join();
            } else {
                copy = dup(sv[0]); // as a forked child would hold it
            }
            if (abandon) c.abandon();
            else c.close();
            EXPECT_EQ(c.fd(), -1);
            EXPECT_EQ(c.tls(), nullptr);
            c.close(); // nothing left to end
            if (tls) {
                char got[16];
                int n = SSL_read(cs, got, sizeof got);
                EXPECT_LE(n, 0);
                // Told the session ended, or left to find the socket gone.
                EXPECT_EQ(SSL_get_error(cs, n) == SSL_ERROR_ZERO_RETURN, !abandon);
                SSL_free(cs);
            } else {
                pollfd p{sv[1], POLLIN, 0};
                ASSERT_EQ(poll(&p, 1, abandon ? 200 : 5000), abandon ? 0 : 1);
                if (!abandon) {
                    char got[8];
                    EXPECT_EQ(read(sv[1], got, sizeof got), 0); // the end of the stream
                }
                close(copy);
            }
            close(sv[1]);
        }
    }
}

TEST(Conn, TlsWriteToAClientThatStopsReadingGivesUp) {
    signal(SIGPIPE, SIG_IGN); // as the server pool does
    TlsContexts ctx;
    ASSERT_TRUE(ctx.loaded());
    SSL_CTX *sctx = ctx.server, *cctx = ctx.client;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);

    // The client completes the handshake and then never reads again.
    SSL *cs = SSL_new(cctx);
    SSL_set_fd(cs, sv[1]);
    std::thread client([&] { SSL_connect(cs); });
    SSL *ss = SSL_new(sctx);
    SSL_set_fd(ss, sv[0]);
    Conn c(sv[0], ss);
    ASSERT_EQ(SSL_accept(ss), 1);
    client.join();

    // The same send time-out the listener puts on every connection, shortened.
    timeval wt{1, 0};
    setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
    c.write_timeout = 1;
    auto writer = std::async(std::launch::async, [&] {
        try {
            conn_write(c, std::string(16 << 20, 'x'));
            return false;
        } catch (const ConnError &) {
            return true;
        }
    });
    bool gave_up = writer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    shutdown(sv[1], SHUT_RDWR); // frees a writer that is still stuck
    EXPECT_TRUE(gave_up) << "the write kept waiting for a client that does not read";
    EXPECT_TRUE(writer.get());

    SSL_free(cs);
    c.close();
    close(sv[1]);
}

TEST(Conn, PiecesWithoutWaitingPlainAndTls) {
    signal(SIGPIPE, SIG_IGN);
    TlsContexts ctx;
    ASSERT_TRUE(ctx.loaded());
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        SSL *cs = nullptr, *ss = nullptr;
        if (tls) {
            cs = SSL_new(ctx.client);
            SSL_set_fd(cs, sv[1]);
            std::thread client([&] { SSL_connect(cs); });
            ss = SSL_new(ctx.server);
            SSL_set_fd(ss, sv[0]);
            ASSERT_EQ(SSL_accept(ss), 1);
            client.join();
        }
        Conn c(sv[0], ss);
        c.buf = "left from the request";
        c.pos = 10;
        conn_set_nonblocking(c);
        char got[64];
        // What the request reader had buffered comes first, then nothing (without waiting).
        ASSERT_EQ(conn_read_some(c, got, sizeof got), 11);
        EXPECT_EQ(std::string(got, 11), "the request");
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(conn_read_some(c, got, sizeof got), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        // The peer's bytes, once they arrive.
        if (tls) ASSERT_EQ(SSL_write(cs, "ping", 4), 4);
        else ASSERT_EQ(write(sv[1], "ping", 4), 4);
        long n = 0;
        ASSERT_TRUE(obxtest::wait_until([&] { return (n = conn_read_some(c, got, sizeof got)) != 0; }, 5));
        EXPECT_EQ(std::string(got, size_t(n)), "ping");
        // Writes take what the socket takes, then 0 while the peer does not read.
        const std::string chunk(1 << 16, 'x');
        size_t written = 0;
        long w;
        while ((w = conn_write_some(c, chunk.data(), chunk.size())) > 0) written += size_t(w);
        EXPECT_EQ(w, 0);
        EXPECT_GT(written, 0u);
        // A peer that is gone: the end, or a failure, never "nothing yet".
        if (tls) SSL_free(cs);
        close(sv[1]);
        EXPECT_TRUE(obxtest::wait_until([&] { return conn_read_some(c, got, sizeof got) == -1; }, 5));
        EXPECT_EQ(conn_write_some(c, "x", 1), -1);
    }
}

} // namespace