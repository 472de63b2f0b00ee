// Listener helpers that need no running pool.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "server/listener.h"
#include "support/test_support.h"

namespace {

// The same port is queried before and after a socket listens on it, so an answer that ignored the
// socket would fail one of the two checks.
TEST(ListenerHelpers, PortInUseSeesAListeningSocket) {
    int port = obxtest::free_port();
    EXPECT_FALSE(is_port_in_use(port));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_TRUE(is_port_in_use(port));
    close(fd);
}

// Sets an environment variable for the enclosing scope, or removes it when value is null, and
// restores the earlier state on exit. When old holds no value the variable did not exist before,
// so the destructor removes it rather than leaving an empty string.
struct EnvScope {
    std::string name;
    std::optional<std::string> old;
    EnvScope(const std::string &n, const char *value) : name(n) {
        if (const char *o = getenv(n.c_str())) old = o;
        if (value) setenv(n.c_str(), value, 1);
        else unsetenv(n.c_str());
    }
    ~EnvScope() {
        if (old) setenv(name.c_str(), old->c_str(), 1);
        else unsetenv(name.c_str());
    }
};

TEST(ListenerHelpers, BrowserOpenerFallsBackAndReportsFailure) {
    obxtest::TempDir d;
    std::string opener = d.file("opener.sh");
    obxtest::write_file(opener, "#!/bin/sh\necho \"$1\" > " + d.file("opened") + "\n");
    // The script is run as a program, so it needs the execute bit.
    chmod(opener.c_str(), 0755);
    {
        // No display: the default-browser facility (here the user's BROWSER) opens it.
        EnvScope disp("DISPLAY", nullptr), br("BROWSER", opener.c_str());
        testing::internal::CaptureStdout();
        LaunchWebbrowser("http://localhost:5001", "could not open");
        std::string out = testing::internal::GetCapturedStdout();
        // Read straight after the call returns, so the opener must have finished by then. The
        // newline comes from echo; the rest is the URL exactly as passed.
        EXPECT_EQ(obxtest::read_file(d.file("opened")), "http://localhost:5001\n");
        EXPECT_EQ(out.find("could not open"), std::string::npos);
    }
    {
        EnvScope disp("DISPLAY", nullptr), br("BROWSER", nullptr);
        testing::internal::CaptureStdout();
        LaunchWebbrowser("http://localhost:5001", "could not open");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("could not open"), std::string::npos);
        EXPECT_NE(out.find("Please manually open your browser to http://localhost:5001"), std::string::npos);
    }
}

} // namespace
