// The connection reader: when a request counts as arrived, and slow clients
// that must not keep a server thread from the others.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "server/reader_loop.h"
#include "server/server_test_util.h"

namespace {

// Bytes needed before RequestArrival says "whole", feeding one byte at a time
// (0 when it never does).
size_t arrival_point(const std::string &raw) {
    RequestArrival a;
    for (size_t n = 1; n <= raw.size(); n++)
        if (a.complete(std::string_view(raw).substr(0, n))) return n;
    return 0;
}

TEST(ReaderArrival, WholeExactlyWhenTheRequestEnds) {
    struct Case {
        const char *name;
        std::string raw;
        size_t want; // 0: not yet complete at the end of the bytes
    };
    std::string get = "GET /api/v1/model HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string post = "POST /api/v1/generate HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    std::string chunked = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
    std::string lf_only = "POST /x HTTP/1.0\nContent-Length: 2\n\nab";
    std::vector<Case> cases = {
        {"get", get, get.size()},
        {"get with a body ignores it", get + "junk", get.size()},
        {"post by length", post, post.size()},
        {"post waits for its body", post.substr(0, post.size() - 1), 0},
        {"chunked", chunked, chunked.size()},
        {"chunked waits for the last line", chunked.substr(0, chunked.size() - 1), 0},
        {"bare line feeds", lf_only, lf_only.size()},
        {"post without a body", "POST /x HTTP/1.1\r\n\r\n", 20},
        {"head not finished", "GET / HTTP/1.1\r\nX-Slow: a", 0},
        // Waits for the rest; if the input ends first, the ordinary reader refuses it.
        {"body shorter than its length", "POST /x HTTP/1.1\r\nContent-Length: 200\r\n\r\n" + std::string(30, 'a'), 0},
    };
    for (auto &c : cases) EXPECT_EQ(arrival_point(c.raw), c.want) << c.name;

    // Who asked to be told before sending the body.
    struct Asks {
        std::string head;
        bool wants;
    };
    for (auto &c : std::vector<Asks>{
             {"POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", true},
             {"POST /x HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", true},
             {"POST /x HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false},
             {"POST /x HTTP/1.1\r\nExpect: something\r\nContent-Length: 5\r\n\r\n", false},
             {"POST /x HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false}, // no body
         }) {
        RequestArrival a;
        a.complete(c.head);
        EXPECT_EQ(a.wants_continue(), c.wants) << c.head;
    }
}

TEST(ReaderArrival, RefusedRequestsAreHandedOverAtOnce) {
    // The ordinary reader answers these; the reader must not wait for a body.
    std::string head_end = "\r\n\r\n";
    struct Case {
        const char *name;
        std::string raw;
        size_t want;
    };
    std::string too_big = "POST /x HTTP/1.1\r\nContent-Length: 50331649\r\n\r\n";
    std::string two_lengths = "POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n";
    std::string bad_chunk = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
    std::string malformed = "GARBAGE\r\n\r\n";
    std::string wrapping = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000f\r\n";
    std::vector<Case> cases = {
        {"body over the limit", too_big + "abc", too_big.size()},
        {"conflicting lengths", two_lengths + "abc", two_lengths.size()},
        {"chunk size not hexadecimal", bad_chunk + "more", bad_chunk.size()},
        {"malformed head", malformed, malformed.size()},
        {"chunk size past the range", wrapping + std::string(15, 'a') + "\r\n0\r\n\r\n", wrapping.size()},
    };
    for (auto &c : cases) EXPECT_EQ(arrival_point(c.raw), c.want) << c.name;
    // A head that never ends is handed over once it is past every limit.
    RequestArrival a;
    std::string endless = "GET / HTTP/1.1\r\n" + std::string(200000, 'a');
    EXPECT_TRUE(a.complete(endless));
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(ReaderSlowClients, DoNotKeepOthersWaiting) {
    srvtest::EngineServer s(nlohmann::ordered_json{{"generate", {{"pieces", {"ok"}}}}});
    std::vector<int> slow;
    // 30 connections that send their head one byte at a time, and 24 that
    // declare a body and send it a byte at a time: more than the server threads.
    for (int i = 0; i < 30; i++) {
        int fd = connect_to(s.port);
        ASSERT_GE(fd, 0);
        send(fd, "G", 1, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    std::string post = "POST /api/extra/tokencount HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{";
    for (int i = 0; i < 24; i++) {
        int fd = connect_to(s.port);
        ASSERT_GE(fd, 0);
        send(fd, post.data(), post.size(), MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    for (int round = 0; round < 3; round++) {
        for (int fd : slow) send(fd, "a", 1, MSG_NOSIGNAL);
        auto t0 = std::chrono::steady_clock::now();
        auto r = obxtest::http("GET", s.url("/api/v1/info/version"));
        EXPECT_EQ(r.status, 200);
        auto g = obxtest::http("POST", s.url("/api/v1/generate"), R"({"prompt": "x"})");
        EXPECT_EQ(g.status, 200);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0) << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The slow ones are still open, waiting for their requests to end.
    for (int fd : slow) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0);
        close(fd);
    }
}

// Reads what the peer sends within `seconds`, until `until` appears or it closes.
std::string read_until(int fd, const std::string &until, double seconds) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 100};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    return got;
}

// The reader running in this process on a loopback socket; started once, as
// it never stops.
int in_process_reader_port() {
    static const int port = [] {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(l, (sockaddr *)&a, len) != 0 || listen(l, 16) != 0 || getsockname(l, (sockaddr *)&a, &len) != 0)
            return -1;
        reader_loop_start({l}, nullptr);
        return int(ntohs(a.sin_port));
    }();
    return port;
}

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
    return n;
}

// The next connection the reader hands over, or none within 10 seconds.
std::optional<ArrivedConn> next_arrival() {
    auto got = std::make_shared<std::promise<ArrivedConn>>();
    std::future<ArrivedConn> f = got->get_future();
    std::thread([got] { got->set_value(reader_loop_next()); }).detach();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return f.get();
}

TEST(ReaderOwnership, ServerThreadOwnsWhatArrivesAndTheReaderClosesWhatItDrops) {
    int port = in_process_reader_port();
    ASSERT_GT(port, 0);
    struct Case {
        const char *name;
        std::string sent;
        bool end_sending; // the client ends its side after sending
        bool arrives;     // handed over (else dropped)
    };
    std::vector<Case> cases = {
        {"whole request", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", false, true},
        {"a body cut short by the end", "POST /a HTTP/1.1\r\nContent-Length: 200\r\n\r\n{\"x", true, true},
        {"half a head, then the end", "GET /a HTTP/1.1\r\nHo", true, true},
        {"nothing, then the end", "", true, false},
    };
    size_t baseline = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(obxtest::wait_until([] { return reader_loop_reading() == 1; }, 10));
        // Taken once the reader thread has set itself up: without this client's
        // two ends.
        if (!baseline) baseline = open_descriptors() - 2;
        if (!c.sent.empty()) send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
        if (c.end_sending) shutdown(fd, SHUT_WR);
        if (c.arrives) {
            std::optional<ArrivedConn> a = next_arrival();
            ASSERT_TRUE(a);
            EXPECT_EQ(a->conn.buf, c.sent);
            EXPECT_EQ(a->held, c.sent.size());
            EXPECT_EQ(a->conn.eof, c.end_sending);
            EXPECT_EQ(a->conn.peer, "127.0.0.1");
            EXPECT_EQ(fcntl(a->conn.fd(), F_GETFL) & O_NONBLOCK, 0); // server threads read blocking
            EXPECT_EQ(reader_loop_reading(), 0u);
            conn_write(a->conn, "answer");
            reader_loop_release(a->held);
            a.reset(); // the server thread lets go: the connection ends
        }
        // The client hears the answer, if any, then the end of the stream.
        EXPECT_EQ(read_until(fd, "never sent", 10), c.arrives ? "answer" : "");
        char more;
        EXPECT_EQ(recv(fd, &more, 1, MSG_DONTWAIT), 0);
        EXPECT_TRUE(obxtest::wait_until([] { return reader_loop_reading() == 0; }, 10));
        close(fd);
        EXPECT_TRUE(obxtest::wait_until([&] { return open_descriptors() == baseline; }, 10))
            << open_descriptors() << " descriptors open, " << baseline << " before";
    }
}

TEST(ReaderContinue, ClientsWaitingForLeaveToSendTheirBodyGetIt) {
    srvtest::EngineServer s(nlohmann::ordered_json{{"generate", {{"pieces", {"ok"}}}}});
    const std::string body = R"({"prompt": "x"})";
    struct Case {
        const char *name;
        std::string version, expect;
        bool told;
    };
    std::vector<Case> cases = {
        {"HTTP/1.1 asking", "HTTP/1.1", "100-continue", true},
        {"any case", "HTTP/1.1", "100-Continue", true},
        {"HTTP/1.0 is never told", "HTTP/1.0", "100-continue", false},
        {"no expectation", "HTTP/1.1", "", false},
    };
    for (auto &c : cases) {
        int fd = connect_to(s.port);
        ASSERT_GE(fd, 0);
        std::string head = "POST /api/v1/generate " + c.version + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n" + (c.expect.empty() ? "" : "Expect: " + c.expect + "\r\n") + "\r\n";
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // Told at once, or (when it must not be) nothing within a moment.
        std::string interim = read_until(fd, "\r\n\r\n", c.told ? 10 : 1);
        EXPECT_EQ(interim, c.told ? "HTTP/1.1 100 Continue\r\n\r\n" : "") << c.name;
        send(fd, body.data(), body.size(), MSG_NOSIGNAL);
        std::string answer = read_until(fd, "\"ok\"", 10);
        EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << c.name << ": " << answer;
        close(fd);
    }
    // A body that came with its head needs no leave.
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    std::string whole = "POST /api/v1/generate HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
    send(fd, whole.data(), whole.size(), MSG_NOSIGNAL);
    std::string answer = read_until(fd, "\"ok\"", 10);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
    close(fd);
}

} // namespace
