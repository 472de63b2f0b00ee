// The remote tunnel with a fake tunnel tool served from 127.0.0.1: download,
// digest check, start, the announced address, and the tool's end with ours.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "services/download.h"
#include "services/fake_http.h"
#include "services/tunnel.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

TEST(Tunnel, AddressInToolOutput) {
    struct Case {
        const char *line, *address;
    } cases[] = {
        {"INF |  https://fancy-words-here.trycloudflare.com  |", "https://fancy-words-here.trycloudflare.com"},
        {"https://first.trycloudflare.com and https://second.trycloudflare.com", "https://first.trycloudflare.com"},
        {"INF Requesting new quick Tunnel on trycloudflare.com...", ""},
        {"http://plain.trycloudflare.com", ""},
        {"https://a_b.c-d.trycloudflare.com/path", "https://a_b.c-d.trycloudflare.com"},
    };
    for (auto &c : cases) EXPECT_EQ(find_tunnel_address(c.line), c.address) << c.line;
}

namespace {

// A stand-in for the tunnel tool: a shell script (padded past the minimum
// size) that records its pid and arguments, prints the given lines on its
// error output and then waits.
std::string fake_tool(const std::string &stderr_lines) {
    std::string s = "#!/bin/sh\necho $$ > tool.pid\necho \"$@\" > tool.args\n";
    s += "cat >&2 <<'EOF'\n" + stderr_lines + "EOF\nexec sleep 300\n";
    s += "# " + std::string(600000, 'x') + "\n";
    return s;
}

struct ToolHost {
    std::string tool;
    fake::Server server{[this](const fake::Request &r) {
        fake::Reply rep;
        rep.content_type = "application/octet-stream";
        const std::string asset = tunnel_tool_for_platform().asset;
        if (r.path.size() == asset.size() + 1 && r.path[0] == '/' && r.path.ends_with(asset)) rep.body = tool;
        else rep.status = 404;
        return rep;
    }};
    explicit ToolHost(std::string t) : tool(std::move(t)) {}
};

std::string sha256_of(const std::string &content) {
    obxtest::TempDir d;
    obxtest::write_file(d.file("f"), content);
    return file_sha256(d.file("f"));
}

// The program without a model, in `cwd`, with the tunnel's downloads pointed
// at the host (or at another loopback address).
struct TunnelRun {
    int port = obxtest::free_port();
    obxtest::Process proc;
    TunnelRun(const ToolHost &host, const std::string &cwd, const std::string &digest)
        : TunnelRun(host.server.url("/"), cwd, digest) {}
    TunnelRun(const std::string &download_base, const std::string &cwd, const std::string &digest)
        : proc({obxtest::bin_dir() + "/ombrel", "--nomodel", "--skiplauncher", "--remotetunnel", "--port",
                std::to_string(port)},
               digest.empty() ? std::map<std::string, std::string>{{"OBX_TEST_TUNNEL_DOWNLOAD", download_base}}
                              : std::map<std::string, std::string>{{"OBX_TEST_TUNNEL_DOWNLOAD", download_base},
                                                                   {"OBX_TEST_TUNNEL_SHA256", digest}},
               cwd) {}
    bool serving() {
        return obxtest::wait_until(
            [&] {
                return obxtest::http("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/extra/version", "", {},
                                     2)
                           .status == 200;
            },
            60);
    }
    bool log_has(const std::string &text, double seconds) {
        return obxtest::wait_until([&] { return proc.log().find(text) != std::string::npos; }, seconds);
    }
};

} // namespace

// First start: the tool is fetched, verified, made executable and started at
// our port; its address is printed and the program's end ends the tool.
// Second start: the tool on disk is reused (no download) but verified again.
TEST(Tunnel, FetchVerifyStartAndStopWithTheProgram) {
    ToolHost host(fake_tool("INF Requesting new quick Tunnel on trycloudflare.com...\n"
                            "INF |  https://quiet-river-42.trycloudflare.com  https://other.trycloudflare.com |\n"));
    obxtest::TempDir work;
    const std::string asset = tunnel_tool_for_platform().asset;
    {
        TunnelRun run(host, work.path, sha256_of(host.tool));
        ASSERT_TRUE(run.serving()) << run.proc.log();
        ASSERT_TRUE(run.log_has("https://quiet-river-42.trycloudflare.com", 20)) << run.proc.log();
        EXPECT_TRUE(run.log_has("Your remote tunnel is ready, please connect to https://quiet-river-42.trycloudflare.com", 5))
            << run.proc.log();
        EXPECT_EQ(run.proc.log().find("https://other.trycloudflare.com/api"), std::string::npos);
        EXPECT_NE(run.proc.log().find("Your remote Quessa API can be found at "
                                      "https://quiet-river-42.trycloudflare.com/api"),
                  std::string::npos);
        EXPECT_EQ(host.server.count("/" + asset), 1u);
        EXPECT_TRUE(fs::status(work.file(asset)).permissions() == (fs::status(work.file(asset)).permissions() | fs::perms::owner_exec));
        ASSERT_TRUE(obxtest::wait_until([&] { return fs::exists(work.file("tool.args")); }, 10));
        EXPECT_EQ(obxtest::read_file(work.file("tool.args")),
                  "tunnel --url http://localhost:" + std::to_string(run.port) + "\n");
        int tool_pid = std::stoi(obxtest::read_file(work.file("tool.pid")));
        EXPECT_FALSE(obxtest::process_gone(tool_pid));
        run.proc.stop(SIGKILL); // even a hard end leaves no tool behind
        EXPECT_TRUE(obxtest::wait_until([&] { return obxtest::process_gone(tool_pid); }, 10));
    }
    // The copy on disk is changed: it is checked before use, deleted, and the server runs on.
    {
        std::string changed = obxtest::read_file(work.file(asset)) + "#";
        obxtest::write_file(work.file(asset), changed);
        fs::remove(work.file("tool.pid"));
        TunnelRun run(host, work.path, sha256_of(host.tool));
        ASSERT_TRUE(run.serving()) << run.proc.log();
        EXPECT_TRUE(run.log_has("Remote Tunnel Failed!", 5)) << run.proc.log();
        EXPECT_NE(run.proc.log().find("does not match the SHA-256 digest"), std::string::npos);
        EXPECT_NE(run.proc.log().find(asset + " already exists, using existing file."), std::string::npos)
            << run.proc.log();
        EXPECT_EQ(host.server.count("/" + asset), 1u);
        EXPECT_FALSE(fs::exists(work.file(asset)));
        EXPECT_FALSE(fs::exists(work.file("tool.pid")));
    }
}

// A downloaded tool whose digest differs is deleted and never run.
TEST(Tunnel, DownloadedToolWithAnotherDigestIsDeleted) {
    ToolHost host(fake_tool("INF |  https://never-used.trycloudflare.com  |\n"));
    obxtest::TempDir work;
    TunnelRun run(host, work.path, std::string(64, '0'));
    ASSERT_TRUE(run.serving()) << run.proc.log();
    EXPECT_TRUE(run.log_has("Remote Tunnel Failed!", 5)) << run.proc.log();
    EXPECT_EQ(host.server.count("/" + tunnel_tool_for_platform().asset), 1u);
    EXPECT_TRUE(fs::is_empty(work.path)) << "the unverified tool must be gone";
}

// Without a digest given by the test, the download is checked against the
// digest pinned for the release: the fake tool fails it, is deleted and never runs.
TEST(Tunnel, PinnedDigestGuardsTheDownload) {
    ToolHost host(fake_tool("INF |  https://never-used.trycloudflare.com  |\n"));
    obxtest::TempDir work;
    TunnelRun run(host, work.path, "");
    ASSERT_TRUE(run.serving()) << run.proc.log();
    EXPECT_TRUE(run.log_has("Remote Tunnel Failed!", 10)) << run.proc.log();
    EXPECT_NE(run.proc.log().find("does not match the SHA-256 digest pinned for cloudflared 2026.11.0"),
              std::string::npos)
        << run.proc.log();
    EXPECT_EQ(host.server.count("/" + tunnel_tool_for_platform().asset), 1u);
    EXPECT_TRUE(fs::is_empty(work.path)) << "the unverified tool must be gone";
    EXPECT_EQ(run.proc.log().find("never-used"), std::string::npos);
}

// A download that fails or stalls does not hold the server's start: the
// server answers at once and the tunnel's failure follows on its own.
TEST(Tunnel, FailedDownloadDoesNotHoldTheStart) {
    fake::Server stalling([](const fake::Request &) {
        fake::Reply rep;
        rep.delay_s = 300; // longer than any downloader waits for an answer
        return rep;
    });
    struct Case {
        const char *what;
        std::string base;
    } cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(obxtest::free_port()) + "/"},
        {"stalled", stalling.url("/")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        obxtest::TempDir work;
        const auto t0 = std::chrono::steady_clock::now();
        TunnelRun run(c.base, work.path, std::string(64, '0'));
        ASSERT_TRUE(run.serving()) << run.proc.log();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(took, 30.0) << run.proc.log();
        if (std::string(c.what) == "refused") {
            EXPECT_TRUE(run.log_has("Remote Tunnel Failed!\nCould not download", 60)) << run.proc.log();
        } else {
            EXPECT_TRUE(obxtest::wait_until([&] { return !stalling.requests().empty(); }, 20));
            EXPECT_EQ(run.proc.log().find("Remote Tunnel Failed!"), std::string::npos) << run.proc.log();
        }
    }
}

// A tool that never announces an address: after 15 seconds its output so far is shown.
TEST(Tunnel, NoAddressWithinTheLimitShowsTheToolLog) {
    ToolHost host(fake_tool("ERR failed to request quick Tunnel: connection refused\n"));
    obxtest::TempDir work;
    TunnelRun run(host, work.path, sha256_of(host.tool));
    ASSERT_TRUE(run.serving()) << run.proc.log();
    EXPECT_TRUE(run.log_has("Error: Could not create cloudflare tunnel!\nMore Info:\n"
                            "ERR failed to request quick Tunnel: connection refused\n",
                            25))
        << run.proc.log();
    EXPECT_EQ(run.proc.log().find("Your remote tunnel is ready"), std::string::npos);
}
