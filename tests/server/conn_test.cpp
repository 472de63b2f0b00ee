// The connection layer over a real socket pair.
#include <gtest/gtest.h>

#include <fcntl.h>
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

TEST(Conn, TlsWriteToAClientThatStopsReadingGivesUp) {
    signal(SIGPIPE, SIG_IGN); // as the server pool does
    obxtest::TempDir d;
    obxtest::make_test_certificate(d.file("cert.pem"), d.file("key.pem"));
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(sctx, d.file("cert.pem").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(sctx, d.file("key.pem").c_str(), SSL_FILETYPE_PEM), 1);
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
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
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}

} // namespace
