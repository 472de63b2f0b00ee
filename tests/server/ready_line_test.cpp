// The "Ready: open ..." line of a starting server: it names an address where
// this server answers, also when another program holds the port on the
// address "localhost" usually leads to.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/json.h"
#include "support/test_support.h"

namespace {

// The program on a port, until its ready line (or a warning in its place) is out.
struct StartedServer {
    obxtest::Process proc;
    explicit StartedServer(int port)
        : proc({obxtest::bin_dir() + "/ombrel", "--model", obxtest::tiny_model(), "--port", std::to_string(port),
                "--skiplauncher"}) {
        obxtest::wait_until(
            [&] {
                std::string log = proc.log();
                return !proc.alive() || log.find("Ready: open ") != std::string::npos ||
                       log.find("Warning: this server does not answer") != std::string::npos;
            },
            120);
    }
    // The address the ready line names, "" without one.
    std::string ready_url() const {
        const std::string log = proc.log(), head = "Ready: open ", tail = " in your browser.";
        size_t at = log.find(head);
        if (at == std::string::npos) return "";
        at += head.size();
        size_t end = log.find(tail, at);
        return end == std::string::npos ? "" : log.substr(at, end - at);
    }
};

// Whether the answer at an address is this program's.
bool answers_as_ombrel(const std::string &url) {
    obxtest::HttpResponse r = obxtest::http("GET", url + "api/extra/version", "", {}, 10);
    json body;
    return r.status == 200 && json_try_parse(r.body, body) && body.is_object() && body.value("result", "") == "Ombrel";
}

bool ipv6_loopback_works() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// A plain listener of another program on 127.0.0.1:port. Each connection gets
// `answer` (nothing when it is empty) and is closed.
struct OtherProgram {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0}; // connections that sent something
    std::thread loop;
    OtherProgram(int port, std::string answer) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 8) != 0) throw std::runtime_error("cannot listen");
        loop = std::thread([this, answer] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) != 1) continue;
                int c = accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                char buf[4096];
                pollfd in{c, POLLIN, 0};
                if (poll(&in, 1, 2000) == 1 && recv(c, buf, sizeof buf, 0) > 0) requests++;
                if (!answer.empty()) (void)!send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    ~OtherProgram() {
        stop = true;
        loop.join();
        close(fd);
    }
};

TEST(ReadyLine, NamesLocalhostWhenTheServerAnswersThere) {
    const int port = obxtest::free_port();
    StartedServer s(port);
    const std::string log = s.proc.log();
    EXPECT_EQ(s.ready_url(), "http://localhost:" + std::to_string(port) + "/") << log;
    EXPECT_EQ(log.find("may lead to another program"), std::string::npos) << log;
    EXPECT_TRUE(answers_as_ombrel("http://127.0.0.1:" + std::to_string(port) + "/"));
}

TEST(ReadyLine, NamesAnAddressOfItsOwnWhenAnotherProgramHoldsTheIPv4Loopback) {
    if (!ipv6_loopback_works()) GTEST_SKIP() << "no IPv6 loopback here";
    // The other program holds 127.0.0.1 on the port, so the server binds the port
    // on IPv6 only, and "localhost" may lead a client to the other program.
    const std::string looks_like_us =
        "HTTP/1.0 200 OK\r\ncontent-type: application/json\r\n\r\n"
        "{\"last_process\": 0.0, \"total_gens\": 0, \"queue\": 0, \"idle\": 1, \"uptime\": 4321.5, \"quiet\": false}";
    struct Case {
        const char *what;
        std::string answer;
    } cases[] = {
        {"a program answering like this one, with its own clock", looks_like_us},
        {"a program that closes without an answer", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int port = obxtest::free_port();
        OtherProgram other(port, c.answer);
        StartedServer s(port);
        const std::string log = s.proc.log(), p = std::to_string(port);
        ASSERT_NE(log.find("IPv4 Socket Failed to Bind."), std::string::npos) << log;
        const std::string url = s.ready_url();
        ASSERT_FALSE(url.empty()) << log;
        EXPECT_EQ(url.find("localhost"), std::string::npos) << log;
        EXPECT_EQ(url.find("127.0.0.1"), std::string::npos) << log;
        EXPECT_TRUE(answers_as_ombrel(url)) << url << "\n" << log;
        // The line before says why, naming the other program's address.
        EXPECT_NE(log.find("http://localhost:" + p + "/ may lead to another program, which answers on port " + p +
                           " at 127.0.0.1"),
                  std::string::npos)
            << log;
        // The server asked that address before deciding (a port check sends nothing).
        EXPECT_GE(other.requests.load(), 1) << log;
    }
}

} // namespace
