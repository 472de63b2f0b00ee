// The connection layer over a real socket pair.
#include <gtest/gtest.h>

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

TEST(Conn, TlsWriteToAClientThatStopsReadingGivesUp) {
    signal(SIGPIPE, SIG_IGN); // as the server pool does
    obxtest::TempDir d;
    auto gen = obxtest::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                             "-subj", "/CN=localhost", "-keyout", d.file("key.pem"), "-out", d.file("cert.pem")},
                            "", 60);
    ASSERT_EQ(gen.exit_code, 0) << gen.err;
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
    Conn c;
    c.fd = sv[0];
    c.ssl = SSL_new(sctx);
    SSL_set_fd(c.ssl, sv[0]);
    ASSERT_EQ(SSL_accept(c.ssl), 1);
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
    conn_close(c);
    close(sv[1]);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}

} // namespace
